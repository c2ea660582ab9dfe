// Upgraded is the connection a handler takes over (the live WebSocket):
// the stream, the bytes the server already read past the request header,
// and that header. Only files that speak the protocol themselves include
// this header.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace api {

struct Upgraded {
  boost::beast::tcp_stream& Stream;  // runs on the connection's strand
  boost::beast::flat_buffer& Buffer;
  boost::beast::http::request<boost::beast::http::empty_body> Request;
};

}  // namespace api
