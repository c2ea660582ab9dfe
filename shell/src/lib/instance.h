// Single instance: one running copy of the program per user.
//
// The first copy holds an exclusive lock (flock) on "zentu_delay.lock" and
// listens on the Unix socket "zentu_delay.sock" beside it. A later copy
// finds the lock taken, connects, sends its arguments and working folder
// and waits for a one-byte acknowledgement; then it ends. The lock, not the
// socket, decides who is first: after a crash the lock is free again and
// the next copy replaces the stale socket.
//
//   std::string err;
//   auto dir = lib::InstanceDir(getenv, err);
//   auto first = lib::Instance::Claim(*dir, [](lib::InstanceMessage m) { show(); }, err);
//   if (!first && err.empty()) lib::ForwardToFirst(*dir, {args, cwd}, 2s, err);
//
// The first copy serves the socket on a thread of its own: at most
// MaxInstanceClients connections at once (a further one is closed at once),
// each within InstanceReadTimeout and MaxInstanceMessage bytes; a
// connection that breaks a limit or sends something else than a message is
// closed without an acknowledgement. Every descriptor is close-on-exec, so
// no program the shell starts keeps the lock.
#pragma once

#include "common/datadir.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lib {

// InstanceMessage is what a second start hands over.
struct InstanceMessage {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
  bool operator==(const InstanceMessage&) const = default;
};

// The message on the wire: "zentu_delay 1\n", then the working folder and
// each argument, each followed by a NUL byte; the sender then closes its
// side. Texts with a NUL byte cannot be sent (Encode drops what follows one).
// The first copy only shows its window, so Encode sends what fits: the
// arguments up to the first that would pass MaxInstanceArgs or
// MaxInstanceMessage (and no working folder when even that does not).
std::string EncodeInstanceMessage(const InstanceMessage& m);
std::optional<InstanceMessage> DecodeInstanceMessage(std::string_view bytes);

inline constexpr std::size_t MaxInstanceMessage = 64 << 10;
inline constexpr std::size_t MaxInstanceArgs = 4096;
inline constexpr auto InstanceReadTimeout = std::chrono::seconds(2);
inline constexpr int MaxInstanceClients = 8;
inline constexpr char InstanceAck = 0x06;

// InstanceDir is the folder of the lock and the socket: $XDG_RUNTIME_DIR
// when it is an absolute path to a folder of this user that nobody else
// may enter, else /tmp/zentu_delay-<uid> (made with mode 0700, and refused
// unless it is such a folder). nullopt with err when neither is usable.
std::optional<std::filesystem::path> InstanceDir(const common::Getenv& getenv, std::string& err);

class Instance {
 public:
  using OnMessage = std::function<void(InstanceMessage)>;

  // Claim makes this copy the first one: the lock is taken and the socket
  // listens, served on a new thread that calls onMessage for each message
  // (after acknowledging it). nullptr with err empty when another copy
  // holds the lock; nullptr with err when the folder cannot be used.
  static std::unique_ptr<Instance> Claim(const std::filesystem::path& dir, OnMessage onMessage, std::string& err);

  // Refuse makes the first copy refuse (on) or take again (off) what later
  // copies send: a copy about to end lets them wait for its lock instead
  // of handing over to it.
  void Refuse(bool on) { refusing_ = on; }

  // The destructor stops serving and lets the lock go.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

 private:
  Instance() = default;
  void serve();

  int lock_ = -1, listen_ = -1, wake_ = -1;
  OnMessage onMessage_;
  std::atomic<bool> refusing_{false};
  std::thread thread_;
};

// ForwardToFirst hands m to the first copy in dir and waits for its
// acknowledgement, all within timeout; false with err when it did not come
// (no listener yet, a refusal, a time-out).
bool ForwardToFirst(const std::filesystem::path& dir, const InstanceMessage& m, std::chrono::milliseconds timeout,
                    std::string& err);

}  // namespace lib
