// What a second start sends the running desktop shell over its socket;
// anything of this user can connect. Input: the bytes of one connection.
// Decoding never crashes, and what decodes encodes back to the same bytes
// (within the message limit, which Encode keeps to).
#include "lib/instance.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto m = lib::DecodeInstanceMessage(bytes);
  if (m && (m->args.size() > lib::MaxInstanceArgs ||
            (bytes.size() <= lib::MaxInstanceMessage && lib::EncodeInstanceMessage(*m) != bytes)))
    std::abort();
  return 0;
}
