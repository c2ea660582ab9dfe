// Everything a server may send to our publishing client after the TCP
// connect, through the client side of the exchange: handshake, the answers
// to connect, createStream and publish, then whatever a server sends while
// we publish. The first byte picks how the bytes are cut into reads and
// whether a well-formed S0+S1+S2 comes first (so the fuzzer starts at the
// commands).
#include "rtmp/client.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  bool handshake = data[0] & 1;
  std::size_t step = (data[0] >> 1) * 37 + 1;
  data++;
  size--;
  rtmp::URL url;
  url.Scheme = "rtmp";
  url.Host = "127.0.0.1";
  url.Path = "/live/k1";
  rtmp::ClientSession c(url);
  std::vector<std::uint8_t> pending;
  if (handshake) {
    pending.assign(1 + 2 * 1536, 0);
    pending[0] = 3;
  }
  for (std::size_t pos = 0; (pos < size || !pending.empty()) && !c.Err();) {
    std::size_t take = std::min(step, size - pos);
    pending.insert(pending.end(), data + pos, data + pos + take);
    pos += take;
    std::size_t used = c.Feed(pending.data(), pending.size());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    c.Output().clear();
    if (take == 0) break;  // nothing new and the rest not taken: wait for more that never comes
  }
  return 0;
}
