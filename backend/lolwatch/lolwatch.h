// Package lolwatch follows League of Legends by polling the game client's
// live client data over HTTPS on the loopback address (port 2999) and turns
// what it finds into the same gsi::Update the CS2 and Dota 2 integration
// produces: "live" while a match runs, "gameover" once the match's end
// event has appeared, "menu" whenever the endpoint does not answer.
//
//   lolwatch::Poller p = lolwatch::New();
//   relay::Context ctx(stop);                      // stop->Fire() ends Run
//   co_await p.Run(ctx, [&](gsi::Update u) -> boost::asio::awaitable<void> {
//     app->HandleGame("lol", u);                   // reported on a change, else every 15 s
//     co_return;
//   });
//
// Every request opens a connection of its own, ends after the client's
// time-out (2 s) or with the context, reads at most MaxBodyBytes of a 200
// reply and drains at most MaxDrainBytes of any other. The game's
// certificate is self-signed and the address is loopback only, so it is not
// checked; nothing secret is sent. The package logs nothing: every failure
// simply counts as no answer.
#pragma once

#include "gsi/gsi.h"
#include "relay/context.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace lolwatch {

// DefaultBaseURL is the game client's endpoint.
inline constexpr std::string_view DefaultBaseURL = "https://127.0.0.1:2999/liveclientdata";
inline constexpr std::size_t MaxBodyBytes = 4u << 20;   // a 200 reply's body
inline constexpr std::size_t MaxDrainBytes = 64u << 10;  // read of any other reply's body

// Client makes one HTTPS GET per call on a connection of its own, without
// checking the server's certificate.
struct Client {
  std::chrono::milliseconds Timeout{2000};  // per request, from connect to the last body byte

  // Get fetches url ("https://host:port/path"; host an IP address) and
  // gives true with the body of a 200 reply. A failed request, another
  // status, a body above MaxBodyBytes, the time-out or the end of the
  // context give false.
  boost::asio::awaitable<bool> Get(relay::Context ctx, std::string url, std::string& body) const;
};

// Report receives an update of Run; Run waits for it before polling on.
using Report = std::function<boost::asio::awaitable<void>(gsi::Update)>;

struct Poller {
  std::string BaseURL;
  lolwatch::Client Client;
  std::chrono::milliseconds Every{3000};    // between polls
  std::chrono::milliseconds Repeat{15000};  // an unchanged update is reported again after this

  // get fetches BaseURL + path into body; false on any failure.
  boost::asio::awaitable<bool> get(relay::Context ctx, std::string_view path, std::string& body) const;
  // Poll makes one round of requests: "/gamestats" ("menu" without an
  // answer, else "live" with map and mode), then "/eventdata" ("gameover"
  // once a "GameEnd" event is listed) and "/activeplayername" (Own and
  // Player when the name is more than white space).
  boost::asio::awaitable<gsi::Update> Poll(relay::Context ctx) const;
  // Run polls every Every until the context ends, reporting the first
  // update, every change of phase or Own, and an unchanged one after
  // Repeat. Nothing is reported once the context has ended.
  boost::asio::awaitable<void> Run(relay::Context ctx, Report report) const;
};

// New is the poller of the game client: DefaultBaseURL, 2 s per request,
// a poll every 3 s.
Poller New();

// The reply decoders; false when the body is not the expected JSON.
// "/gamestats": an object; its mapName and gameMode when they are text.
struct GameStats {
  std::string MapName;
  std::string GameMode;
};
bool DecodeGameStats(std::string_view body, GameStats& out);
// "/eventdata": an object whose Events is a list; gameEnd says whether an
// event's EventName is exactly "GameEnd".
bool DecodeEvents(std::string_view body, bool& gameEnd);
// "/activeplayername": a JSON text.
bool DecodePlayerName(std::string_view body, std::string& out);

}  // namespace lolwatch
