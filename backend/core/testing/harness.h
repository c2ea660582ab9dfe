// Package testing is the end-to-end harness of the application core's
// tests: a real destination (nginx with the RTMP module), an encoder that
// draws each frame's number as a barcode, and a probe that reads the
// numbers back from the destination and from an undelayed reference copy,
// so a test can measure the delay in effect and see which frames went out.
//
//   core::testing::Nginx ng;                      // applications "ref" and "dest"
//   ASSERT_TRUE(ng.Start()) << ng.Log();
//   // the route under test sends to ng.DestServer() with key "k1"
//   core::testing::Probe probe(ng.RefURL("k1"), ng.DestURL("k1"));
//   probe.Start();
//   core::testing::BarcodePublisher enc({.IngestURL = core::testing::IngestURL(ingestPort, "main", "k1"),
//                                        .RefURL = ng.RefURL("k1")});
//   ASSERT_TRUE(enc.Start());
//   EXPECT_TRUE(probe.WaitForDelay(10, 0.5, std::chrono::seconds(20))) << probe.Summary();
//   auto jumps = core::testing::Jumps(probe.Dest().Frames());   // e.g. one step back by ~300
//   enc.Kill();
//   EXPECT_TRUE(enc.Wait(std::chrono::seconds(5)).has_value());
//   EXPECT_TRUE(ng.WaitForNotice("publish_done", "dest", "k1", std::chrono::seconds(5)));
//
// The encoder tees the same frames to the ingest and to "ref", so the delay
// of a frame is its arrival on "dest" minus its arrival on "ref", both read
// by identical pullers. Frame n shows (start + n) mod 65536 as 16 columns
// of 16 px, most significant bit on the left, white for 1.
//
// RTMPTap, between an encoder and an input, counts the frames it hands on
// and drops the encoder's connection on demand.
//
// Everything started here is ended by its destructor, and every wait is
// bounded. Traffic stays on 127.0.0.1.
#pragma once

