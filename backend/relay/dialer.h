// DialRTMP opens the outgoing connection of one destination: TCP, TLS for
// rtmps://, then the RTMP handshake, connect and publish, and returns an
// Upstream ready for tags once the destination has accepted the publish.
//
//   relay::Context ctx(stop, relay::Context::Clock::now() + 25s);
//   auto [up, err] = co_await relay::DialRTMP(ctx, "rtmps://live.example.com/app/key");
//   if (err) log(err.Message());
//   up.NC->SetWriteDeadline(now + 10s);
//   co_await up.Conn->WriteTag(rtmp::MsgVideo, ts, body);
//   co_await up.Writer->Flush();
//   ...
//   up.NC->Close();   // after the last bytes; up.NC->Abort() to drop it at once
//
// Errors, in the order they can occur:
//   "invalid destination URL"                  Is(ErrInvalidURL)
//   the TCP connection's error as it is        (refused, timed out, name not found)
//   the context's error                        when it ends before the TCP connection stands
//   "unsupported scheme \"http\""              Is(ErrUnsupportedScheme)
//   "TLS handshake: <TLS error>"               Is(the TLS error; rtmp::Errc::Timeout after 10 s)
//   "TLS handshake: context canceled"          Is(ErrCanceled), likewise for the deadline
//   the context's error                        when it ends during the RTMP exchange
//   "publish handshake: <library error>"       Is(the library's error; rtmp::Errc::Timeout after 15 s)
//   "publish refused: <code> <description>"    Is(ErrPublishRefused)
// Every failure closes the connection first. The dial must run on the
// executor (strand) that later uses the Upstream.
#pragma once

#include "relay/context.h"
#include "relay/netconn.h"
#include "rtmp/client.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace relay {

enum class DialErrc { InvalidURL = 1, UnsupportedScheme, PublishRefused };
const boost::system::error_category& DialCategory();
inline boost::system::error_code make_error_code(DialErrc e) { return {static_cast<int>(e), DialCategory()}; }

inline const boost::system::error_code ErrInvalidURL = make_error_code(DialErrc::InvalidURL);
inline const boost::system::error_code ErrUnsupportedScheme = make_error_code(DialErrc::UnsupportedScheme);
inline const boost::system::error_code ErrPublishRefused = make_error_code(DialErrc::PublishRefused);

// Upstream is one open destination connection, owned by the task that
// dialled it.
struct Upstream {
  std::shared_ptr<rtmp::ClientConn> Conn;   // writes tags and raw messages; Closed() when the peer hangs up
  std::shared_ptr<NetConn> NC;              // TLS or TCP: write deadlines and Close
  std::shared_ptr<rtmp::OutWriter> Writer;  // the 64 KiB write buffer beneath Conn
};

using DialResult = std::pair<Upstream, Error>;
using Dialer = std::function<boost::asio::awaitable<DialResult>(Context, std::string)>;

// DialLimits are the dial's time limits; tests shorten them.
struct DialLimits {
  std::chrono::milliseconds Connect{10000};
  std::chrono::milliseconds TLS{10000};
  std::chrono::milliseconds Exchange{15000};
};

boost::asio::awaitable<DialResult> DialRTMP(Context ctx, std::string url);
boost::asio::awaitable<DialResult> DialRTMPWithin(Context ctx, std::string url, DialLimits lim);

}  // namespace relay

template <>
struct boost::system::is_error_code_enum<relay::DialErrc> : std::true_type {};
