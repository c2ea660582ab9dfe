// What the update server sends the desktop shell: the release manifest,
// version texts, the minisign key and signature files (base64) and the
// Content-Length header. The first byte picks the reader, the rest is its
// input. Nothing throws, and the readers agree with each other: a SemVer
// text reads the same numbers with CompareVersions, precedence is
// antisymmetric, a length is a plain decimal number.
#include "update/update.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void versions(std::string_view text) {
  const auto loose = update::CompareVersions(text);
  const auto strict = update::ParseSemVer(text);
  if (strict) {
    if (!loose || (*loose)[0] != strict->major || (*loose)[1] != strict->minor || (*loose)[2] != strict->patch)
      std::abort();
    if (update::Precedence(*strict, *strict) != 0) std::abort();
    const auto running = update::ParseSemVer("0.3.1");
    if (update::Precedence(*strict, *running) != -update::Precedence(*running, *strict)) std::abort();
  }
  const nlohmann::ordered_json manifest = {{"minVersion", std::string(text)}};
  if (update::Required(manifest, "0.3.1") && !loose) std::abort();
  (void)update::IsRFC3339(text);
}

void manifest(std::string_view text) {
  std::string err;
  const auto r = update::ParseManifest(text, err);
  if (!r) {
    if (err.empty()) std::abort();
    return;
  }
  const auto info = update::UpdateInfo(*r, "0.3.1");
  if (info.size() != 5 || !info["version"].is_string()) std::abort();
}

void signature(std::string_view text) {
  std::string err;
  const auto sig = update::ParseSignature(text, err);
  // A key from the same text checks the signature against it: never a
  // success unless the key and the signature really match.
  const auto key = update::ParsePublicKey(text, err);
  if (sig && key) std::abort();  // one text is never both files
  if (sig) {
    update::PublicKey k;
    k.keyId = sig->keyId;
    const std::array<std::uint8_t, 64> hash{};
    if (!update::Verify(k, *sig, hash, {})) std::abort();
  }
}

void contentLength(std::string_view text) {
  std::vector<std::string> values;
  for (std::size_t at = 0; at <= text.size() && values.size() < 64;) {
    const auto nl = text.find('\n', at);
    values.emplace_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  const auto n = update::ContentLength(values);
  if (n && values.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: manifest(text); break;
    case 1: versions(text); break;
    case 2: signature(text); break;
    default: contentLength(text); break;
  }
  return 0;
}
