// HTTPS transfers with libcurl.
#include "update/update.h"

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace update {
namespace {

// transfer is what the callbacks of one Get share.
struct transfer {
  CURL* curl = nullptr;
  const Limits* lim = nullptr;
  const std::function<std::optional<std::string>(const Head&)>* head = nullptr;
  const std::function<std::optional<std::string>(std::span<const std::uint8_t>)>* piece = nullptr;
  std::vector<std::string> lengths;  // Content-Length values of the latest response
  bool headDone = false;
  std::uint64_t got = 0;
  std::optional<std::string> err;  // why a callback ended the transfer

  bool finishHead() {
    if (headDone) return !err;
    headDone = true;
    Head h;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &h.status);
    h.total = ContentLength(lengths);
    err = (*head)(h);
    return !err;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  // Every response of a redirect chain starts with its status line.
  if (line.starts_with("HTTP/")) t.lengths.clear();
  constexpr std::string_view name = "content-length:";
  if (line.size() >= name.size()) {
    bool match = true;
    for (std::size_t i = 0; i < name.size() && match; ++i)
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == name[i];
    if (match) {
      auto value = line.substr(name.size());
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      if (t.lengths.size() < 16) t.lengths.emplace_back(value);
      else t.lengths.emplace_back("many");  // more copies than anyone sends: no total
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const size_t len = size * n;
  if (!t.finishHead()) return CURL_WRITEFUNC_ERROR;
  t.got += len;
  if (t.lim->maxBytes && t.got > t.lim->maxBytes) {
    t.err = "the answer is larger than " + std::to_string(t.lim->maxBytes) + " bytes";
    return CURL_WRITEFUNC_ERROR;
  }
  t.err = (*t.piece)({reinterpret_cast<const std::uint8_t*>(data), len});
  return t.err ? CURL_WRITEFUNC_ERROR : len;
}

void globalInit() {
  static const CURLcode ok = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (ok != CURLE_OK) throw std::runtime_error("libcurl did not start");
}

}  // namespace

std::string StatusText(long status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

std::optional<std::string> Get(const std::string& url, const std::string& accept, const Limits& lim,
                               const std::function<std::optional<std::string>(const Head&)>& head,
                               const std::function<std::optional<std::string>(std::span<const std::uint8_t>)>& piece) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return "could not start an HTTPS transfer";
  transfer t;
  t.curl = curl.get();
  t.lim = &lim;
  t.head = &head;
  t.piece = &piece;
  char errbuf[CURL_ERROR_SIZE] = "";
  const std::string acceptHeader = "Accept: " + accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, acceptHeader.c_str()), curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, lim.maxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system store, unless SSL_CERT_FILE names the CA file to trust.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect.count() * 1000));
  if (lim.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(lim.total.count() * 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lim.stall.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "ZentuDelay updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Proxies come from https_proxy and no_proxy, which libcurl reads itself.
  const CURLcode rc = curl_easy_perform(c);
  if (t.err) return t.err;
  if (rc != CURLE_OK) return std::string(*errbuf ? errbuf : curl_easy_strerror(rc));
  if (!t.finishHead()) return t.err;
  return std::nullopt;
}

bool StartTransfer(std::function<void()> fn) {
  static std::atomic<int> running{0};
  if (running.fetch_add(1) >= MaxTransfers) {
    running--;
    return false;
  }
  std::thread([fn = std::move(fn)] {
    fn();
    running--;
  }).detach();
  return true;
}

}  // namespace update
