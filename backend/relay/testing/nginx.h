// Test support: nginx with the RTMP module as a real destination, and TLS
// in front of it through the stream module, started from a temporary
// configuration on free loopback ports and stopped at the end. A test CA
// and certificates are made with the openssl CLI; SSL_CERT_FILE makes our
// TLS client trust that CA. Header-only; used by the dialer's and the
// publisher's tests.
//
//   relay::testing::Nginx ng;
//   ASSERT_TRUE(ng.Start()) << ng.Log();
//   ... dial "rtmp://127.0.0.1:" + std::to_string(ng.RTMPPort) + "/live/k1"
//   ng.Stop();
//   auto rec = ng.Recording("k1");   // record all: <dir>/rec/k1.flv
#pragma once

#include "common/testing/slowdown.h"
#include "relay/dialer.h"
#include "rtmp/testing/flv.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace relay::testing {

namespace fs = std::filesystem;

// Debian's place for dynamic nginx modules.
inline const char* kNginxModules = "/usr/lib/nginx/modules";

// IoRunner runs coroutines on a strand of its own io_context, driven by
// the test's thread until they finish.
class IoRunner {
 public:
  // Dial runs DialRTMPWithin.
  DialResult Dial(Context ctx, const std::string& url, DialLimits lim = {}) {
    std::optional<DialResult> res;
    boost::asio::co_spawn(
        Strand, [&]() -> boost::asio::awaitable<void> { res = co_await DialRTMPWithin(ctx, url, lim); },
        boost::asio::detached);
    RunUntil([&] { return res.has_value(); }, std::chrono::seconds(20));
    if (!res) {
      ADD_FAILURE() << "dial did not return";
      return {};
    }
    return std::move(*res);
  }
  // Do runs f, a coroutine giving an error code, and returns its result.
  template <typename F>
  boost::system::error_code Do(F f, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    bool finished = false;
    boost::system::error_code ec;
    boost::asio::co_spawn(
        Strand,
        [&]() -> boost::asio::awaitable<void> {
          ec = co_await f();
          finished = true;
        },
        boost::asio::detached);
    RunUntil([&] { return finished; }, wait);
    EXPECT_TRUE(finished);
    return ec;
  }
  template <typename F>
  void RunUntil(F done, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + common::testing::Scaled(wait);
    while (!done() && std::chrono::steady_clock::now() < end) Ioc.run_one_for(std::chrono::milliseconds(20));
  }

  boost::asio::io_context Ioc;
  boost::asio::strand<boost::asio::io_context::executor_type> Strand = boost::asio::make_strand(Ioc);
};

// FreePort gives a loopback port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Certs is a test CA with certificates made by the openssl CLI:
// "server" for DNS localhost and IP 127.0.0.1, "other" for DNS
// other.example, both signed by the CA; "stranger" for localhost signed by
// a CA nobody trusts. Each has <name>.pem and <name>.key in Dir.
struct Certs {
  fs::path Dir;
  bool Ok = false;

  fs::path CA() const { return Dir / "ca.pem"; }

  bool Make() {
    Dir = rtmp::testing::TempDir();
    if (Dir.empty()) return false;
    // openssl talks on standard error; only its exit status matters here.
    auto ec = [&](std::vector<std::string> a) {
      std::string cmd;
      for (const auto& s : a) cmd += "'" + s + "' ";
      return rtmp::testing::Run({"sh", "-c", cmd + "2>/dev/null"}, std::chrono::seconds(30)).Status == 0;
    };
    auto key = "ec";
    auto curve = "ec_paramgen_curve:prime256v1";
    auto ca = [&](const std::string& name) {
      return ec({"openssl", "req", "-x509", "-newkey", key, "-pkeyopt", curve, "-nodes", "-days", "2", "-subj",
                 "/CN=zd test " + name, "-keyout", (Dir / (name + ".key")).string(), "-out",
                 (Dir / (name + ".pem")).string()});
    };
    auto leaf = [&](const std::string& name, const std::string& signer, const std::string& san) {
      std::string k = (Dir / (name + ".key")).string(), csr = (Dir / (name + ".csr")).string();
      std::ofstream(Dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
      return ec({"openssl", "req", "-new", "-newkey", key, "-pkeyopt", curve, "-nodes", "-subj", "/CN=" + name,
                 "-keyout", k, "-out", csr}) &&
             ec({"openssl", "x509", "-req", "-in", csr, "-CA", (Dir / (signer + ".pem")).string(), "-CAkey",
                 (Dir / (signer + ".key")).string(), "-CAcreateserial", "-days", "2", "-extfile",
                 (Dir / (name + ".ext")).string(), "-out", (Dir / (name + ".pem")).string()});
    };
    Ok = ca("ca") && ca("otherca") && leaf("server", "ca", "DNS:localhost,IP:127.0.0.1") &&
         leaf("other", "ca", "DNS:other.example") && leaf("stranger", "otherca", "DNS:localhost,IP:127.0.0.1");
    return Ok;
  }
};

struct NginxOptions {
  std::string Ping = "ping 1s; ping_timeout 1s;";
  bool TLS = false;  // needs Certs
};

// Nginx runs one nginx in the foreground (no master process). Ports:
// RTMPPort (chunk_size 128, application live, live on, record all), and
// with TLS: TLSPort (server certificate), OtherNamePort, StrangerPort and
// TLS11Port (TLS 1.1 only), all proxying to RTMPPort.
class Nginx {
 public:
  int RTMPPort = 0, TLSPort = 0, OtherNamePort = 0, StrangerPort = 0, TLS11Port = 0;
  fs::path Dir;

