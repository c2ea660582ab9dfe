// Package obsws talks to OBS Studio: a small client for the WebSocket server
// built into OBS (protocol 5, RPC version 1), and the functions that read
// and rewrite OBS's own settings files while OBS is closed.
//
// Connections are short-lived: dial, make the requests, close. The client
// never reconnects and subscribes to no events.
//
//   relay::Context ctx(stop, relay::Context::Clock::now() + 5s);
//   auto [c, err] = co_await obsws::Dial(ctx, "127.0.0.1", 4455, password);
//   if (err.Is(obsws::ErrAuth)) ...           // "obs-websocket rejected the password"
//   if (err.Is(obsws::ErrUnreachable)) ...    // "OBS WebSocket server not reachable: ..."
//   auto [live, serr] = co_await c.Streaming(ctx);
//   auto [svc, gerr] = co_await c.GetStreamService(ctx);
//   svc = obsws::PointService(svc, "rtmp://127.0.0.1:1935/twitch");
//   if (auto e = co_await c.SetStreamService(ctx, svc)) log(e.Message());
//   c.Close();                                // also done when c goes
//
// Files (OBS closed):
//
//   auto dir = obsws::ConfigDir();
//   obsws::ServerSettings ws = obsws::ReadServerSettings(dir);
//   auto [profile, perr] = obsws::ActiveProfileDir(dir);
//   auto [svc, rerr] = obsws::ReadProfileService(profile);
//   obsws::WriteProfileService(profile, obsws::PointService(svc, local));
//
// A client's calls may come from any thread at once. Every request has its
// own 10 s limit besides the caller's context. Errors are relay::Error
// values; compare them with Is():
//   ErrAuth          the password was refused, or OBS wants one and none is set
//   ErrUnreachable   no connection, no Hello, or no answer to Identify
//   ErrClosed        "OBS closed the connection" (also after Close)
//   ErrTimedOut      "OBS <type> timed out"
//   ErrDecode        a reply or file that does not have the expected shape
//   RequestCode(e)   OBS answered with a failure: "OBS <type> failed (<code>): <comment>"
// The context's own errors (relay::ErrCanceled, relay::ErrDeadlineExceeded)
// come back unchanged from Call.
#pragma once

#include "relay/context.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace obsws {

using relay::Context;
using relay::Error;

enum class Errc { Auth = 1, Unreachable, Closed, TimedOut, Decode, ProfileNotFound, ProfileFolderMissing, TooLarge };
const boost::system::error_category& Category();
inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

inline const boost::system::error_code ErrAuth = make_error_code(Errc::Auth);                // "obs-websocket rejected the password"
inline const boost::system::error_code ErrUnreachable = make_error_code(Errc::Unreachable);  // "OBS WebSocket server not reachable"
inline const boost::system::error_code ErrClosed = make_error_code(Errc::Closed);            // "OBS closed the connection"
inline const boost::system::error_code ErrTimedOut = make_error_code(Errc::TimedOut);        // "OBS <type> timed out"
inline const boost::system::error_code ErrDecode = make_error_code(Errc::Decode);            // the JSON reader's text
inline const boost::system::error_code ErrProfileNotFound = make_error_code(Errc::ProfileNotFound);  // "OBS profile not found"
inline const boost::system::error_code ErrProfileFolderMissing =
    make_error_code(Errc::ProfileFolderMissing);                                             // "OBS profile folder missing"
inline const boost::system::error_code ErrTooLarge = make_error_code(Errc::TooLarge);        // "read <path>: file too large"

// RequestError is OBS's answer to a request that failed. As an Error its
// code is OBS's code in RequestCategory(), its text "OBS %s failed (%d): %s".
struct RequestError {
  std::string Type;
  std::int64_t Code = 0;
  std::string Comment;
  Error ToError() const;
};
const boost::system::error_category& RequestCategory();
// RequestCode is OBS's code of a RequestError, nullopt for any other error.
std::optional<std::int64_t> RequestCode(const Error& e);

// Limits of the connection.
inline constexpr std::chrono::seconds HandshakeTimeout{3};  // TCP and WebSocket handshake
inline constexpr std::chrono::seconds HelloTimeout{5};      // Hello and Identified, without a context deadline
inline constexpr std::chrono::seconds WriteTimeout{5};      // one message; the socket is closed after it
inline constexpr std::chrono::seconds RequestTimeout{10};   // from sending a request to its reply
inline constexpr std::size_t MaxMessageBytes = 8u << 20;    // an incoming message

