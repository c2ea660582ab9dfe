// Error values of the RTMP library. They are boost::system error codes of
// their own category, so callers compare them by identity
// (ec == rtmp::Errc::BadChunkSize) and socket errors pass through unchanged.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace rtmp {

enum class Errc {
  BadVersion = 1,       // C0 is not 3
  BadChunkSize,         // Set Chunk Size of 0 or a short body
  UnknownChunkStream,   // a compressed header on a chunk stream never started
  LengthChanged,        // a header mid-message that changes the message
  TooManyChunkStreams,  // more chunk streams than the limit
  TooMuchPartial,       // more bytes of unfinished messages than the limit
  MessageTooLarge,      // a message longer than its type allows
  BadAMF,               // malformed or truncated AMF
  AMFTooDeep,           // AMF nested beyond the depth limit
  AMFTooLarge,          // AMF with more values than the limit
  BadCommand,           // a command without the fields it needs
  BadURL,               // a URL without scheme or host
  StreamClosed,         // the peer ended the stream (deleteStream/closeStream)
  Rejected,             // the publish was refused
  BadState,             // an operation out of order
  ConnectRejected,      // the server refused the connect command
  Timeout,              // a read or write outlived its deadline
};

const boost::system::error_category& Category();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

}  // namespace rtmp

template <>
struct boost::system::is_error_code_enum<rtmp::Errc> : std::true_type {};
