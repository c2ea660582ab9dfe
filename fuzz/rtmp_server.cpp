// Everything a client may send after the TCP accept, through the server
// side of the exchange: handshake, commands, then tags once the publish is
// accepted (or refused, by the first byte).
#include "rtmp/session.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  bool reject = data[0] & 1;
  std::size_t step = (data[0] >> 1) * 37 + 1;
  data++;
  size--;
  rtmp::ServerSession s;
  std::vector<std::uint8_t> pending;
  for (std::size_t pos = 0; pos < size && !s.Err();) {
    std::size_t take = std::min(step, size - pos);
    pending.insert(pending.end(), data + pos, data + pos + take);
    pos += take;
    std::size_t used = s.Feed(pending.data(), pending.size());
    if (s.State() == rtmp::SessionState::Ready) {
      if (reject) {
        s.Reject("no_key");
      } else {
        s.Accept();
        used += s.Feed(pending.data() + used, pending.size() - used);
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    s.Output().clear();
    rtmp::Message tag;
    while (s.PopTag(tag)) {
    }
  }
  return 0;
}
