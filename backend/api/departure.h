// WaitDeparture: how the HTTP server notices, while a handler runs, that
// its client has gone.
//
//   bool gone = co_await api::WaitDeparture(sock, stop.slot());
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace api {

// WaitDeparture is true once the peer of sock has closed its end or reset
// the connection. It is false when the peer sends a byte first (a
// pipelined request is no departure; the byte stays unread) or when slot
// cancels the wait. A read wake-up that finds nothing to read is no news:
// Asio may report readiness for bytes that a read outside the reactor has
// already taken.
boost::asio::awaitable<bool> WaitDeparture(boost::asio::ip::tcp::socket& sock, boost::asio::cancellation_slot slot);

}  // namespace api
