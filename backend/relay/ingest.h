// Package relay moves streams between encoders and destinations. This part
// is the local RTMP input: IngestServer listens on one address, runs the
// server side of every RTMP connection (handshake, connect, publish) and
// hands each publishing connection to a callback together with the route
// name and stream key taken from its URL.
//
//   relay::IngestServer srv(ioc.get_executor(), "127.0.0.1:1935",
//       [](relay::PublishRequest req) -> boost::asio::awaitable<void> {
//         if (req.Key.empty()) co_return co_await req.Reject("no_key");
//         if (co_await req.Accept()) co_return;
//         rtmp::Message tag;
//         while (!co_await req.Conn->ReadTag(tag)) use(tag);
//       });
//   if (auto err = srv.Listen(); err.Is(relay::ErrPortInUse)) ...
//   co_spawn(ioc, srv.Serve(), detached);
//   ...
//   srv.Close();
//
// Every connection runs as one coroutine on its own strand (or where
// IngestOptions::ConnExecutor puts it); the callback
// runs in it and owns the connection until it returns, then the connection
// is closed. At most 32 connections are served at once, counting those still
// in the handshake; more are dropped at once. A connection must complete the
// handshake, connect and publish (or play) within the setup deadline.
// Playing is refused. Once publishing, a connection that delivers no
// message for the idle timeout is closed: its ReadTag fails with
// boost::beast::error::timeout, as for a peer that hung up. Accepted sockets
// use TCP keep-alive, so a half-open connection is found even without
// reads. Close a connection from another task with req.Conn->Close(), which
// posts to the connection's strand.
#pragma once

#include "rtmp/conn.h"
#include "rtmp/url.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace relay {

enum class Errc { PortInUse = 1 };
const boost::system::error_category& Category();
inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

// ErrPortInUse is wrapped by Listen when the address is taken.
inline const boost::system::error_code ErrPortInUse = make_error_code(Errc::PortInUse);

// Error is an error value that may wrap another: its identity is the outer
// code, its text "outer: inner".
class Error {
 public:
  Error() = default;
  explicit Error(boost::system::error_code code) : code_(code), text_(code.message()) {}
  Error(boost::system::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

  explicit operator bool() const { return static_cast<bool>(code_); }
  bool Is(const boost::system::error_code& e) const { return code_ == e; }
  const boost::system::error_code& Code() const { return code_; }
  const std::string& Message() const { return text_; }

 private:
  boost::system::error_code code_;
  std::string text_;
};

// PublishRequest is one encoder asking to publish.
struct PublishRequest {
  std::string App;     // route name: the publish URL's first path segment, lower-cased
  std::string Key;     // the rest of the path, then "?" and the query when there is one
  std::string Remote;  // the encoder's IP address and port
  std::shared_ptr<rtmp::ServerConn> Conn;  // Conn->Stream() is the TCP connection

  // Accept answers with NetStream.Publish.Start; tags can then be read from
  // Conn.
  boost::asio::awaitable<boost::system::error_code> Accept();
  // Reject answers with NetStream.Publish.Failed and the reason as its
  // description, giving the encoder 2 s to take it.
  boost::asio::awaitable<void> Reject(std::string reason);
};

// SplitPublishURL gives the route name and the key of a publish URL; no URL
// gives two empty texts.
std::pair<std::string, std::string> SplitPublishURL(const rtmp::URL* url);

struct IngestOptions {
  std::chrono::milliseconds SetupTimeout{15000};
  int MaxConns = 32;
  // Log receives each log line; standard error when empty.
  std::function<void(const std::string&)> Log;
  // IdleTimeout ends a publish whose encoder sends nothing for this long.
  std::chrono::milliseconds IdleTimeout{15000};
  // ConnExecutor picks where each accepted connection runs, for example a
  // thread of a common::IOPool that the connection's other tasks share; a
  // new strand of the server's executor when empty.
  std::function<boost::asio::any_io_executor()> ConnExecutor;
};

class IngestServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(PublishRequest)>;

  // addr is "host:port" (an IPv6 host in brackets).
  IngestServer(boost::asio::any_io_executor ex, std::string addr, Handler onPublish, IngestOptions opt = {});
  ~IngestServer();
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  // Listen opens the listener. A taken address gives an error that Is
  // ErrPortInUse, with the text "port in use: <system text>".
  Error Listen();
  // Serve accepts connections until Close; at once when not listening.
  boost::asio::awaitable<void> Serve();
  // Port is the listener's port, 0 when not listening.
  int Port() const;
  // Close stops listening; connections being served go on.
  void Close();

  const std::string Addr;

 private:
  struct shared;
  struct listener;

  boost::asio::any_io_executor ex_;
  std::shared_ptr<shared> shared_;
  mutable std::mutex mu_;
  std::shared_ptr<listener> lis_;  // guarded by mu_
};

}  // namespace relay

template <>
struct boost::system::is_error_code_enum<relay::Errc> : std::true_type {};
