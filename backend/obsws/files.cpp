// OBS's settings files: the WebSocket server's config, the active profile
// and its stream service and output settings.
#include "common/inplace.h"
#include "common/json.h"
#include "obsws/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace obsws {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using internal::MaxFileBytes;

namespace {

constexpr const char* kBackupSuffix = ".zentu-backup";

Error sysError(const char* op, const fs::path& p, int err) {
  boost::system::error_code ec(err, boost::system::generic_category());
  return Error(ec, std::string(op) + " " + p.string() + ": " + ec.message());
}

// readUpTo reads at most limit bytes of the file; truncated tells whether
// more followed.
std::pair<std::string, Error> readUpTo(const fs::path& p, std::uintmax_t limit, bool& truncated) {
  truncated = false;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::string(), sysError("open", p, errno)};
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {std::string(), sysError("read", p, e)};
    }
    if (n == 0) break;
    std::size_t room = limit - out.size();
    if (static_cast<std::size_t>(n) > room) {
      out.append(buf, room);
      truncated = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(out), Error()};
}

// readFile reads a whole file of at most MaxFileBytes.
std::pair<std::string, Error> readFile(const fs::path& p) {
  bool truncated = false;
  auto [text, err] = readUpTo(p, MaxFileBytes, truncated);
  if (!err && truncated) return {std::string(), Error(ErrTooLarge, "read " + p.string() + ": file too large")};
  return {std::move(text), std::move(err)};
}

// writeFile writes data over the file in place (created with 0600); a
// failed write leaves the file as it was.
Error writeFile(const fs::path& p, std::string_view data) {
  const common::WriteError err = common::WriteInPlace(p, data);
  if (!err) return {};
  return Error(boost::system::error_code(err.Code.value(), boost::system::generic_category()), err.Text(p));
}

// absent tells whether a read failed because the file is not there.
bool absent(const Error& err) {
  return err.Is(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory)) ||
         err.Is(boost::system::errc::make_error_code(boost::system::errc::not_a_directory));
}

// readIni reads an INI file; past MaxFileBytes only its whole lines, since
// a cut line could look like a shorter value.
std::optional<std::string> readIni(const fs::path& p) {
  bool truncated = false;
  auto [text, err] = readUpTo(p, MaxFileBytes, truncated);
  if (err) return std::nullopt;
  if (truncated) text.resize(text.rfind('\n') + 1);
  return std::move(text);
}

// rewrite saves the bytes read beside the file, then writes text over it.
Error rewrite(const fs::path& p, std::string_view old, std::string_view text) {
  if (auto err = writeFile(p.string() + kBackupSuffix, old)) return err;
  return writeFile(p, text);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// OBS 28 and 29 keep the WebSocket server's settings in this section of
// global.ini.
constexpr std::string_view kWebSocketSection = "OBSWebSocket";

// iniBool reads a bool as OBS does: "true" in any case, or a number (after
// optional blanks and sign, up to the first other character) other than 0.
bool iniBool(std::string_view v) {
  constexpr std::string_view kTrue = "true";
  if (v.size() == kTrue.size() && std::equal(v.begin(), v.end(), kTrue.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return true;
  }
  std::size_t i = 0;
  while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
    if (v[i] != '0') return true;
  }
  return false;
}

// exact is the value of the last member named key exactly (the files'
// generic objects are maps).
const json* exact(const json& obj, std::string_view key) {
  const json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k == key) found = &v;
  }
  return found;
}

// profileName tells whether ProfileDir names one folder inside profiles.
bool profileName(std::string_view v) {
  return !v.empty() && v != "." && v != ".." && v.find('/') == std::string_view::npos &&
         v.find('\0') == std::string_view::npos;
}

}  // namespace

namespace internal {

IniFound IniFind(std::string_view text, std::string_view section, std::string_view key) {
  IniFound out;
  bool inside = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() >= MaxIniLine) {
      out.Cut = true;
      return out;
    }
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimSpace(line);
    if (line.starts_with('[')) {
      inside = line.size() == section.size() + 2 && line.back() == ']' && line.substr(1, section.size()) == section;
      if (inside && !out.Section) out.Section = pos;
      continue;
    }
    if (inside && line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      out.Value = line.substr(key.size() + 1);
      return out;
    }
  }
  return out;
}