  bool Start(const NginxOptions& opt = {}, const Certs* certs = nullptr) {
    Dir = rtmp::testing::TempDir();
    if (Dir.empty()) return false;
    fs::create_directories(Dir / "rec");
    RTMPPort = FreePort();
    std::ostringstream c;
    c << "load_module " << kNginxModules << "/ngx_rtmp_module.so;\n";
    if (opt.TLS) c << "load_module " << kNginxModules << "/ngx_stream_module.so;\n";
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << (Dir / "nginx.pid").string() << ";\n"
      << "error_log " << (Dir / "error.log").string() << " info;\n"
      << "events { worker_connections 64; }\n"
      << "rtmp {\n  server {\n    listen 127.0.0.1:" << RTMPPort << ";\n    chunk_size 128;\n    " << opt.Ping
      << "\n    application live {\n      live on;\n      record all;\n      record_path " << (Dir / "rec").string()
      << ";\n    }\n  }\n}\n";
    if (opt.TLS && certs) {
      TLSPort = FreePort();
      OtherNamePort = FreePort();
      StrangerPort = FreePort();
      TLS11Port = FreePort();
      c << "stream {\n";
      auto server = [&](int port, const std::string& cert, const std::string& extra) {
        c << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    ssl_certificate "
          << (certs->Dir / (cert + ".pem")).string() << ";\n    ssl_certificate_key "
          << (certs->Dir / (cert + ".key")).string() << ";\n    " << extra << "\n    proxy_pass 127.0.0.1:" << RTMPPort
          << ";\n  }\n";
      };
      server(TLSPort, "server", "");
      server(OtherNamePort, "other", "");
      server(StrangerPort, "stranger", "");
      server(TLS11Port, "server", "ssl_protocols TLSv1.1; ssl_ciphers DEFAULT@SECLEVEL=0;");
      c << "}\n";
    }
    std::ofstream(Dir / "nginx.conf") << c.str();
    std::vector<std::string> args = {
        "nginx", "-p", Dir.string(), "-c", (Dir / "nginx.conf").string(), "-e", (Dir / "error.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (auto end = std::chrono::steady_clock::now() + common::testing::Scaled(std::chrono::seconds(20));
         std::chrono::steady_clock::now() < end;) {
      if (CanConnect(RTMPPort) && (!opt.TLS || CanConnect(TLS11Port))) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Stop ends nginx gracefully (recordings are closed), killing it after 5 s
  // (scaled for the machine).
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    int status;
    for (auto end = std::chrono::steady_clock::now() + common::testing::Scaled(std::chrono::seconds(5));
         std::chrono::steady_clock::now() < end;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~Nginx() {
    Stop();
    std::error_code ignored;
    if (!Dir.empty() && !std::getenv("ZD_KEEP_TEST_FILES")) fs::remove_all(Dir, ignored);
  }

  std::string Log() const { return ReadText(Dir / "error.log"); }
  // WaitLog waits up to `wait` for the error log to contain text, after
  // the first line containing `after` when that is given.
  bool WaitLog(const std::string& text, const std::string& after = "",
               std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + common::testing::Scaled(wait);
    do {
      std::string log = Log();
      auto from = after.empty() ? 0 : log.find(after);
      if (from != std::string::npos && log.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  fs::path Recording(const std::string& name) const { return Dir / "rec" / (name + ".flv"); }

 private:
  pid_t pid_ = -1;
};

// DTSByStream asks ffprobe for the DTS of every packet, in ms, per stream
// index; empty when ffprobe fails.
inline std::vector<std::vector<long long>> DTSByStream(const fs::path& file) {
  auto r = rtmp::testing::Run(
      {"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts", "-of", "csv=p=0", file.string()});
  std::vector<std::vector<long long>> out;
  if (r.Status != 0) return out;
  std::istringstream in(r.Out);
  std::string line;
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    if (comma == std::string::npos || line.substr(comma + 1) == "N/A") continue;
    std::size_t idx = std::stoul(line.substr(0, comma));
    if (out.size() <= idx) out.resize(idx + 1);
    out[idx].push_back(std::stoll(line.substr(comma + 1)));
  }
  return out;
}

// DecodeErrors runs `ffmpeg -v error -xerror -i file -f null -` and gives
// what it printed, or a note when it failed without a word.
inline std::string DecodeErrors(const fs::path& file) {
  std::string err = (file.parent_path() / "decode.err").string();
  auto r = rtmp::testing::Run(
      {"sh", "-c", "ffmpeg -nostdin -v error -xerror -i '" + file.string() + "' -f null - 2>'" + err + "'"});
  std::string text = ReadText(err);
  if (r.Status != 0 && text.empty()) text = "ffmpeg exit " + std::to_string(r.Status);
  return text;
}

}  // namespace relay::testing
