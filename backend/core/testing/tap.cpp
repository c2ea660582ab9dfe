// RTMPTap: a loopback relay between an encoder and an RTMP input that
// counts the video frames it hands on and cuts the connections on demand.
#include "common/testing/net.h"
#include "core/testing/harness.h"
#include "rtmp/chunk.h"
#include "rtmp/testing/flv.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace core::testing {

namespace {

// The client's half of the RTMP handshake: C0, C1 and C2.
constexpr std::size_t kHandshake = 1 + 1536 + 1536;

bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// avcFrame tells whether an FLV video body is an H.264 frame: codec 7
// (AVC) in the low bits, then packet type 1, a NAL unit.
bool avcFrame(const std::uint8_t* body, std::size_t size) { return size >= 2 && (body[0] & 0x0f) == 7 && body[1] == 1; }

// frameCounter counts the H.264 frames (not headers) of a publisher's
// byte stream, handshake included.
class frameCounter {
 public:
  std::int64_t Feed(const std::uint8_t* p, std::size_t n) {
    const std::size_t skip = std::min(n, kHandshake - std::min(seen_, kHandshake));
    seen_ += n;
    if (broken_) return 0;
    pending_.insert(pending_.end(), p + skip, p + n);
    std::int64_t frames = 0;
    std::size_t used = 0;
    rtmp::Message m;
    boost::system::error_code ec;
    while (rd_.Next(pending_.data(), pending_.size(), used, m, ec)) {
      if (m.Type == rtmp::MsgVideo && m.Body && avcFrame(m.Body->data(), m.Body->size())) ++frames;
    }
    broken_ = static_cast<bool>(ec);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return frames;
  }

 private:
  std::size_t seen_ = 0;
  bool broken_ = false;
  std::vector<std::uint8_t> pending_;
  rtmp::ChunkReader rd_;
};

}  // namespace

std::int64_t FLVVideoFrames(const fs::path& flv) {
  std::int64_t n = 0;
  for (const auto& tag : rtmp::testing::ReadFLV(flv)) {
    n += tag.Type == rtmp::MsgVideo && avcFrame(tag.Body.data(), tag.Body.size()) ? 1 : 0;
  }
  return n;
}

RTMPTap::RTMPTap(int target) : target_(target) {}

RTMPTap::~RTMPTap() {
  stop_ = true;
  if (accepter_.joinable()) accepter_.join();
  Cut();
  if (listen_ >= 0) ::close(listen_);
}

bool RTMPTap::Start() {
  int bound = 0;
  listen_ = common::testing::ListenLoopback(false, 0, false, bound);
  if (listen_ < 0) return false;
  port_ = bound;
  accepter_ = std::thread([this] { accept(); });
  return true;
}

void RTMPTap::accept() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int enc = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (enc < 0) continue;
    bool connected = false;
    const int in = common::testing::DialLoopback(static_cast<std::uint16_t>(target_), connected);
    if (!connected) {
      ::close(enc);
      ::close(in);
      continue;
    }
    auto c = std::make_unique<conn>();
    c->thread = std::thread([this, enc, in, cut = &c->cut] { relay(enc, in, *cut); });
    std::lock_guard lk(mu_);
    ++accepted_;
    conns_.push_back(std::move(c));
    cv_.notify_all();
  }
}

void RTMPTap::relay(int enc, int in, const std::atomic<bool>& cut) {
  frameCounter count;
  std::uint8_t buf[64 * 1024];
  bool encOpen = true, inOpen = true;
  while ((encOpen || inOpen) && !cut) {
    pollfd p[2] = {{encOpen ? enc : -1, POLLIN, 0}, {inOpen ? in : -1, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    if (p[0].revents) {
      const ssize_t n = ::read(enc, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && sendAll(in, buf, static_cast<std::size_t>(n))) {
        // Counted once the input has them: what the input was sent.
        const std::int64_t frames = count.Feed(buf, static_cast<std::size_t>(n));
        std::lock_guard lk(mu_);
        frames_ += frames;
        cv_.notify_all();
      } else {
        encOpen = false;
        ::shutdown(in, SHUT_WR);
      }
    }
    if (p[1].revents) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !sendAll(enc, buf, static_cast<std::size_t>(n))) {
        inOpen = false;
        ::shutdown(enc, SHUT_WR);
      }
    }
  }
  if (cut) {
    // The encoder gets a reset, as from a network that dropped it; the
    // input gets the end of the stream after every byte sent so far, and
    // is read to its end so that it loses none of them.
    linger l{1, 0};
    ::setsockopt(enc, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(in, SHUT_WR);
    const auto end = Clock::now() + std::chrono::seconds(5);
    for (pollfd p{in, POLLIN, 0}; Clock::now() < end;) {
      if (::poll(&p, 1, 50) > 0 && ::read(in, buf, sizeof buf) <= 0) break;
    }
  }
  ::close(enc);
  ::close(in);
}

int RTMPTap::Port() const { return port_; }

void RTMPTap::Cut() {
  std::vector<std::unique_ptr<conn>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(conns_);
  }
  for (auto& c : all) {
    c->cut = true;
    c->thread.join();
  }
}

int RTMPTap::Connections() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

std::int64_t RTMPTap::Frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

bool RTMPTap::WaitFor(const std::function<bool(int connections, std::int64_t frames)>& pred,
                      std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, common::testing::Scaled(limit), [&] { return pred(accepted_, frames_); });
}

}  // namespace core::testing
