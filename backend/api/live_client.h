// A small blocking WebSocket client for the live socket's tests and bench:
// it speaks just enough of the protocol (handshake, masked text frames,
// whole messages, close frames) over a plain loopback socket, so a test
// can also misbehave (drop the connection without a close frame).
#pragma once

#include "common/testing/slowdown.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api::testing {

class LiveClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Message is one whole message; for a close, code holds its close code.
  struct Message {
    int opcode = 0;  // 1 text, 2 binary, 8 close
    std::string payload;
    int code = 0;
  };

  explicit LiveClient(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) drop();
  }
  ~LiveClient() { drop(); }
  LiveClient(const LiveClient&) = delete;
  LiveClient& operator=(const LiveClient&) = delete;

  int fd() const { return fd_; }

  // handshake asks for the upgrade and gives the answer's status (0 when
  // none came within wait); extra holds whole header lines.
  int handshake(const std::string& extra = "", std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string req = "GET /api/v1/live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
    if (!sendAll(req)) return 0;
    const auto end = Clock::now() + common::testing::Scaled(wait);
    std::size_t at;
    while ((at = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(end)) return 0;
    head_ = buf_.substr(0, at);
    buf_.erase(0, at + 4);
    return head_.size() > 12 ? std::stoi(head_.substr(9, 3)) : 0;
  }
  // head is the handshake answer's header.
  const std::string& head() const { return head_; }

  bool sendText(std::string_view text) { return sendFrame(1, text); }

  // next gives the next whole message (pings are skipped), or nothing when
  // the connection ended or none came within wait.
  std::optional<Message> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return nextBy(Clock::now() + common::testing::Scaled(wait));
  }
  // nextBy is next with the wait ending at end.
  std::optional<Message> nextBy(Clock::time_point end) {
    Message m;
    for (;;) {
      while (!frameReady())
        if (!fill(end)) return std::nullopt;
      const auto b0 = static_cast<std::uint8_t>(buf_[0]);
      const auto [len, hdr] = frameLength();
      std::string payload = buf_.substr(hdr, len);
      buf_.erase(0, hdr + len);
      const int op = b0 & 0x0f;
      if (op == 9 || op == 10) continue;
      if (op != 0) m.opcode = op;
      m.payload += payload;
      if (!(b0 & 0x80)) continue;
      if (m.opcode == 8 && m.payload.size() >= 2)
        m.code = static_cast<std::uint8_t>(m.payload[0]) << 8 | static_cast<std::uint8_t>(m.payload[1]);
      return m;
    }
  }

  // ended waits until the server ends the connection, reading past what
  // it still sends and answering its close frame as browsers do; the close
  // code it sent, -1 without a close frame, or nothing when the connection
  // stays up for wait.
  std::optional<int> ended(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto end = Clock::now() + common::testing::Scaled(wait);
    int code = -1;
    for (;;) {
      auto m = nextBy(end);
      if (!m) return eof_ ? std::optional<int>(code) : std::nullopt;
      if (m->opcode == 8) {
        code = m->code;
        sendFrame(8, m->payload.substr(0, 2));
      }
    }
  }

  // drop closes the socket without a close frame.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool sendFrame(int opcode, std::string_view payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      for (int s = 8; s >= 0; s -= 8) f += static_cast<char>(n >> s);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(static_cast<std::uint64_t>(n) >> s);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return sendAll(f);
  }

  // frameLength is the payload length and header size of the frame at the
  // front of buf_; header size 0 while the header is incomplete.
  std::pair<std::size_t, std::size_t> frameLength() const {
    if (buf_.size() < 2) return {0, 0};
    std::size_t len = static_cast<std::uint8_t>(buf_[1]) & 0x7f;
    std::size_t hdr = 2;
    const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (buf_.size() < hdr + extra) return {0, 0};
    if (extra) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = len << 8 | static_cast<std::uint8_t>(buf_[hdr + i]);
      hdr += extra;
    }
    return {len, hdr};
  }
  bool frameReady() const {
    const auto [len, hdr] = frameLength();
    return hdr != 0 && buf_.size() - hdr >= len;
  }

  bool fill(Clock::time_point end) {
    if (fd_ < 0) return false;
    // A wait already over still takes what has arrived.
    const auto left = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char b[16384];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
  std::string head_;
};

}  // namespace api::testing