std::optional<std::string> IniScan(std::string_view text, std::string_view section, std::string_view key) {
  const IniFound f = IniFind(text, section, key);
  if (!f.Value) return std::nullopt;
  return std::string(*f.Value);
}

std::string iniValue(const fs::path& file, std::string_view section, std::string_view key) {
  std::optional<std::string> text = readIni(file);
  if (!text) return {};
  return IniScan(*text, section, key).value_or("");
}

fs::path websocketConfigPath(const fs::path& obsDir) {
  return obsDir / "plugin_config" / "obs-websocket" / "config.json";
}

ServerSettings DecodeServerSettings(std::string_view text) {
  json doc;
  if (common::ParseJSON(text, doc) || !doc.is_object()) return {};
  ServerSettings s;
  std::optional<common::JSONError> e;
  if (const json* v = common::Member(doc, "server_enabled"); v && !e) e = common::ReadBool(*v, s.Enabled, "");
  if (const json* v = common::Member(doc, "server_port"); v && !e) e = common::ReadInt(*v, s.Port, "");
  if (const json* v = common::Member(doc, "server_password"); v && !e) e = common::ReadString(*v, s.Password, "");
  if (const json* v = common::Member(doc, "auth_required"); v && !e) e = common::ReadBool(*v, s.AuthRequired, "");
  if (e) return {};
  s.Found = true;
  return s;
}

Error DecodeProfileService(std::string_view text, StreamService& out) {
  json doc;
  if (auto e = common::ParseJSON(text, doc)) return Error(ErrDecode, e->message);
  if (!doc.is_object()) return Error(ErrDecode, common::TypeError(doc, "", "object").message);
  StreamService s;
  if (const json* t = common::Member(doc, "type")) {
    if (auto e = common::ReadString(*t, s.Type, "type")) return Error(ErrDecode, e->message);
  }
  if (const json* st = common::Member(doc, "settings"); st && !st->is_null()) {
    if (!st->is_object()) return Error(ErrDecode, common::TypeError(*st, "settings", "object").message);
    s.Settings = Canonical(*st);
  }
  out = std::move(s);
  return {};
}

std::int64_t DecodeKeyframeSeconds(std::string_view text) {
  json doc;
  if (common::ParseJSON(text, doc) || !doc.is_object()) return 0;
  const json* v = exact(doc, "keyint_sec");
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  double d = v->is_number_unsigned() ? static_cast<double>(v->get<std::uint64_t>()) : v->get<double>();
  d = std::trunc(d);
  // Beyond int64 the number means nothing as seconds.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
  return static_cast<std::int64_t>(d);
}

std::pair<std::string, Error> EnabledServerText(std::string_view text) {
  json doc;
  if (auto e = common::ParseJSON(text, doc)) return {std::string(), Error(ErrDecode, e->message)};
  if (!doc.is_object()) return {std::string(), Error(ErrDecode, common::TypeError(doc, "", "object").message)};
  doc.get_ref<json::object_t&>().emplace_back("server_enabled", true);  // the later member wins
  return {common::WriteJSON(Canonical(doc), 4), Error()};
}

ServerSettings DecodeIniServerSettings(std::string_view text) {
  const IniFound enabled = IniFind(text, kWebSocketSection, "ServerEnabled");
  if (!enabled.Section) return {};
  ServerSettings s;
  s.Found = true;
  s.Port = 4455;
  s.AuthRequired = true;
  if (enabled.Value) s.Enabled = iniBool(*enabled.Value);
  if (auto v = IniScan(text, kWebSocketSection, "ServerPort")) {
    const char* end = v->data() + v->size();
    auto [ptr, ec] = std::from_chars(v->data(), end, s.Port);
    if (ec != std::errc() || ptr != end) return {};
  }
  if (auto v = IniScan(text, kWebSocketSection, "AuthRequired")) s.AuthRequired = iniBool(*v);
  if (auto v = IniScan(text, kWebSocketSection, "ServerPassword")) s.Password = std::move(*v);
  return s;
}

