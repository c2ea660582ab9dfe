// Package testing is test support for the updater: release keys and
// signatures made by the real minisign program, and an HTTPS update server
// on 127.0.0.1 with a table of answers by path. Nothing here is part of
// the program.
//
//   update::testing::Keys keys;                    // minisign -G -W
//   update::testing::UpdateServer srv;             // trusts its CA via SSL_CERT_FILE
//   srv.Set("/pkg", {200, "…"});
//   std::string sig = keys.Sign("…", false, "trusted");  // base64 of the .minisig
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace update::testing {

// Base64 is the standard base64 of bytes.
std::string Base64(std::string_view bytes);

// AlterLine changes line n (from 0) of a base64 signature file with fn.
std::string AlterLine(const std::string& sigBase64, std::size_t n, const std::function<void(std::string&)>& fn);

// Keys is a minisign key pair without password, made by `minisign -G -W`
// in a temporary folder removed with it.
class Keys {
 public:
  Keys();
  ~Keys();
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  bool Ok() const { return ok_; }
  // PublicKey is the base64 of the public-key file.
  std::string PublicKey() const;
  // Sign signs content with `minisign -S` (legacy: `-l`, the "Ed" form)
  // and gives the base64 of the signature file ("" when minisign failed).
  std::string Sign(std::string_view content, bool legacy = false, const std::string& comment = "zd test") const;
  // SignFile signs a file in place, the same way.
  std::string SignFile(const std::filesystem::path& file, bool legacy = false, const std::string& comment = "zd test") const;

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// Answer is what the server sends for a path: the status, then body
// repeated times, with its Content-Length or chunked; extra header lines
// ("Name: value") go before it.
struct Answer {
  Answer() = default;
  Answer(int status, std::string body, std::uint64_t repeat = 1, bool chunked = false, std::vector<std::string> headers = {})
      : status(status), body(std::move(body)), repeat(repeat), chunked(chunked), headers(std::move(headers)) {}

  int status = 200;
  std::string body;
  std::uint64_t repeat = 1;
  bool chunked = false;
  std::vector<std::string> headers;
};

// UpdateServer serves HTTPS on 127.0.0.1 with a test CA that the process
// trusts (SSL_CERT_FILE) while it lives; paths without an answer get 404.
class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  bool Ok() const;
  std::string URL(const std::string& path) const;  // https://127.0.0.1:<port><path>
  void Set(const std::string& path, Answer a);
  // Requests are the request lines' paths and Accept headers, in order.
  std::vector<std::pair<std::string, std::string>> Requests() const;

  struct impl;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;                    // guarded by mu_
  std::vector<std::pair<std::string, std::string>> log_;     // guarded by mu_
  std::unique_ptr<impl> impl_;
};

}  // namespace update::testing