// StreamService is OBS's stream service. Settings is an object of any keys
// (sorted, each key once), so keys we do not know survive a round trip.
// Over the WebSocket and in the backup its JSON is {"streamServiceType",
// "streamServiceSettings"}; in the profile's service.json {"type",
// "settings"}.
struct StreamService {
  std::string Type;
  nlohmann::ordered_json Settings = nlohmann::ordered_json::object();
};
// ToJSON is {"streamServiceType", "streamServiceSettings"}.
nlohmann::ordered_json ToJSON(const StreamService& s);
// DecodeStreamService reads that form (keys matched as the JSON reader
// does; settings null or absent read as {}).
Error DecodeStreamService(const nlohmann::ordered_json& v, StreamService& out);

// Input is one OBS input as OBS lists it (OBS 29 sends no UUID).
struct Input {
  std::string Name;  // inputName
  std::string Kind;  // inputKind
  std::string UUID;  // inputUuid
};

// Client is one open connection. Moving it moves the connection; its
// destructor closes it. A default Client is closed.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(Client&&) noexcept = default;
  Client& operator=(Client&& o) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // OBSVersion comes from GetVersion while dialling; empty when that failed.
  const std::string& OBSVersion() const;
  // WebSocketVersion is the obsWebSocketVersion of OBS's Hello.
  const std::string& WebSocketVersion() const;

  // Call sends one request and gives responseData (null when OBS sent
  // none). Without data the request has no requestData key.
  boost::asio::awaitable<std::pair<nlohmann::ordered_json, Error>> Call(
      Context ctx, std::string requestType, std::optional<nlohmann::ordered_json> data = std::nullopt) const;

  boost::asio::awaitable<std::pair<StreamService, Error>> GetStreamService(Context ctx) const;
  boost::asio::awaitable<Error> SetStreamService(Context ctx, StreamService s) const;
  boost::asio::awaitable<std::pair<bool, Error>> Streaming(Context ctx) const;  // outputActive
  boost::asio::awaitable<Error> StartStream(Context ctx) const;
  boost::asio::awaitable<Error> StopStream(Context ctx) const;
  boost::asio::awaitable<std::pair<std::string, Error>> CurrentScene(Context ctx) const;
  // BrowserSources maps each browser source's name to its url. An input
  // whose settings OBS refuses (a RequestError) is left out; a settings
  // reply that does not decode gives an empty url; any other failure ends
  // the operation with its error.
  boost::asio::awaitable<std::pair<std::map<std::string, std::string>, Error>> BrowserSources(Context ctx) const;
  // CreateBrowserSource adds a 1920x1080 browser source showing url to the
  // scene, enabled.
  boost::asio::awaitable<Error> CreateBrowserSource(Context ctx, std::string scene, std::string name,
                                                    std::string url) const;

  // Close drops the network connection at once (no closing handshake);
  // waiting calls end with ErrClosed. Any thread; always succeeds.
  Error Close();

  struct state;

 private:
  friend boost::asio::awaitable<std::pair<Client, Error>> Dial(Context, std::string, int, std::string);
  explicit Client(std::shared_ptr<state> st) : st_(std::move(st)) {}
  std::shared_ptr<state> st_;
};

// Dial connects to ws://host:port (an IPv6 host in brackets) and
// identifies, with the password when OBS asks for one (empty: none is
// configured). The context bounds everything; the TCP connection and the
// WebSocket handshake also end after HandshakeTimeout, and Hello and
// Identified must come before the context's deadline, else within
// HelloTimeout.
//   connection or handshake failed   "OBS WebSocket server not reachable: <why>"        Is(ErrUnreachable)
//   no Hello                         "OBS WebSocket server not reachable: no hello"     Is(ErrUnreachable)
//   OBS wants a password, none set   ErrAuth, nothing sent
//   Identify refused (OBS closes)    ErrAuth
//   no answer to Identify in time    "OBS WebSocket server not reachable: no answer to identify"
//   context cancelled after connect  relay::ErrCanceled
// The client's executor is a strand of the caller's executor.
boost::asio::awaitable<std::pair<Client, Error>> Dial(Context ctx, std::string host, int port, std::string password);