std::pair<std::string, Error> EnabledIniText(std::string_view text) {
  constexpr std::string_view kLine = "ServerEnabled=true";
  const IniFound f = IniFind(text, kWebSocketSection, "ServerEnabled");
  std::string out(text);
  if (f.Value) {
    out.replace(static_cast<std::size_t>(f.Value->data() - text.data()), f.Value->size(), "true");
    return {std::move(out), Error()};
  }
  // New lines end as the file's lines do.
  const std::size_t nl = text.find('\n');
  const std::string eol = nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
  if (f.Section) {
    if (*f.Section == text.size() && !text.ends_with('\n')) {
      out += eol;
      out += kLine;
    } else {
      out.insert(*f.Section, std::string(kLine) + eol);
    }
    return {std::move(out), Error()};
  }
  // A section added after a line the scan cannot pass would never be read.
  if (f.Cut) return {std::string(), Error(ErrDecode, "global.ini: a line is too long to read")};
  if (!out.empty()) {
    if (!out.ends_with('\n')) out += eol;
    out += eol;
  }
  out += "[" + std::string(kWebSocketSection) + "]" + eol + std::string(kLine) + eol;
  return {std::move(out), Error()};
}

std::string ProfileServiceText(const StreamService& s) {
  return common::WriteJSON(Canonical(json{{"type", s.Type}, {"settings", s.Settings}}), 4);
}

}  // namespace internal

fs::path ConfigDir() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata && *appdata) return fs::path(appdata) / "obs-studio";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "obs-studio";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "obs-studio";
  return fs::path(".config") / "obs-studio";
}

ServerSettings ReadServerSettings(const fs::path& obsDir) {
  auto [text, err] = readFile(internal::websocketConfigPath(obsDir));
  if (!err) return internal::DecodeServerSettings(text);
  if (!absent(err)) return {};
  std::optional<std::string> ini = readIni(obsDir / "global.ini");
  if (!ini) return {};
  return internal::DecodeIniServerSettings(*ini);
}

Error EnableServer(const fs::path& obsDir) {
  const fs::path p = internal::websocketConfigPath(obsDir);
  auto [old, err] = readFile(p);
  if (!err) {
    auto [text, eerr] = internal::EnabledServerText(old);
    if (eerr) return eerr;
    return rewrite(p, old, text);
  }
  if (!absent(err)) return err;
  const fs::path g = obsDir / "global.ini";
  auto [gold, gerr] = readFile(g);
  if (gerr) return gerr;
  auto [text, eerr] = internal::EnabledIniText(gold);
  if (eerr) return eerr;
  return rewrite(g, gold, text);
}

std::pair<fs::path, Error> ActiveProfileDir(const fs::path& obsDir) {
  for (const char* name : {"user.ini", "global.ini"}) {
    std::optional<std::string> text = readIni(obsDir / name);
    if (!text) continue;
    std::optional<std::string> dir = internal::IniScan(*text, "Basic", "ProfileDir");
    if (!dir) continue;
    if (profileName(*dir)) {
      fs::path p = obsDir / "basic" / "profiles" / *dir;
      std::error_code ec;
      if (fs::is_directory(p, ec)) return {p, Error()};
    }
    return {fs::path(), Error(ErrProfileFolderMissing)};
  }
  return {fs::path(), Error(ErrProfileNotFound)};
}

std::pair<StreamService, Error> ReadProfileService(const fs::path& profileDir) {
  auto [text, err] = readFile(profileDir / "service.json");
  if (err) return {StreamService{}, std::move(err)};
  StreamService s;
  if (auto derr = internal::DecodeProfileService(text, s)) return {StreamService{}, std::move(derr)};
  return {std::move(s), Error()};
}

Error WriteProfileService(const fs::path& profileDir, const StreamService& s) {
  const fs::path p = profileDir / "service.json";
  const std::string text = internal::ProfileServiceText(s);
  auto [old, err] = readFile(p);
  // A file too large to read whole is not overwritten without its backup.
  if (err.Is(ErrTooLarge)) return err;
  if (err) return writeFile(p, text);
  return rewrite(p, old, text);
}

OutputSettings ReadOutputSettings(const fs::path& profileDir) {
  OutputSettings out;
  out.Mode = internal::iniValue(profileDir / "basic.ini", "Output", "Mode");
  for (char& c : out.Mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.Mode != "advanced") return out;
  out.Configurable = true;
  auto [text, err] = readFile(profileDir / "streamEncoder.json");
  if (!err) out.KeyframeSeconds = internal::DecodeKeyframeSeconds(text);
  return out;
}

}  // namespace obsws
