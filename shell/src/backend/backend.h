// Package backend is the desktop shell's side of the backend program
// zentudelay: the data folder the two share, the few values the shell reads
// from the backend's settings file, the one-shot HTTP client that hands
// hotkey presses and tray actions to the backend's control API, and the
// status record the page asks for.
//
//   std::filesystem::path dir = backend::DataDir();
//   backend::Document doc = backend::LoadConfig(dir);
//   std::uint16_t port = backend::HTTPPort(doc);
//   backend::PostInBackground("/api/v1/delay", R"({"action":"toggle","source":"hotkey"})");
//
// The shell never writes config.json: the backend alone owns it. Every
// reader loads the file anew at the moment it needs a value (no cache, no
// watch), so a changed value counts from its next read. A file that cannot
// be read, is not well-formed UTF-8 JSON or is larger than MaxConfigBytes
// reads as null; every value then has its default. Values are found by
// their exact keys, the last of repeated keys winning, and count only with
// the JSON type given below: "8080" or 8080.0 is no port.
//
// Everything here is safe to call from any thread; nothing is shared.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

// Document is the settings file as read: null when it could not be read.
using Document = nlohmann::ordered_json;

// DataDir is the folder of config.json and the logs, by the rule the
// backend uses too (common::DefaultDataDir); it is neither created nor
// checked here.
std::filesystem::path DataDir();

// MaxConfigBytes bounds the file LoadConfig reads; the backend's own files
// are a few KiB.
inline constexpr std::uintmax_t MaxConfigBytes = 4u << 20;

// LoadConfig reads dataDir/config.json whole; every failure gives null.
Document LoadConfig(const std::filesystem::path& dataDir);

// ParseConfig reads the file's text: null unless it is well-formed UTF-8
// holding one JSON text.
Document ParseConfig(std::string_view text);

// HTTPPort is "/network/httpPort" when it is a JSON integer from 1 to
// 65535, else DefaultHTTPPort.
inline constexpr std::uint16_t DefaultHTTPPort = 3333;
std::uint16_t HTTPPort(const Document& doc);

// HotkeyActions are the actions a hotkey text can be bound to, each under
// "/hotkeys/<action>".
inline constexpr std::array<std::string_view, 6> HotkeyActions = {"toggle", "enable", "live",
                                                                   "overlay", "clip", "cycle"};

// HotkeyText is the accelerator text bound to action: the JSON string at
// "/hotkeys/<action>" unless empty. With no document at all (null) only
// toggle is bound, to "F8"; a document without the key binds nothing.
std::optional<std::string> HotkeyText(const Document& doc, std::string_view action);

// PresetHotkey binds a key to switching the delay to a preset's seconds.
struct PresetHotkey {
  std::string key;
  std::uint32_t seconds = 0;
  bool operator==(const PresetHotkey&) const = default;
};

// PresetHotkeys are the elements of "/hotkeys/presets" that are objects
// with a non-empty string "key" and an integer "seconds" above 0 (up to
// 2^32-1), in order. When "/delay/presets" is an array, only bindings whose
// seconds equal one of its non-negative integers count; when it is absent
// or not an array, all do.
std::vector<PresetHotkey> PresetHotkeys(const Document& doc);

// StartMinimized is true only when "/app/startMinimized" is the JSON true.
bool StartMinimized(const Document& doc);

// Process is a started backend process (supervisor.h).
class Process;

// BackendState is what the shell knows of its backend process; all zero
// until the shell starts one (the supervisor, supervisor.h, keeps it).
struct BackendState {
  std::shared_ptr<Process> child;  // none once its end was seen or a stop asked
  std::uint64_t generation = 0;    // successful starts so far
  bool running = false;            // started, not yet seen to end, no stop since
  bool stopRequested = false;      // no automatic restart while set
  std::optional<std::int32_t> lastExit;  // none also after a death by a signal
  std::uint32_t restarts = 0;            // automatic restarts in the window
  std::optional<std::chrono::steady_clock::time_point> windowStart;
};

// BackendStatus is the record the page gets for its backend_status command,
// members in this order: "running", "httpPort" (read from config.json now),
// "lastExit" (null when none), "restarts" and "dataDir" (text; bytes that
// are not UTF-8 read as U+FFFD when written).
nlohmann::ordered_json BackendStatus(const BackendState& state, const std::filesystem::path& dataDir);

// Post sends one request to the backend's control API on 127.0.0.1, at the
// port read from config.json now:
//
//   POST <path> HTTP/1.1\r\nHost: 127.0.0.1:<port>\r\n
//   Content-Type: application/json\r\nContent-Length: <n>\r\n
//   Connection: close\r\n\r\n<body>
//
// and nothing else (no Origin: the backend's guard admits the request for
// that). It connects within 2 s, sends within 3 s, then reads at most 16
// bytes of the answer within 3 s and drops them: an error status goes
// unnoticed, by design. It returns nothing when all went out, else the
// line "[Backend] POST <path> failed: <reason>" (without a line end).
std::optional<std::string> Post(const std::filesystem::path& dataDir, std::string_view path, std::string_view body);

// PostInBackground runs Post on a thread of its own for the data folder,
// writes its failure line to standard error and returns at once. For
// callers on the main thread (hotkeys, the tray), which never wait.
void PostInBackground(std::string path, std::string body);

}  // namespace backend
