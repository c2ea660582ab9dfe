// ServerConn runs a ServerSession over a TCP connection with Asio
// coroutines. All its operations run on the connection's strand (the
// executor of the stream it is given); Close may be called from anywhere.
//
//   auto conn = std::make_shared<rtmp::ServerConn>(std::move(stream));
//   conn->Stream().expires_after(15s);
//   if (auto ec = co_await conn->Setup()) co_return;   // handshake, connect, publish
//   conn->Stream().expires_never();
//   co_await conn->Accept();
//   rtmp::Message tag;
//   while (!co_await conn->ReadTag(tag)) use(tag.Type, tag.Timestamp, tag.Body);
#pragma once

#include "common/deadline.h"
#include "rtmp/session.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace rtmp {

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  explicit ServerConn(boost::beast::tcp_stream stream, SessionOptions opt = {});

  // Setup performs the handshake and reads connect and publish or play.
  boost::asio::awaitable<boost::system::error_code> Setup();
  const SetupInfo& Info() const { return session_.Info(); }

  // Accept answers the publish with success; tags can be read afterwards.
  boost::asio::awaitable<boost::system::error_code> Accept();
  // Reject answers the publish with NetStream.Publish.Failed and reason.
  boost::asio::awaitable<boost::system::error_code> Reject(std::string_view reason);

  // ReadTag gives the next audio, video or data message. It fails with
  // Errc::StreamClosed when the peer deleted its stream, or with the
  // socket's error (eof when the peer hung up), and with
  // boost::beast::error::timeout, the connection closed, when the idle
  // timeout passes before the message is whole.
  boost::asio::awaitable<boost::system::error_code> ReadTag(Message& out);
  // SetIdleTimeout bounds each ReadTag's wait, the acknowledgements it
  // writes included; zero (the default) waits for as long as the stream's
  // own deadline allows. With an idle timeout the stream's own deadline no
  // longer applies to ReadTag. One timer serves every read: it is moved
  // only when it goes off before the current read's deadline, so a stream
  // of tags costs no timer work per tag.
  void SetIdleTimeout(std::chrono::steady_clock::duration d) { idle_ = d; }

  // Close shuts the connection from any thread; pending operations end.
  void Close();

  boost::beast::tcp_stream& Stream() { return stream_; }

 private:
  boost::asio::awaitable<boost::system::error_code> flush();
  boost::asio::awaitable<boost::system::error_code> readMore();
  void feed();
  void idleOverdue();

  boost::beast::tcp_stream stream_;
  ServerSession session_;
  std::vector<std::uint8_t> in_;
  std::size_t have_ = 0;  // bytes of in_ not yet taken by the session
  std::chrono::steady_clock::duration idle_{0};
  common::Deadline<ServerConn> idleDeadline_;  // active during a ReadTag under an idle timeout
};

}  // namespace rtmp
