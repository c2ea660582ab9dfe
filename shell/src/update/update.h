// Package update is the desktop shell's self-update: the release manifest
// on the publisher's update server, the version rules, the HTTPS download
// of the package, its minisign signature and the start of the installer.
//
//   update::Updater u({.endpoint = update::DefaultEndpoint, .publicKey = update::DefaultPublicKey,
//                      .currentVersion = "0.3.1", .shellDir = update::ShellDir(), .progress = emit});
//   std::string err;
//   auto info = u.Check(err);        // UpdateInfo, null, or nullopt with err
//   std::string why = u.Install();   // returns only when installing failed
//
// Manifest: a JSON object with "version" (SemVer 2.0, one leading "v"
// allowed), "notes", "pub_date", "minVersion" and "platforms"
// {"linux-x86_64": {"url", "signature"}}. A release is newer by SemVer
// precedence (a pre-release sorts below its release, build metadata is
// ignored). "required" uses the looser CompareVersions instead.
//
// Signatures: the public key and a release's "signature" are the base64
// text of minisign's public-key file and signature file. Both algorithms
// are checked: "ED" (the package's BLAKE2b-512 hash, computed while it
// downloads) and the legacy "Ed" (the whole package, mapped from its
// file), and with either the key id and the global signature over the
// signature and its trusted comment.
//
// Install: the package is an executable installer. It is started detached
// (a session of its own, stdio on /dev/null, no inherited descriptors)
// with the shell's folder as its one argument; it replaces the files there
// and starts the shell again. Right before it starts, the shell stops its
// backend (Config::beforeInstaller), so that a new copy started at once
// finds the backend's ports free; an installer that cannot start gives the
// backend back (Config::installerFailed). Once the installer runs, the
// shell ends at once with _exit(0): no loop end, no destructors.
//
// Transfers block the calling thread: callers run them on a thread of
// their own (StartTransfer), never on a shared pool.
#pragma once

#include "common/lock.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// The publisher's values, from the build (empty when the build sets none).
extern const std::string_view DefaultEndpoint;
extern const std::string_view DefaultPublicKey;

// Platform is this build's key under "platforms".
inline constexpr std::string_view Platform = "linux-x86_64";

// --- Versions -------------------------------------------------------------

// CompareVersions reads "major.minor.patch" loosely: blanks around it and
// any number of leading lower-case "v" are dropped, the text is cut at the
// first "-" or "+", and the first three dot-separated pieces must be
// decimal numbers that fit in 64 bits (more pieces are ignored).
std::optional<std::array<std::uint64_t, 3>> CompareVersions(std::string_view text);

// SemVer is a SemVer 2.0 version; build metadata is dropped.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};

// ParseSemVer reads a strict SemVer 2.0 text with at most one leading
// lower-case "v".
std::optional<SemVer> ParseSemVer(std::string_view text);

// Precedence compares by SemVer precedence: <0, 0 or >0.
int Precedence(const SemVer& a, const SemVer& b);

// Required is "required" of UpdateInfo: the manifest's "minVersion" is a
// string, it and the running version read with CompareVersions, and the
// running version is lower.
bool Required(const nlohmann::ordered_json& manifest, std::string_view running);

// IsRFC3339 says whether text is an RFC 3339 date and time with offset.
bool IsRFC3339(std::string_view text);

// ContentLength is the total of a response from its Content-Length
// header values: the number when every value is the same plain decimal
// number, else nullopt (unknown).
std::optional<std::uint64_t> ContentLength(const std::vector<std::string>& values);

// --- Manifest -------------------------------------------------------------

inline constexpr std::size_t MaxManifestBytes = 1 << 20;

// Release is what a manifest offers for this platform.
struct Release {
  std::string version;  // as the manifest writes it
  SemVer semver;
  std::string url, signature;
  nlohmann::ordered_json manifest;
};

// ParseManifest reads a manifest; errors about its shape contain "valid
// release JSON", a manifest without this platform's entry gives its own.
std::optional<Release> ParseManifest(std::string_view text, std::string& err);

// UpdateInfo is the answer of a check that found r: "version",
// "currentVersion", "notes", "date", "required", in this order.
nlohmann::ordered_json UpdateInfo(const Release& r, std::string_view running);

// --- Signatures -----------------------------------------------------------

