#include "core/testing/harness.h"
#include "relay/testing/nginx.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <tuple>

namespace core::testing {

namespace {

constexpr const char* kApps[] = {"ref", "dest"};

// unescape undoes the URL escaping of the notice's query arguments.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    unsigned v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string config(const fs::path& dir, int rtmpPort, int httpPort) {
  std::ostringstream c;
  std::string notify = "http://127.0.0.1:" + std::to_string(httpPort) + "/notice";
  c << "load_module " << relay::testing::kNginxModules << "/ngx_rtmp_module.so;\n"
    << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << (dir / "nginx.pid").string() << ";\n"
    << "error_log " << (dir / "error.log").string() << " info;\n"
    << "events { worker_connections 256; }\n"
    // GET puts the call, app and name into the query, where the access log
    // can print them.
    << "rtmp {\n  server {\n    listen 127.0.0.1:" << rtmpPort << ";\n    notify_method get;\n";
  for (const char* app : kApps) {
    c << "    application " << app << " {\n      live on;\n      wait_key on;\n      record all;\n"
      << "      record_unique on;\n      record_path " << (dir / "rec" / app).string() << ";\n"
      << "      on_publish " << notify << ";\n      on_publish_done " << notify << ";\n    }\n";
  }
  c << "  }\n}\n"
    << "http {\n  access_log off;\n";
  // Debian's built-in temporary folders are not writable by every user.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c << "  " << t << "_temp_path " << (dir / "tmp" / t).string() << ";\n";
  }
  c << "  log_format notices '$msec $arg_call $arg_app $arg_name';\n"
    << "  server {\n    listen 127.0.0.1:" << httpPort << ";\n"
    << "    location /notice {\n      access_log " << (dir / "notices.log").string() << " notices;\n"
    << "      return 200;\n    }\n  }\n}\n";
  return c.str();
}

}  // namespace

std::vector<Notice> ParseNotices(const std::string& log) {
  std::vector<Notice> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string time, kind, app, name, extra;
    if (!(f >> time >> kind >> app >> name) || (f >> extra)) continue;
    Notice n;
    auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), n.Time);
    if (ec != std::errc() || end != time.data() + time.size()) continue;
    n.Kind = unescape(kind);
    n.App = unescape(app);
    n.Name = unescape(name);
    out.push_back(std::move(n));
  }
  return out;
}

Nginx::Nginx() = default;

Nginx::~Nginx() { Stop(); }

bool Nginx::Start() {
  const fs::path& dir = dir_.path();
  for (const char* app : kApps) fs::create_directories(dir / "rec" / app);
  fs::create_directories(dir / "tmp");
  rtmpPort_ = relay::testing::FreePort();
  httpPort_ = relay::testing::FreePort();
  std::ofstream(dir / "nginx.conf") << config(dir, rtmpPort_, httpPort_);
  proc_ =
      std::make_unique<Child>(std::vector<std::string>{"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(),
                                                       "-e", (dir / "error.log").string()},
                              dir / "error.log");
  for (auto end = Clock::now() + common::testing::Scaled(std::chrono::seconds(20)); proc_->Running() && Clock::now() < end;) {
    if (relay::testing::CanConnect(rtmpPort_) && relay::testing::CanConnect(httpPort_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

void Nginx::Stop() {
  if (proc_) proc_->Stop(SIGQUIT, std::chrono::seconds(5));
}

std::string Nginx::Server(const std::string& app) const {
  return "rtmp://127.0.0.1:" + std::to_string(rtmpPort_) + "/" + app;
}

std::vector<Notice> Nginx::Notices() const { return ParseNotices(relay::testing::ReadText(Dir() / "notices.log")); }

bool Nginx::WaitForNotice(const std::string& kind, const std::string& app, const std::string& name,
                          std::chrono::milliseconds timeout, std::size_t count) const {
  auto end = Clock::now() + common::testing::Scaled(timeout);
  for (;;) {
    auto all = Notices();
    auto n = std::count_if(all.begin(), all.end(),
                           [&](const Notice& x) { return x.Kind == kind && x.App == app && x.Name == name; });
    if (static_cast<std::size_t>(n) >= count) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<fs::path> Nginx::Recordings(const std::string& app, const std::string& name) const {
  // record_unique names each file <name>-<unix seconds>.flv.
  std::vector<std::tuple<long long, fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Dir() / "rec" / app, ec)) {
    std::string file = e.path().filename().string();
    std::string_view stamp(file);
    if (!stamp.starts_with(name + "-") || !stamp.ends_with(".flv")) continue;
    stamp = stamp.substr(name.size() + 1, stamp.size() - name.size() - 5);
    long long secs = 0;
    auto [end, err] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), secs);
    if (err != std::errc() || end != stamp.data() + stamp.size()) continue;
    found.emplace_back(secs, e.last_write_time(ec), e.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::get<2>(f));
  return out;
}

std::string Nginx::Log() const { return relay::testing::ReadText(Dir() / "error.log"); }

}  // namespace core::testing
