// WaitDeparture: how the HTTP server notices, while a handler runs, that
// its client has gone.
//
//   bool gone = co_await api::WaitDeparture(sock, stop.slot(), handlerDone);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace api {

// WaitDeparture is true once the peer of sock has closed its end or reset
// the connection. It is false when the peer sends a byte first (a
// pipelined request is no departure; the byte stays unread), when slot
// cancels the wait, or when over is set (checked before each wait and
// after it: a cancellation that comes between two waits has nothing to
// cancel). A read wake-up that finds nothing to read is no news: Asio may
// report readiness for bytes that a read outside the reactor has already
// taken. over and the wait share one strand.
boost::asio::awaitable<bool> WaitDeparture(boost::asio::ip::tcp::socket& sock, boost::asio::cancellation_slot slot,
                                           const bool& over);

}  // namespace api
