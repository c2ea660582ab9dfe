// ServerSession is the server side of one RTMP connection without any I/O:
// the caller feeds it received bytes and sends what it queues in Output().
// The Asio driver (conn.h), the tests and the fuzz target all run it the
// same way.
//
//   rtmp::ServerSession s;
//   std::size_t used = s.Feed(data, n);        // keep data[used:] for later
//   if (s.Err()) close();
//   send(s.Output()); s.Output().clear();
//   if (s.State() == rtmp::SessionState::Ready) { s.Accept(); ... }
//   rtmp::Message tag;
//   while (s.PopTag(tag)) deliver(tag);
#pragma once

#include "rtmp/amf.h"
#include "rtmp/chunk.h"
#include "rtmp/control.h"
#include "rtmp/url.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace rtmp {

enum class SessionState {
  HandshakeC0C1,  // waiting for C0 and C1
  HandshakeC2,    // S0+S1+S2 sent, waiting for C2
  Connect,        // waiting for the connect command
  Setup,          // connected; waiting for publish or play
  Ready,          // publish or play asked: input paused until Accept or Reject
  Publishing,     // tags flow
  Ended,          // the peer ended the stream, the publish was refused, or an error
};

// SetupInfo describes what the peer asked for in connect and publish/play.
struct SetupInfo {
  bool Publish = false;  // false: the peer asked to play
  std::string App;       // connect's application name
  std::string TcURL;
  std::string StreamName;  // publish/play name, query included
  double ObjectEncoding = 0;
  // The publish URL: tcUrl's scheme and host, path "/" + App + "/" +
  // StreamName, a "?" in the stream name starting the query.
  URL Url;
};

struct SessionOptions {
  ChunkLimits Limits;
  AMFLimits AMF;
};

class ServerSession {
 public:
  explicit ServerSession(SessionOptions opt = {});

  // Feed consumes what it can of data[0:n] and returns how many bytes it
  // used; the rest must be offered again with more bytes appended. It takes
  // nothing while the state is Ready or Ended, or after an error.
  std::size_t Feed(const std::uint8_t* data, std::size_t n);
  const boost::system::error_code& Err() const { return err_; }
  SessionState State() const { return state_; }
  const SetupInfo& Info() const { return info_; }

  // Output holds the bytes to send; the caller clears what it sent.
  std::vector<std::uint8_t>& Output() { return out_; }

  // Accept answers the publish with NetStream.Publish.Start; Reject with
  // NetStream.Publish.Failed and the reason as description. Both only in
  // state Ready.
  void Accept();
  void Reject(std::string_view reason);

  // PopTag takes the next audio, video or data message received while
  // publishing.
  bool PopTag(Message& out);

 private:
  void handle(Message& m);
  void command(const Message& m);
  void onConnect(double txn, const std::vector<Value>& args);
  void onPublishOrPlay(const Message& m, bool publish, const std::vector<Value>& args);
  void sendControl(std::uint8_t type, const std::vector<std::uint8_t>& body);
  void sendCommand(std::uint32_t chunkStream, std::uint32_t streamID, const std::vector<Value>& values);
  void sendStatus(const char* code, std::string_view description);
  void fail(boost::system::error_code ec);

  SessionOptions opt_;
  SessionState state_ = SessionState::HandshakeC0C1;
  boost::system::error_code err_;
  SetupInfo info_;
  ChunkReader reader_;
  ChunkWriter writer_;
  std::vector<std::uint8_t> out_;
  std::deque<Message> tags_;
  std::uint32_t streamID_ = 0;  // the message stream the publish came on
  PeerControl control_;
};

}  // namespace rtmp
