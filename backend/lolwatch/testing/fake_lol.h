// FakeLoL stands in for the League of Legends client's live client data:
// HTTPS on 127.0.0.1 with a throw-away certificate, scripted replies per
// path, and switches for the ways a client misbehaves. It counts the
// connections it accepted and the requests it read. Test support only.
//
//   platform::testing::PKI pki;                   // made by the openssl command
//   lolwatch::testing::FakeLoL lol(pki, 0);       // 0: any free port; 2999 by default
//   lol.Set("/gamestats", {200, R"({"gameMode":"CLASSIC","mapName":"Map11"})"});
//   lolwatch::Poller p = lolwatch::New();
//   p.BaseURL = lol.BaseURL();
#pragma once

#include "platform/testing/tls.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lolwatch::testing {

// Reply is the answer to one path; paths without one get 404.
struct Reply {
  int status = 200;
  std::string body;
};

class FakeLoL {
 public:
  explicit FakeLoL(const platform::testing::PKI& pki, unsigned short port = 2999);
  ~FakeLoL();
  FakeLoL(const FakeLoL&) = delete;
  FakeLoL& operator=(const FakeLoL&) = delete;

  // Listening: the port could be taken.
  bool Listening() const;
  unsigned short Port() const { return port_; }
  // BaseURL is the address the poller uses: https://127.0.0.1:<port>/liveclientdata.
  std::string BaseURL() const;

  // Set answers path ("/gamestats", ...) with r from now on; Clear drops
  // every reply (the game client runs, no match).
  void Set(const std::string& path, Reply r);
  void Clear();
  // Stall: after the TLS handshake the server reads the request and says
  // nothing more until the switch is off or the server goes.
  void Stall(bool on);
  // Oversize: every 200 reply's body is padded with blanks to 5 MiB.
  void Oversize(bool on);
  // Close stops listening and drops every connection (the client is
  // gone); Open listens again on the same port.
  void Close();
  bool Open();

  int Connections() const { return connections_; }
  int Requests() const { return requests_; }
  // Serving counts the connections the server still works on: a request
  // the client sent just before it went is counted once this is 0.
  int Serving() const { return serving_; }
  // Held counts the requests the stall holds now.
  int Held() const { return held_; }
  // Paths lists the requested paths in order.
  std::vector<std::string> Paths() const;

 private:
  struct impl;
  friend struct impl;
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;  // guarded by mu_, as is paths_
  std::vector<std::string> paths_;
  std::atomic<bool> stall_{false}, oversize_{false};
  std::atomic<int> connections_{0}, requests_{0}, serving_{0}, held_{0};
  unsigned short port_ = 0;
  std::unique_ptr<impl> impl_;  // last: its thread uses the members above
};

}  // namespace lolwatch::testing
