// H.264 decoder configuration: the picture size of a stream from the AVC
// decoder configuration record that an encoder sends as its video sequence
// header (the bytes after the 5-byte FLV video tag header).
//
//   rtmp::PictureSize size;
//   if (!rtmp::ParseAVCConfig(body.subspan(5), size)) show(size.Width, size.Height);
//
// Only the first sequence parameter set is read. Every read is bounded by
// the bytes given; a record that is cut short or holds values no encoder
// can mean fails with an error value and leaves `out` unchanged.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <span>
#include <type_traits>

namespace rtmp {

enum class H264Errc {
  BadConfig = 1,  // not an AVC decoder configuration record, or cut short
  NoSPS,          // the record holds no sequence parameter set
  BadSPS,         // the first SPS is cut short or out of range
};

const boost::system::error_category& H264Category();

inline boost::system::error_code make_error_code(H264Errc e) { return {static_cast<int>(e), H264Category()}; }

struct PictureSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const PictureSize&) const = default;
};

// ParseAVCConfig decodes the picture size (after cropping) of the record's
// first SPS.
boost::system::error_code ParseAVCConfig(std::span<const std::uint8_t> record, PictureSize& out);

// ParseSPS decodes one SPS NAL unit (header byte included, emulation
// prevention bytes still in place).
boost::system::error_code ParseSPS(std::span<const std::uint8_t> nal, PictureSize& out);

}  // namespace rtmp

template <>
struct boost::system::is_error_code_enum<rtmp::H264Errc> : std::true_type {};
