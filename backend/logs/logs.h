// Package logs owns the backend's log files and the process logger in front
// of them.
//
// Every part of the backend logs through Log or Printf. Each call makes one
// line, "YYYY/MM/DD HH:MM:SS.uuuuuu <message>\n" in local time, and hands it
// to the process logger's output: standard error until a Hub is installed
// with SetOutput, the hub afterwards. The hub replaces registered secrets
// (stream keys) by "***" and writes the line to standard error, to
// "app.log" (moved to "app.previous.log" above 5 MiB) and to every session
// log open at that moment; after its Close the same lines reach standard
// error only. The logger may be called from any thread at any time, before
// a hub exists and after it has closed.
//
// A session log is one file per ingest session, "session-YYYYMMDD-HHMMSS-
// <route>.log", with three header lines, every line the process logged while
// it was open (up to SessionLimit, then a line saying the rest is left out),
// and an end line. The 30 newest session logs are kept, and open ones
// whatever their age. The hub also lists them, resolves the log names a
// client may download, and streams the support-bundle zip.
//
// Every line is one line of valid UTF-8 of at most LineLimit bytes: the hub
// writes control characters and bytes that are not UTF-8 as \xNN and cuts
// what is longer. Text a peer controls (an app name, a server's error
// message, a game's map name) goes into a message through Field, which
// bounds it far tighter, so that the rest of the line stays readable; lines
// a peer can make the backend repeat at will pass through a Repeats.
//
//   std::error_code ec;
//   auto hub = logs::Hub::Open(dataDir + "/logs", ec);
//   if (ec) return fail(ec);
//   logs::SetOutput(hub);
//   hub->AddSecret(streamKey);
//   logs::Printf("[Ingest] publish %s", routeID.c_str());
//   logs::Printf("[Ingest] refused /%s", logs::Field(appName).c_str());
//   auto session = hub->StartSession(routeID, "# route twitch", std::chrono::system_clock::now(), ec);
//   ...
//   if (session) session->Close(std::chrono::system_clock::now());
//   hub->WriteBundle([&](std::string_view b) { return send(b); }, {{"config.json", text}});
//   hub->Close();
//
// Locking: the hub has one lock, taken innermost; nothing called under it
// logs or takes another lock.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace logs {

enum class Errc {
  InvalidName = 1,  // PathOf: not "app.log", "app.previous.log" or a session-log name
  Closed,           // StartSession after the hub's Close
  WriteFailed,      // the bundle's destination refused bytes
  TooLarge,         // the bundle would need ZIP64 (an entry, offset or count past its limits)
  NameTooLong,      // a zip entry name above 65535 bytes
  Deflate,          // zlib failed
  ZipState,         // a zip written to without an entry, or after its Close
  NotRegular,       // OpenRegular: a FIFO, device, socket or folder
};

const std::error_category& Category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

inline const std::error_code ErrInvalidName = make_error_code(Errc::InvalidName);

using Clock = std::chrono::system_clock;

// MoveThreshold: "app.log" moves to "app.previous.log" when it holds more.
inline constexpr std::int64_t MoveThreshold = 5 * 1024 * 1024;
inline constexpr std::size_t KeptSessions = 30;    // besides the open ones
inline constexpr std::size_t BundleSessions = 10;  // newest session logs in a bundle
inline constexpr std::size_t MinSecret = 4;        // bytes
inline constexpr std::size_t MaxSecrets = 1024;    // the ones added longest ago leave first
// SessionLimit: a session log takes no more lines once it holds this much.
inline constexpr std::int64_t SessionLimit = MoveThreshold;
inline constexpr std::size_t LineLimit = 4096;  // bytes of a line, time stamp included; a cut adds its mark
inline constexpr std::size_t FieldLimit = 200;  // bytes of one outside text in a line, by default

// FileInfo is one listed session log.
struct FileInfo {
  std::string Name;
  std::int64_t Bytes = 0;
  Clock::time_point Modified;
  bool Active = false;  // the log belongs to an open session
};

// ToJSON gives {"name", "bytes", "modified", "active"}; modified is RFC 3339
// local time with fractional seconds when they are not zero.
nlohmann::ordered_json ToJSON(const FileInfo& f);

