// The data folder, the settings reader and the status record.
#include "backend/backend.h"

#include "common/datadir.h"
#include "common/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace backend {
namespace {

using json = nlohmann::ordered_json;

// at follows keys from doc, each matched exactly, the last of repeated
// keys winning; nullptr when one is missing or a step is not an object.
const json* at(const json& doc, std::initializer_list<std::string_view> keys) {
  const json* v = &doc;
  for (std::string_view key : keys) {
    if (!v->is_object()) return nullptr;
    const json* found = nullptr;
    for (const auto& [k, member] : v->items())
      if (k == key) found = &member;
    if (!found) return nullptr;
    v = found;
  }
  return v;
}

// integer gives a JSON integer's value when it lies in [lo, hi].
std::optional<std::int64_t> integer(const json* v, std::int64_t lo, std::int64_t hi) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    const auto i = static_cast<std::int64_t>(u);
    return i >= lo && i <= hi ? std::optional(i) : std::nullopt;
  }
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i >= lo && i <= hi ? std::optional(i) : std::nullopt;
  }
  return std::nullopt;
}

// readSmallFile reads a regular file of at most max bytes; false for
// anything else (a folder, a pipe, a device, a larger file, an error).
bool readSmallFile(const std::filesystem::path& path, std::uintmax_t max, std::string& out) {
  // O_NONBLOCK: opening a pipe put there must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= max;
  if (ok) {
    // The size may change while reading: stop one byte past the bound.
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > max) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::filesystem::path DataDir() {
  return common::DefaultDataDir([](const char* name) { return std::getenv(name); });
}

Document LoadConfig(const std::filesystem::path& dataDir) {
  std::string text;
  if (!readSmallFile(dataDir / "config.json", MaxConfigBytes, text)) return nullptr;
  return ParseConfig(text);
}

Document ParseConfig(std::string_view text) {
  json doc;
  if (!common::ValidUTF8(text) || common::ParseJSON(text, doc)) return nullptr;
  return doc;
}

std::uint16_t HTTPPort(const Document& doc) {
  const auto port = integer(at(doc, {"network", "httpPort"}), 1, 65535);
  return port ? static_cast<std::uint16_t>(*port) : DefaultHTTPPort;
}

std::optional<std::string> HotkeyText(const Document& doc, std::string_view action) {
  if (doc.is_null()) return action == "toggle" ? std::optional<std::string>("F8") : std::nullopt;
  const json* v = at(doc, {"hotkeys", action});
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::vector<PresetHotkey> PresetHotkeys(const Document& doc) {
  std::vector<PresetHotkey> out;
  const json* list = at(doc, {"hotkeys", "presets"});
  if (!list || !list->is_array()) return out;
  const json* allowed = at(doc, {"delay", "presets"});
  if (allowed && !allowed->is_array()) allowed = nullptr;
  for (const json& p : *list) {
    const json* key = at(p, {"key"});
    const auto seconds = integer(at(p, {"seconds"}), 1, std::numeric_limits<std::uint32_t>::max());
    if (!key || !key->is_string() || key->get_ref<const std::string&>().empty() || !seconds) continue;
    if (allowed) {
      bool listed = false;
      for (const json& s : *allowed)
        listed = listed || integer(&s, 0, std::numeric_limits<std::int64_t>::max()) == seconds;
      if (!listed) continue;
    }
    out.push_back({key->get<std::string>(), static_cast<std::uint32_t>(*seconds)});
  }
  return out;
}

bool StartMinimized(const Document& doc) {
  const json* v = at(doc, {"app", "startMinimized"});
  return v && v->is_boolean() && v->get<bool>();
}

nlohmann::ordered_json BackendStatus(const BackendState& state, const std::filesystem::path& dataDir) {
  json s = json::object();
  s["running"] = state.running;
  s["httpPort"] = HTTPPort(LoadConfig(dataDir));
  s["lastExit"] = state.lastExit ? json(*state.lastExit) : json(nullptr);
  s["restarts"] = state.restarts;
  s["dataDir"] = dataDir.string();
  return s;
}

}  // namespace backend