// Service helpers for the setup assistant. ServiceName and ServiceServer
// give the text setting "service" resp. "server" (empty when missing or not
// text); ServiceHasKey whether "key" is text with more than white space.
std::string ServiceName(const StreamService& s);
std::string ServiceServer(const StreamService& s);
bool ServiceHasKey(const StreamService& s);
// PointService rewrites s to publish to local: an "rtmp_common" service
// keeps its type and gets using_custom_server true and server local; any
// other becomes "rtmp_custom" with server local and use_auth false unless
// it has a use_auth already. Every other setting stays.
StreamService PointService(const StreamService& s, const std::string& local);

// ---- OBS's settings files ----
//
// Read while OBS is closed, written in place (never by rename, 0600 when
// created; see common::WriteInPlace: a failed write leaves the old bytes)
// after the previous bytes were written beside the file with
// ".zentu-backup" appended. Rewritten JSON is indented by four blanks with
// the keys sorted at every level; a repeated key keeps its later value.
// Read and write failures carry the system's error code and read
// "<operation> <path>: <system text>"; a JSON file above 8 MiB is refused
// (ErrTooLarge) rather than read.

// ConfigDir is OBS's settings folder: $APPDATA/obs-studio when APPDATA is
// set and not empty, else $XDG_CONFIG_HOME/obs-studio when that is an
// absolute path, else $HOME/.config/obs-studio (.config/obs-studio when
// HOME is unset or empty).
std::filesystem::path ConfigDir();

// ServerSettings are the WebSocket server's settings where the installed
// OBS keeps them: plugin_config/obs-websocket/config.json when that file
// exists (OBS 30 on), else the section [OBSWebSocket] of global.ini (OBS
// 28 and 29: ServerEnabled, ServerPort, AuthRequired, ServerPassword, read
// by the INI rules of ActiveProfileDir; what the section leaves out takes
// OBS's defaults). Found is false, and every field zero, when the file
// that counts is missing or does not decode, or global.ini has no such
// section.
struct ServerSettings {
  bool Found = false;
  bool Enabled = false;       // server_enabled
  std::int64_t Port = 0;      // server_port
  std::string Password;       // server_password
  bool AuthRequired = false;  // auth_required
};
ServerSettings ReadServerSettings(const std::filesystem::path& obsDir);

// EnableServer switches the server on in the file ReadServerSettings reads:
// server_enabled true in the JSON file, keeping every other key; else
// ServerEnabled=true in global.ini, keeping every other byte (a byte order
// mark, CRLF line ends, the order of sections and keys). Nothing is
// written when the file cannot be read or is not a JSON object; the real
// file is not touched when the backup cannot be written.
Error EnableServer(const std::filesystem::path& obsDir);

// ActiveProfileDir is basic/profiles/<ProfileDir> named in the section
// [Basic] of user.ini, else global.ini. Errors: ErrProfileNotFound ("OBS
// profile not found"), ErrProfileFolderMissing ("OBS profile folder
// missing": the first file that names one names no existing folder; the
// name must be one folder name, not empty, "." or "..").
std::pair<std::filesystem::path, Error> ActiveProfileDir(const std::filesystem::path& obsDir);

// ReadProfileService reads the profile's service.json {"type", "settings"}.
std::pair<StreamService, Error> ReadProfileService(const std::filesystem::path& profileDir);
// WriteProfileService backs up service.json when there is one, then writes
// {"settings", "type"} over it.
Error WriteProfileService(const std::filesystem::path& profileDir, const StreamService& s);

// OutputSettings of the profile: Mode is the lower-cased Mode of [Output]
// in basic.ini; in "advanced" mode KeyframeSeconds is keyint_sec of
// streamEncoder.json truncated toward zero (0 when it is not a number).
struct OutputSettings {
  std::string Mode;
  std::int64_t KeyframeSeconds = 0;
  bool Configurable = false;  // Mode is "advanced"
};
OutputSettings ReadOutputSettings(const std::filesystem::path& profileDir);

}  // namespace obsws

template <>
struct boost::system::is_error_code_enum<obsws::Errc> : std::true_type {};
