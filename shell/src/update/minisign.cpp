// minisign public keys and signatures, checked with libsodium.
#include "update/update.h"

#include <cstring>
#include <stdexcept>

namespace update {
namespace {

// Both files are a few hundred bytes; a longer text is no minisign file.
constexpr std::size_t MaxFileText = 64 << 10;

void ready() {
  static const int ok = sodium_init();
  if (ok < 0) throw std::runtime_error("libsodium did not start");
}

std::optional<std::string> unbase64(std::string_view b64, std::string_view ignore) {
  if (b64.empty() || b64.size() > MaxFileText) return std::nullopt;
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  const std::string ign(ignore);
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(),
                        ign.c_str(), &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// lines splits a file's text at line feeds (a carriage return before one
// is dropped); a final line feed ends the last line.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto at = s.find('\n');
    auto line = s.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

template <std::size_t N>
void take(std::array<std::uint8_t, N>& to, std::string_view& from) {
  std::memcpy(to.data(), from.data(), N);
  from.remove_prefix(N);
}

constexpr std::string_view untrusted = "untrusted comment: ", trusted = "trusted comment: ";

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view base64, std::string& err) {
  ready();
  const auto file = unbase64(base64, "");
  const auto l = file ? lines(*file) : std::vector<std::string_view>{};
  const auto bin = l.size() == 2 && l[0].starts_with(untrusted) ? unbase64(l[1], "") : std::nullopt;
  if (!bin || bin->size() != 2 + 8 + 32 || !bin->starts_with("Ed")) {
    err = "the update public key is not a minisign public key";
    return std::nullopt;
  }
  PublicKey k;
  std::string_view rest = std::string_view(*bin).substr(2);
  take(k.keyId, rest);
  take(k.key, rest);
  return k;
}

std::optional<Signature> ParseSignature(std::string_view base64, std::string& err) {
  ready();
  err = "the update signature is not a minisign signature";
  const auto file = unbase64(base64, "");
  if (!file) return std::nullopt;
  const auto l = lines(*file);
  if (l.size() != 4 || !l[0].starts_with(untrusted) || !l[2].starts_with(trusted)) return std::nullopt;
  const auto bin = unbase64(l[1], ""), global = unbase64(l[3], "");
  if (!bin || bin->size() != 2 + 8 + 64 || !global || global->size() != 64) return std::nullopt;
  Signature s;
  if (bin->starts_with("ED"))
    s.prehashed = true;
  else if (bin->starts_with("Ed"))
    s.prehashed = false;
  else
    return std::nullopt;
  std::string_view rest = std::string_view(*bin).substr(2);
  take(s.keyId, rest);
  take(s.sig, rest);
  rest = *global;
  take(s.globalSig, rest);
  s.trustedComment = l[2].substr(trusted.size());
  err.clear();
  return s;
}

Prehash::Prehash() {
  ready();
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehash::Add(std::span<const std::uint8_t> piece) { crypto_generichash_update(&state_, piece.data(), piece.size()); }

std::array<std::uint8_t, 64> Prehash::Final() {
  std::array<std::uint8_t, 64> h{};
  crypto_generichash_final(&state_, h.data(), h.size());
  return h;
}

std::optional<std::string> Verify(const PublicKey& key, const Signature& sig, const std::array<std::uint8_t, 64>& hash,
                                  std::span<const std::uint8_t> whole) {
  ready();
  if (key.keyId != sig.keyId) return "the package is signed with another key";
  const int ok = sig.prehashed
                     ? crypto_sign_verify_detached(sig.sig.data(), hash.data(), hash.size(), key.key.data())
                     : crypto_sign_verify_detached(sig.sig.data(), whole.data(), whole.size(), key.key.data());
  if (ok != 0) return "the package does not match its signature";
  std::string signedText(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  signedText += sig.trustedComment;
  if (crypto_sign_verify_detached(sig.globalSig.data(), reinterpret_cast<const unsigned char*>(signedText.data()),
                                  signedText.size(), key.key.data()) != 0)
    return "the trusted comment does not match its signature";
  return std::nullopt;
}

}  // namespace update
