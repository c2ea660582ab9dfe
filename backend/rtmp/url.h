// URL splits an rtmp:// or rtmps:// address into its parts without decoding
// anything: stream keys must reach their destination byte for byte.
//
//   rtmp::URL u;
//   if (auto ec = rtmp::ParseURL("rtmp://[::1]:1935/app/key?x=1", u)) ...
//   // u.Scheme "rtmp", u.Host "::1", u.Port "1935", u.Path "/app/key", u.RawQuery "x=1"
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace rtmp {

struct URL {
  std::string Scheme;    // lower-cased
  std::string Host;      // without the brackets of an IPv6 address
  std::string Port;      // empty when the URL names none
  std::string Path;      // from the first "/" after the host up to "?", may be empty
  std::string RawQuery;  // after the first "?", undecoded

  // HostPort is the host (bracketed when it holds a colon) and ":port" when
  // there is a port.
  std::string HostPort() const;
};

// ParseURL fails with Errc::BadURL when the scheme or the host is missing,
// a bracket is not closed, or the port is not a number from 1 to 65535.
boost::system::error_code ParseURL(std::string_view s, URL& out);

}  // namespace rtmp