class Session;
class secretSet;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Open creates the folder and its parents (0700) and opens "app.log"
  // (0600, as are the session logs); file-system errors are returned
  // unchanged.
  static std::shared_ptr<Hub> Open(const std::filesystem::path& dir, std::error_code& ec);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }

  // AddSecret makes every later occurrence of text in a line read "***".
  // Texts under 4 bytes are ignored. Of more than MaxSecrets texts, the
  // ones added (or added again) longest ago are forgotten; what a line
  // costs does not depend on how many there are.
  void AddSecret(std::string_view text);

  // Redact gives text with every registered secret replaced by "***".
  std::string Redact(std::string_view text) const;

  // Write takes one finished line and always reports all of it written:
  // failures of the files are swallowed so that logging never stops the
  // caller. Secrets are hidden first, then the line is made one bounded
  // line of UTF-8 (see Clean).
  std::size_t Write(std::string_view line);

  // Close closes the open session logs (without end lines) and "app.log";
  // later lines reach standard error only.
  void Close();

  // StartSession creates (or empties) the session log of routeID started
  // at now, writes its header lines and registers it; then old logs are
  // pruned. The error of creating the file is returned and nothing is
  // registered. Dropping the session closes it.
  std::unique_ptr<Session> StartSession(std::string_view routeID, std::string_view header, Clock::time_point now,
                                        std::error_code& ec);

  // List gives the session logs, newest first; an unreadable folder gives
  // none.
  std::vector<FileInfo> List() const;

  // PathOf gives the full path of an allowed log name, or ErrInvalidName.
  // Whether the file exists is not checked.
  std::filesystem::path PathOf(std::string_view name, std::error_code& ec) const;

  // WriteBundle streams the support-bundle zip to sink: logs/app.log,
  // logs/app.previous.log and the 10 newest session logs (names that
  // OpenRegular refuses, such as a missing file or a link, are left out),
  // then extras in name order. Nothing is stored on disk. sink returns
  // false when it cannot take the bytes.
  std::error_code WriteBundle(const std::function<bool(std::string_view)>& sink,
                              const std::map<std::string, std::string>& extras) const;

 private:
  friend class Session;
  explicit Hub(std::filesystem::path dir);
  std::error_code openApp();
  void closeSession(Session& s, Clock::time_point now);
  void writeSessionLocked(Session& s, std::string_view line);
  void prune() const;
  std::string redactLocked(std::string_view line) const;

  const std::filesystem::path dir_;
  mutable std::mutex mu_;
  int app_ = -1;  // "app.log", or -1
  std::int64_t appBytes_ = 0;
  bool closed_ = false;
  std::set<Session*> sessions_;
  std::unique_ptr<secretSet> secrets_;
};

// Session is one open session log.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Close writes the end line with the time now and closes the file, when
  // the session is still registered; later calls do nothing.
  void Close(Clock::time_point now);

  const std::string Name;  // the file name

 private:
  friend class Hub;
  Session(std::shared_ptr<Hub> h, std::string name, int fd) : Name(std::move(name)), h_(std::move(h)), fd_(fd) {}
  std::shared_ptr<Hub> h_;
  // Guarded by the hub's lock.
  int fd_;
  std::int64_t bytes_ = 0;  // written to the file so far
  bool cut_ = false;        // SessionLimit reached: no more lines
};

// OpenRegular opens path for reading when it is a regular file; the
// descriptor is the caller's to close. A symbolic link (even to a log), a
// FIFO, a device, a socket or a folder gives -1 and ec, at once: nothing
// follows a link out of the log folder or waits for a FIFO's writer.
int OpenRegular(const std::filesystem::path& path, std::error_code& ec);

// Clean is text made safe for one line of a log: printable UTF-8 stays;
// control characters (C0, DEL, C1), line and paragraph separators,
// direction overrides and bytes that are no valid UTF-8 become \xNN for
// each of their bytes. When that comes to more than limit bytes, it is cut
// at a character and "...[+N bytes]" says how many bytes of text are left
// out.
std::string Clean(std::string_view text, std::size_t limit);

// Field is text a peer controls, ready to go into a message: secrets the
// hub knows are hidden first (a cut through a stream key would leave its
// start readable), then it is Clean with limit.
std::string Field(std::string_view text, std::size_t limit = FieldLimit);

// Repeats holds back a line that a peer can make the backend say again and
// again (a client retrying a refused publish many times a second): the
// first line of a kind passes, those of the same kind within interval after
// it are only counted, and the first one after that passes with the count.
// At most MaxKinds kinds are remembered, the one seen longest ago leaving
// first. Safe to use from any thread; it takes its own lock, innermost.
class Repeats {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::size_t MaxKinds = 1024;

  explicit Repeats(std::chrono::steady_clock::duration interval);
  ~Repeats();
  Repeats(const Repeats&) = delete;
  Repeats& operator=(const Repeats&) = delete;

  // Pass says whether the line of kind key may be logged at now; when it
  // may, held is how many lines of that kind were held back since the last
  // one that passed.
  bool Pass(std::string_view key, Time now, std::uint64_t& held);

 private:
  struct kinds;
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::unique_ptr<kinds> kinds_;
};

// SetOutput installs hub as the process logger's output; nullptr returns it
// to standard error.
void SetOutput(std::shared_ptr<Hub> hub);

// Log logs one message (a bracketed component tag first, such as
// "[Ingest] ..."); a line break is added unless the message ends with one.
void Log(std::string_view message);

// Printf logs a printf-formatted message.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// FormatLine is the line Log makes of message at time t.
std::string FormatLine(Clock::time_point t, std::string_view message);

// RFC3339 is t in local time as "2026-03-02T21:07:09+01:00", "Z" for a zero
// offset; with fraction, nonzero fractional seconds follow the seconds with
// up to nine digits and no trailing zeros.
std::string RFC3339(Clock::time_point t, bool fraction);

}  // namespace logs

template <>
struct std::is_error_code_enum<logs::Errc> : std::true_type {};
