// OBS's settings files: the INI scan and the JSON files' decoders over any
// text, and EnableServer's rewrites of the JSON file and of global.ini,
// which must keep every other key and value (in global.ini every other
// byte), switch the server on, and be stable when applied again.
#include "common/json.h"
#include "obsws/internal.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using obsws::internal::json;
namespace in = obsws::internal;

void check(bool ok) {
  if (!ok) std::abort();
}

void ini(std::string_view text) {
  for (auto [section, key] : {std::pair{"Basic", "ProfileDir"}, std::pair{"Output", "Mode"}}) {
    std::optional<std::string> v = in::IniScan(text, section, key);
    if (v) check(v->find('\n') == std::string::npos && v->size() < in::MaxIniLine);
  }
}

void rewrite(std::string_view text) {
  auto [out, err] = in::EnabledServerText(text);
  if (err) return;
  json before, after;
  check(!common::ParseJSON(text, before));
  check(!common::ParseJSON(out, after) && after.is_object());
  const json canon = in::Canonical(before);
  for (const auto& [k, v] : canon.items()) {
    if (k == "server_enabled") continue;
    check(after.contains(k) && after[k] == v);
  }
  check(after.size() == canon.size() + (canon.contains("server_enabled") ? 0 : 1));
  check(after["server_enabled"] == true);
  check(in::DecodeServerSettings(out).Found == in::DecodeServerSettings(text).Found ||
        !in::DecodeServerSettings(text).Found);
  check(in::EnabledServerText(out).first == out);
}

void globalIni(std::string_view text) {
  const obsws::ServerSettings before = in::DecodeIniServerSettings(text);
  auto [out, err] = in::EnabledIniText(text);
  if (err) return;
  check(in::IniScan(out, "OBSWebSocket", "ServerEnabled") == "true");
  if (before.Found) {
    obsws::ServerSettings after = in::DecodeIniServerSettings(out);
    check(after.Found && after.Enabled);
    check(after.Port == before.Port && after.Password == before.Password && after.AuthRequired == before.AuthRequired);
  }
  check(in::EnabledIniText(out).first == out);
  // Apart from one place, where at most the old value went, the bytes stay.
  std::size_t head = 0;
  while (head < text.size() && head < out.size() && text[head] == out[head]) ++head;
  std::size_t tail = 0;
  while (tail < text.size() - head && tail < out.size() - head &&
         text[text.size() - 1 - tail] == out[out.size() - 1 - tail]) {
    ++tail;
  }
  const auto found = in::IniFind(text, "OBSWebSocket", "ServerEnabled");
  check(text.size() - head - tail <= (found.Value ? found.Value->size() : 0));
}

void service(std::string_view text) {
  obsws::StreamService s;
  if (in::DecodeProfileService(text, s)) return;
  const std::string written = in::ProfileServiceText(s);
  obsws::StreamService again;
  check(!in::DecodeProfileService(written, again));
  check(again.Type == s.Type && again.Settings == s.Settings);
  check(in::ProfileServiceText(again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ini(text);
  (void)in::DecodeServerSettings(text);
  (void)in::DecodeKeyframeSeconds(text);
  rewrite(text);
  globalIni(text);
  service(text);
  return 0;
}
