// Shared building blocks of the backend's packages.
//
// Body is the type of every received tag body: the RTMP reader allocates it
// once and hands it on; the delay buffer, the publisher and the clip writer
// share it read-only and never copy it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace common {

using Body = std::shared_ptr<const std::vector<std::uint8_t>>;

// MakeBody wraps bytes that the caller gives up.
inline Body MakeBody(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// BodySize is the length of a body; an empty reference counts as 0 bytes.
inline std::size_t BodySize(const Body& b) { return b ? b->size() : 0; }

}  // namespace common