struct PublicKey {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 64> sig{};
  std::string trustedComment;
  std::array<std::uint8_t, 64> globalSig{};
};

// ParsePublicKey and ParseSignature read the base64 text of a minisign
// file (the key's and a release's form).
std::optional<PublicKey> ParsePublicKey(std::string_view base64, std::string& err);
std::optional<Signature> ParseSignature(std::string_view base64, std::string& err);

// Prehash is the BLAKE2b-512 hash of "ED", fed piece by piece.
class Prehash {
 public:
  Prehash();
  void Add(std::span<const std::uint8_t> piece);
  std::array<std::uint8_t, 64> Final();

 private:
  crypto_generichash_state state_;
};

// Verify checks a package against sig and key: hash is the package's
// Prehash for "ED", whole the package itself for "Ed" (the other may be
// empty). Nothing, or the error text.
std::optional<std::string> Verify(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& hash,
                                  std::span<const std::uint8_t> whole);

// --- Transfers ------------------------------------------------------------

// Limits bound one HTTPS transfer.
struct Limits {
  std::chrono::seconds connect{15};
  std::chrono::seconds total{0};  // 0: none (a download may take long)
  std::chrono::seconds stall{30};  // less than a byte a second this long ends it
  std::uint64_t maxBytes = 0;      // 0: none
  long maxRedirects = 5;
};

// Head is a response's status line and length.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> total;
};

// StatusText is "404 Not Found": the number and its standard reason.
std::string StatusText(long status);

// Get fetches url over HTTPS (redirects too): certificates checked against
// the system store, or SSL_CERT_FILE when set; proxies from https_proxy and
// no_proxy. head is called once before the first piece (or at the end when
// there is none) and may refuse the response with an error text; piece
// gets the body piece by piece and may end the transfer with one. Nothing,
// or the error text.
std::optional<std::string> Get(const std::string& url, const std::string& accept, const Limits& lim,
                               const std::function<std::optional<std::string>(const Head&)>& head,
                               const std::function<std::optional<std::string>(std::span<const std::uint8_t>)>& piece);

// StartTransfer runs fn on a thread of its own, detached; false (and fn
// not run) while MaxTransfers others still run.
inline constexpr int MaxTransfers = 4;
bool StartTransfer(std::function<void()> fn);

// --- The updater ----------------------------------------------------------

// ShellDir is the folder of the running program.
std::filesystem::path ShellDir();

inline constexpr std::uint64_t MaxPackageBytes = 2ull << 30;

struct Config {
  std::string endpoint;
  std::string publicKey;  // base64 of the minisign public-key file
  std::string currentVersion;
  std::filesystem::path shellDir;  // the installer's argument
  // progress gets [bytes so far, total] after every piece of a download.
  std::function<void(std::uint64_t soFar, std::optional<std::uint64_t> total)> progress;
  // beforeInstaller runs once the package is downloaded and checked, right
  // before the installer starts; installerFailed runs when it then could
  // not start.
  std::function<void()> beforeInstaller;
  std::function<void()> installerFailed;
  // started runs once the installer runs; the default ends the process.
  std::function<void()> started;
  Limits manifestLimits{.total = std::chrono::seconds(30)};
  Limits packageLimits{.maxBytes = MaxPackageBytes};
};

class Updater {
 public:
  explicit Updater(Config c);

  // Check fetches the manifest: UpdateInfo when it offers a newer release
  // (which becomes the pending update), null when not (nothing pending);
  // nullopt with err on failure (the pending update stays as it was).
  std::optional<nlohmann::ordered_json> Check(std::string& err);

  // Install downloads, checks and starts the pending update; it returns
  // only on failure, with the error text ("no update pending" when there is
  // none). A failed update is pending again unless a newer one is.
  std::string Install();

  // PendingVersion is the pending update's version ("" when none).
  std::string PendingVersion() const;

 private:
  std::optional<std::string> install(const Release& r);  // nullopt: the installer runs
  void putBack(Release r);

  const Config c_;
  mutable common::OrderedMutex mu_{common::LockLevel::Innermost};
  std::optional<Release> pending_;  // guarded by mu_
};

// Launch starts the installer program with dir as its argument, detached;
// nothing, or the error text.
std::optional<std::string> Launch(const std::filesystem::path& program, const std::filesystem::path& dir);

}  // namespace update
