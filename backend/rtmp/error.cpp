#include "rtmp/error.h"

#include <string>

namespace rtmp {

namespace {

class category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "rtmp"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::BadVersion: return "unsupported rtmp version";
      case Errc::BadChunkSize: return "bad chunk size";
      case Errc::UnknownChunkStream: return "chunk on an unknown chunk stream";
      case Errc::LengthChanged: return "message changed between chunks";
      case Errc::TooManyChunkStreams: return "too many chunk streams";
      case Errc::TooMuchPartial: return "too many unfinished message bytes";
      case Errc::MessageTooLarge: return "message too large";
      case Errc::BadAMF: return "malformed amf";
      case Errc::AMFTooDeep: return "amf nested too deep";
      case Errc::AMFTooLarge: return "amf too large";
      case Errc::BadCommand: return "malformed command";
      case Errc::BadURL: return "bad url";
      case Errc::StreamClosed: return "stream closed";
      case Errc::Rejected: return "publish rejected";
      case Errc::BadState: return "operation out of order";
      case Errc::ConnectRejected: return "connect rejected";
      case Errc::Timeout: return "i/o timeout";
    }
    return "unknown rtmp error";
  }
};

}  // namespace

const boost::system::error_category& Category() {
  static const category c;
  return c;
}

}  // namespace rtmp
