// NetConn is the network connection beneath an outgoing RTMP connection:
// TCP, or TLS over TCP, behind one interface (rtmp::Transport) so that the
// TLS templates are compiled in one place only.
//
//   auto nc = relay::NewTLSConn(std::move(socket), "live.example.com");
//   nc->SetDeadline(Clock::now() + 10s);
//   if (auto ec = co_await nc->Handshake()) ...   // TLS 1.2 or later, verified
//
// All operations run on the socket's executor.
#pragma once

#include "rtmp/client.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace relay {

class NetConn : public rtmp::Transport {
 public:
  // Handshake runs the TLS client handshake within the read deadline;
  // nothing for TCP.
  virtual boost::asio::awaitable<boost::system::error_code> Handshake() = 0;
};

std::shared_ptr<NetConn> NewTCPConn(boost::asio::ip::tcp::socket s);

// NewTLSConn makes a TLS client over a connected socket: at least TLS 1.2,
// the certificate checked against the default trusted roots (which honour
// SSL_CERT_FILE and SSL_CERT_DIR) and against host, by name with SNI, or by
// address without SNI when host is an IP literal.
std::shared_ptr<NetConn> NewTLSConn(boost::asio::ip::tcp::socket s, const std::string& host);

}  // namespace relay
