// Twitch's ingest-list document: whatever decodes gives unmeasured entries
// whose server is an rtmp URL.
#include "platform/ingest_internal.h"
#include "rtmp/url.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<platform::TwitchIngest> out;
  if (!platform::internal::DecodeIngests(std::string_view(reinterpret_cast<const char*>(data), size), out)) return 0;
  for (const auto& e : out) {
    rtmp::URL u;
    if (rtmp::ParseURL(e.Server, u) || u.Scheme != "rtmp" || e.RTTMs != 0 || e.ID.find('.') != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
