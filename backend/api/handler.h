// What a handler of the control API sees: a Request with its header, its
// decoded path and (for routes that read one) its body already in memory,
// and a Response it fills in. The server writes the Response when the
// handler returns, so handlers never touch the connection and never include
// the HTTP library.
//
//   asio::awaitable<void> handleSet(const Request& r, Response& w) {
//     std::int64_t seconds = 0;
//     if (!readJSON(w, r, [&](const nlohmann::ordered_json& v) -> std::optional<common::JSONError> {
//           const auto* m = common::Member(v, "seconds");
//           return m ? common::ReadInt(*m, seconds, "seconds") : std::nullopt;
//         }))
//       co_return;  // readJSON has answered 400 "invalid_json"
//     auto err = co_await runBlocking(r, [&] { return saveSeconds(seconds); });  // writes a file
//     if (err) co_return writeErr(w, 400, "invalid_delay", err->message);
//     writeJSON(w, 200, {{"seconds", seconds}});
//   }
//
// Handlers that wait a long time watch r.Gone, fired when the client goes
// away; runBlocking moves file and fsync work off the network threads.
// Reading log files and building the support bundle is file work: it runs
// through runFileWork on a pool of its own, so that it never holds up the
// control path on the blocking pool, and in one of the FileTurns. A large
// answer goes out as a BodyStream, read piece by piece on the file pool.
#pragma once

#include "api/turns.h"
#include "common/json.h"
#include "common/signal.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace api {

struct Field {
  std::string Name;
  std::string Value;
};

// BodyStatus says what became of the request body before the handler ran.
enum class BodyStatus : std::uint8_t {
  Read,      // Request::Body holds all of it (possibly empty)
  Ignored,   // the route does not read bodies; the server drains it later
  TooLarge,  // it exceeded the route's limit; the connection closes after the answer
  Bad,       // its framing was malformed (a broken chunk)
};

// BodyTooLargeMessage is the detail of an over-limit body.
inline constexpr std::string_view BodyTooLargeMessage = "http: request body too large";

class Request {
 public:
  std::string Method;
  std::string Target;    // as received; never logged, it may hold a token
  std::string Host;      // the Host header, or the authority of an absolute target
  std::string Path;      // percent-decoded
  std::string RawQuery;  // still escaped
  std::vector<Field> Headers;
  std::map<std::string, std::string, std::less<>> Params;  // "{name}" segments
  BodyStatus BodyState = BodyStatus::Ignored;
  std::string Body;
  common::SignalPtr Gone;                  // fired when the client goes away
  boost::asio::any_io_executor Blocking;  // where runBlocking runs its work
  boost::asio::any_io_executor Files;     // where runFileWork runs its work
  std::shared_ptr<Turns> FileTurns;       // how many requests do file work at once

  // Header is the first value of the header called name (any case).
  const std::string* Header(std::string_view name) const;
  // Query is the decoded value of the first query parameter called name.
  std::optional<std::string> Query(std::string_view name) const;
  std::string Param(std::string_view name) const;
};

struct Upgraded;
// UpgradeFn takes the connection over after the handler returned; the
// server writes nothing and no longer counts the connection at shutdown.
using UpgradeFn = std::function<boost::asio::awaitable<void>(Upgraded&)>;

// BodyStream is a body the server sends piece by piece: Length bytes in
// all, which Read gives in order, running on the file pool. Read returns
// how many bytes it put into buf, 0 when it has none left; a body that ends
// short of Length (a file that got shorter) cuts the answer and closes the
// connection. What Read holds (an open file, a turn) goes once the answer
// is written.
struct BodyStream {
  std::uint64_t Length = 0;
  std::function<std::size_t(std::span<char> buf)> Read;
};

class Response {
 public:
  int Status = 200;
  std::vector<Field> Headers;
  std::string Body;
  std::shared_ptr<BodyStream> Stream;  // sent instead of Body when set
  UpgradeFn Upgrade;  // set by a handler that takes the connection over

  // Set replaces every header called name; Add appends another.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  const std::string* Get(std::string_view name) const;
};

using Handler = std::function<boost::asio::awaitable<void>(const Request&, Response&)>;

// writeJSON answers status with v as compact JSON and one line break, typed
// application/json and never cached.
void writeJSON(Response& w, int status, const nlohmann::ordered_json& v);
// writeErr answers status with {"error": code, "detail": detail}; detail is
// left out when empty.
void writeErr(Response& w, int status, std::string_view code, std::string_view detail = {});
// writePlain answers status with text and one line break as UTF-8 plain
// text that browsers must not sniff.
void writePlain(Response& w, int status, std::string_view text);

// Decoder reads one JSON value into the handler's target.
using Decoder = std::function<std::optional<common::JSONError>(const nlohmann::ordered_json&)>;
// readJSON decodes the first JSON value of the body (anything after it is
// ignored). On failure (empty, malformed or over-limit body, a decoder
// error) it answers 400 "invalid_json" with the message and returns false:
// the handler stops.
bool readJSON(Response& w, const Request& r, const Decoder& decode);

// firstJSONValue is the prefix of text that holds its first JSON value, by
// bracket and string structure only; the parser judges the rest.
std::string_view firstJSONValue(std::string_view text);

// notImplemented answers 501 {"error":"not_implemented"}.
boost::asio::awaitable<void> notImplemented(const Request& r, Response& w);

// tuple is the completion token of the package's awaited operations: the
// error comes back beside the results instead of as an exception.
inline constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// runOn runs fn on ex and resumes the caller on its own executor with
// fn's result. fn stays in this coroutine's frame, which outlasts the work:
// gcc 12 destroys a lambda that owns its captures twice when it is made
// inside the co_await expression (scripts/coroutine_check.pl rejects it).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> runOn(boost::asio::any_io_executor ex, F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      ex, [&fn]() -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

// runBlocking runs fn on the blocking pool (see runOn).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> runBlocking(const Request& r, F fn) {
  return runOn(r.Blocking, std::move(fn));
}

// runFileWork runs fn on the file pool (see runOn).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> runFileWork(const Request& r, F fn) {
  return runOn(r.Files, std::move(fn));
}

}  // namespace api
