// Chunk stream bytes from a peer, offered in pieces of varying size the way
// socket reads deliver them.
#include "rtmp/chunk.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t step = data[0] % 64 + 1;
  data++;
  size--;
  rtmp::ChunkReader rd;
  std::vector<std::uint8_t> pending;
  boost::system::error_code ec;
  for (std::size_t pos = 0; pos < size && !ec;) {
    std::size_t take = std::min(step, size - pos);
    pending.insert(pending.end(), data + pos, data + pos + take);
    pos += take;
    std::size_t used = 0;
    rtmp::Message m;
    while (rd.Next(pending.data(), pending.size(), used, m, ec)) {
      if (m.Body->size() > 0xFFFFFF) __builtin_trap();
    }
    if (used > pending.size()) __builtin_trap();
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
  return 0;
}