#include "common/testing/files.h"
#include "common/testing/slowdown.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace core::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Child runs one program with standard input on /dev/null, standard error
// appended to a file, and standard output to a pipe the owner reads or to
// /dev/null. Status is the exit code, 128 + the signal that ended it, or
// -1 when it could not be collected.
// The destructor kills a child that still runs.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& errLog, bool pipeOut = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // Out is the read end of the standard output pipe; -1 without one.
  int Out() const { return out_; }
  void Signal(int sig);
  bool Running();
  // Wait waits up to `limit` for the end and gives the status; nullopt when
  // the child still runs (it is not killed).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Stop sends sig, waits up to `limit`, then kills; gives the status.
  std::optional<int> Stop(int sig, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

// Notice is one line of nginx's notice log: an on_publish or
// on_publish_done call. Time is nginx's wall clock in seconds (its $msec).
struct Notice {
  double Time = 0;
  std::string Kind;  // "publish" or "publish_done"
  std::string App;
  std::string Name;
};

// ParseNotices reads the notice log's lines ("<msec> <call> <app> <name>");
// lines that do not have that shape are skipped.
std::vector<Notice> ParseNotices(const std::string& log);

// Nginx runs nginx in the foreground on free loopback ports: RTMP with the
// live applications "ref" and "dest", each recording every publish to
// rec/<app>/<name>-<unix seconds>.flv, and an HTTP server that answers the
// publish notices with 200 and logs them. Players start at a keyframe.
class Nginx {
 public:
  Nginx();
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Start is false when nginx did not come up within 5 s; Log says why.
  bool Start();
  // Stop ends nginx gracefully, so recordings are complete; killed after 5 s.
  void Stop();

  int RTMPPort() const { return rtmpPort_; }
  int HTTPPort() const { return httpPort_; }
  // Server is "rtmp://127.0.0.1:<port>/<app>", a route's server field.
  std::string Server(const std::string& app) const;
  std::string RefServer() const { return Server("ref"); }
  std::string DestServer() const { return Server("dest"); }
  std::string RefURL(const std::string& name) const { return Server("ref") + "/" + name; }
  std::string DestURL(const std::string& name) const { return Server("dest") + "/" + name; }

  std::vector<Notice> Notices() const;
  // WaitForNotice waits until `count` notices of that kind, app and name
  // were logged.
  bool WaitForNotice(const std::string& kind, const std::string& app, const std::string& name,
                     std::chrono::milliseconds timeout, std::size_t count = 1) const;
  // Recordings lists the recordings of app/name, oldest first. Two publishes
  // of one name starting within the same second share a file.
  std::vector<fs::path> Recordings(const std::string& app, const std::string& name) const;
  std::string Log() const;
  const fs::path& Dir() const { return dir_.path(); }

 private:
  common::testing::TempDir dir_{"zd-nginx"};
  int rtmpPort_ = 0;
  int httpPort_ = 0;
  std::unique_ptr<Child> proc_;
};

// The barcode picture: 16 columns of 16 px on 32 rows, read back as gray.
inline constexpr int kBarcodeWidth = 256;
inline constexpr int kBarcodeHeight = 32;
inline constexpr int kBarcodeBits = 16;

// DecodeBarcode reads the number from one gray frame of kBarcodeWidth x
// kBarcodeHeight; nullopt when the size is wrong or any column is not
// clearly black or white (a frame decoded without its references).
std::optional<std::int64_t> DecodeBarcode(std::span<const std::uint8_t> gray);

// IngestURL is rtmp://127.0.0.1:<port>/<route>/<key>, the core's input.
std::string IngestURL(int port, const std::string& route, const std::string& key);

struct BarcodeOptions {
  // IngestURL is the core's input, rtmp://127.0.0.1:<port>/<route>/<key>.
  std::string IngestURL{};
  // RefURL, when set, receives the same packets through ffmpeg's tee
  // muxer; when empty the encoder publishes to IngestURL alone.
  std::string RefURL{};
  std::int64_t StartNumber = 0;
  std::chrono::milliseconds Duration{0};  // 0: until stopped
  // With tee, a refused or dropped ingest only ends that output, so the
  // reference keeps running; set this to end the encoder instead.
  bool EndOnIngestFailure = false;
};

// BarcodePublisher is ffmpeg publishing the barcode at real time: H.264
// (x264 zerolatency, a keyframe every 30 frames) at 30 fps with a sine
// tone in AAC, over FLV. It exits with 255 after Stop's SIGINT, with 137
// after Kill.
class BarcodePublisher {
 public:
  explicit BarcodePublisher(BarcodeOptions opt);
  ~BarcodePublisher();

  bool Start();
  void Signal(int sig);
  // Stop sends SIGINT and waits up to 5 s, then kills; gives the status.
  std::optional<int> Stop();
  void Kill() { Signal(SIGKILL); }
  bool Running();
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Log() const;  // ffmpeg's standard error
  // Args is the ffmpeg command line Start runs.
  std::vector<std::string> Args() const;

 private:
  BarcodeOptions opt_;
  common::testing::TempDir dir_{"zd-enc"};
  std::unique_ptr<Child> proc_;
};

struct WatchOptions {
  int MaxRestarts = 100;                        // puller runs after the first
  std::chrono::milliseconds Backoff{250};       // before each restart
  std::chrono::milliseconds ReadTimeout{3000};  // ffmpeg's -rw_timeout
};

// Watcher pulls one stream with ffmpeg as gray frames of the barcode size
// and keeps each decoded number with its arrival time. A puller that ends
// (no stream yet, publisher gone, read timeout) is started again after a
// short back-off, at most MaxRestarts times.
class Watcher {
 public:
  struct Sample {
    std::int64_t Frame = 0;
    Clock::time_point At;
  };

  explicit Watcher(std::string url, WatchOptions opt = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void Start();
  void Stop();

  std::vector<Sample> Samples() const;
  std::vector<std::int64_t> Frames() const;
  std::optional<std::int64_t> Newest() const;
  bool WaitForFrame(std::int64_t atLeast, std::chrono::milliseconds timeout) const;
  // Stray is how far from the encoder's pace (30 frames a second) the
  // footage strayed that arrived in the `span` before at, as seen here,
  // plus 100 ms for this watcher's own jitter: what arrived in that time
  // holds that much more or less stream time than `span`. A frame or two
  // on a quiet machine; on a loaded one the encoder falls behind and
  // catches up, and what the program keeps by arrival time follows.
  std::chrono::milliseconds Stray(Clock::time_point at, std::chrono::milliseconds span) const;
  int Restarts() const { return restarts_; }
  int Unreadable() const { return unreadable_; }  // frames DecodeBarcode refused
  std::string Log() const;                        // the pullers' standard error
  const std::string& URL() const { return url_; }

 private:
  void run();
  void pull();
  std::vector<std::string> args() const;

  std::string url_;
  WatchOptions opt_;
  common::testing::TempDir dir_{"zd-watch"};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> restarts_{0};
  std::atomic<int> unreadable_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sample> samples_;
};

// Jump is a place in a frame sequence where a number is not the one before
// it plus 1: From is the number before, To the one after.
struct Jump {
  std::size_t Index = 0;  // index of To
  std::int64_t From = 0;
  std::int64_t To = 0;
};
std::vector<Jump> Jumps(const std::vector<std::int64_t>& frames);

// Probe watches the reference and the destination copy of one stream.
class Probe {
 public:
  struct Delay {
    std::int64_t Frame = 0;
    Clock::time_point At;  // arrival on dest
    double Seconds = 0;    // dest arrival - ref arrival
  };

  Probe(std::string refURL, std::string destURL, WatchOptions opt = {});
  void Start();
  void Stop();
  Watcher& Ref() { return ref_; }
  Watcher& Dest() { return dest_; }

  // Delays matches every dest frame, in arrival order, with the latest ref
  // arrival of its number that is no more than 1 s after it (at a delay
  // near 0 the ref copy may come a little later).
  std::vector<Delay> Delays() const;
  // Median is the median delay of the dest frames that arrived within
  // `window` before now; nullopt when there are none.
  std::optional<double> Median(std::chrono::milliseconds window = std::chrono::seconds(1)) const;
  // WaitForDelay waits until Median(window) is within tolerance of seconds,
  // over at least 5 frames.
  bool WaitForDelay(double seconds, double tolerance, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds window = std::chrono::seconds(1)) const;
  // Summary describes both sides and the recent delay, for failure messages.
  std::string Summary() const;

 private:
  Watcher ref_;
  Watcher dest_;
};

// RTMPTap sits between an encoder and an RTMP input on 127.0.0.1: it
// hands the bytes on both ways unchanged, counts the H.264 frames (not
// headers) the input was sent, and cuts the connections when told, as a
// network that drops the encoder would: the encoder gets a reset, the
// input the end of the stream after every byte sent so far.
//
//   RTMPTap tap(ingestPort);
//   ASSERT_TRUE(tap.Start());                     // the encoder publishes to tap.Port()
//   tap.WaitFor([](int conns, std::int64_t frames) { return frames >= 300; }, 60s);
//   tap.Cut();
// FLVVideoFrames counts the H.264 frames (not headers) of an FLV file, as
// RTMPTap counts them.
std::int64_t FLVVideoFrames(const fs::path& flv);

class RTMPTap {
 public:
  explicit RTMPTap(int target);
  ~RTMPTap();
  RTMPTap(const RTMPTap&) = delete;
  RTMPTap& operator=(const RTMPTap&) = delete;

  // Start listens on a free loopback port.
  bool Start();
  int Port() const;
  // Cut ends every open connection and waits until they are gone; later
  // connections are handed on as before.
  void Cut();
  int Connections() const;      // accepted so far
  std::int64_t Frames() const;  // whole video frames handed on, all connections
  // WaitFor waits until pred holds, for at most limit (scaled).
  bool WaitFor(const std::function<bool(int connections, std::int64_t frames)>& pred,
               std::chrono::milliseconds limit) const;

 private:
  struct conn {
    std::thread thread;
    std::atomic<bool> cut{false};
  };
  void accept();
  void relay(int enc, int in, const std::atomic<bool>& cut);

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int accepted_ = 0;
  std::int64_t frames_ = 0;
  std::vector<std::unique_ptr<conn>> conns_;
};

}  // namespace core::testing
