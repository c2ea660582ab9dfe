// The command line and the data folder rule.
#include "entry/entry.h"

#include <charconv>
#include <optional>

namespace entry {
namespace {

// flagDef is one flag; exactly one of its fields is set.
struct flagDef {
  std::string_view name;
  std::string Flags::*text;
  std::int64_t Flags::*number;
  bool Flags::*boolean;
  std::string_view usage;
};

// In order of declaration, which the usage text follows.
const flagDef Defs[] = {
    {"data", &Flags::Data, nullptr, nullptr, "settings and log directory"},
    {"web", &Flags::Web, nullptr, nullptr,
     "serve the web UI from this folder instead of the embedded copy (development)"},
    {"parent-pid", nullptr, &Flags::ParentPID, nullptr, "exit when this process ends (set by the desktop app)"},
    {"http-port", nullptr, &Flags::HTTPPort, nullptr, "set the API port (saved in the settings)"},
    {"rtmp-port", nullptr, &Flags::RTMPPort, nullptr, "set the OBS input port (saved in the settings)"},
    {"app-version", &Flags::AppVersion, nullptr, nullptr,
     "app version reported by the desktop shell (overrides the build-time version)"},
    {"version", nullptr, nullptr, &Flags::Version, "print the version and exit"},
};

const flagDef* lookup(std::string_view name) {
  for (const auto& d : Defs)
    if (d.name == name) return &d;
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::optional<std::int64_t> parseInt(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t out = 0;
  // from_chars takes a leading minus but no plus.
  if (v.front() == '+') v.remove_prefix(1);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// set stores value in the flag; false when it does not parse.
bool set(Flags& f, const flagDef& d, std::string_view value) {
  if (d.boolean) {
    auto b = parseBool(value);
    if (b) f.*d.boolean = *b;
    return b.has_value();
  }
  if (d.number) {
    auto n = parseInt(value);
    if (n) f.*d.number = *n;
    return n.has_value();
  }
  f.*d.text = std::string(value);
  return true;
}

Parsed bad(std::string problem) {
  Parsed p;
  p.outcome = Parsed::Bad;
  p.problem = std::move(problem);
  return p;
}

}  // namespace

Parsed Parse(const std::vector<std::string>& args, std::string defaultData) {
  Parsed p;
  p.flags.Data = std::move(defaultData);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a.front() != '-') break;  // the first argument that is not a flag
    std::string_view name = a.substr(1);
    if (name.front() == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name.front() == '-' || name.front() == '=') return bad("bad flag syntax: " + std::string(a));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const flagDef* d = lookup(name);
    if (!d) {
      if (name == "h" || name == "help") {
        p.outcome = Parsed::Help;
        return p;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    if (!value && d->boolean) value = "true";
    if (!value) {
      if (i + 1 == args.size()) return bad("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (!set(p.flags, *d, *value)) {
      if (d->boolean)
        return bad("invalid boolean value \"" + std::string(*value) + "\" for -" + std::string(name) + ": parse error");
      return bad("invalid value \"" + std::string(*value) + "\" for flag -" + std::string(name) + ": parse error");
    }
  }
  return p;
}

std::string Usage(std::string_view defaultData) {
  std::string s = "Usage of zentudelay:\n";
  for (const auto& d : Defs) {
    s += "  -" + std::string(d.name);
    if (d.text) s += " string";
    if (d.number) s += " int";
    s += "\n    \t" + std::string(d.usage);
    if (d.name == "data") s += " (default \"" + std::string(defaultData) + "\")";
    s += "\n";
  }
  return s;
}

}  // namespace entry
