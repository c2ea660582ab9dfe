// Package testing is test support for everything that fetches over HTTPS
// from a server of ours: a throw-away PKI made with the openssl command and
// an HTTPS server on 127.0.0.1 that answers every request with the reply of
// the moment. Nothing here is part of the program.
//
//   class Fetch : public platform::testing::HTTPSTest {};  // the process trusts the test CA
//   TEST_F(Fetch, List) {
//     srv_->Set({200, R"({"ingests":[]})"});
//     fetch("127.0.0.1", srv_->Port());
//     EXPECT_EQ(srv_->Requests(), 1);
//   }
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace platform::testing {

// PKI makes a test CA with a server certificate (EC P-256) for the address
// 127.0.0.1, and a second CA that trusts nothing of ours, in a temporary
// folder removed with it. ok says whether the openssl command made them.
struct PKI {
  std::filesystem::path dir, ca, otherCA, cert, key;
  bool ok = false;

  PKI();
  ~PKI();
  PKI(const PKI&) = delete;
  PKI& operator=(const PKI&) = delete;
};

// Reply is what the server answers: the status and body (JSON when the
// status is 200, else HTML), after delay; a silent server reads the
// request and never answers.
struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool silent = false;
};

// HTTPSServer serves TLS on 127.0.0.1 with the PKI's server certificate,
// on a thread of its own, and counts the requests it read. Its destructor
// drops every connection.
class HTTPSServer {
 public:
  explicit HTTPSServer(const PKI& pki);
  ~HTTPSServer();
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  std::string Port() const;
  void Set(Reply r);
  int Requests() const { return requests_; }

 private:
  struct impl;
  friend struct impl;
  std::mutex mu_;
  Reply reply_;  // guarded by mu_
  std::atomic<int> requests_{0};
  std::unique_ptr<impl> impl_;  // last: its thread uses the members above
};

// HTTPSTest gives each test a fresh HTTPSServer (srv_) with the suite's
// PKI (pki_, made once per suite), and makes the process trust the test CA
// (SSL_CERT_FILE) while the suite runs.
class HTTPSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static PKI* pki_;
  std::unique_ptr<HTTPSServer> srv_;
};

}  // namespace platform::testing
