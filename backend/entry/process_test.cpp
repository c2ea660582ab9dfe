// The zentudelay program run as a whole: command line, data folder, port
// override, signals, the parent watch, a taken port, shutdown while a
// request runs, and the built-in web files.
#include "entry/testing/process.h"

#include "api/path.h"
#include "api/testing/server.h"
#include "common/testing/files.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::ReadFile;
using common::testing::WriteFile;
using common::testing::TempDir;
using testing::Env;
using testing::Program;

constexpr auto Ready = 30s;  // start-up on a loaded machine and under sanitizers

// Sandbox is a temporary home, working folder and output files for one run.
struct Sandbox {
  TempDir dir{"zd-proc"};
  fs::path home = dir.path() / "home";
  fs::path cwd = dir.path() / "cwd";
  fs::path out = dir.path() / "stdout.txt";
  fs::path err = dir.path() / "stderr.txt";
  std::uint16_t http = testing::FreePort();
  std::uint16_t rtmp = testing::FreePort();

  Sandbox() {
    fs::create_directories(home);
    fs::create_directories(cwd);
  }
  fs::path dataDir() const { return home / ".config" / "ZentuDelay"; }

  // start runs the program; env entries replace the defaults of the same
  // name.
  std::unique_ptr<Program> start(std::vector<std::string> args, Env extra = {},
                                 const std::string& binary = ZD_BINARY) const {
    std::map<std::string, std::optional<std::string>> vars = {
        {"HOME", home.string()}, {"APPDATA", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
        {"TWITCH_STREAM_KEY", std::nullopt}};
    for (auto& [k, v] : extra) vars[k] = v;
    args.insert(args.begin(), binary);
    return std::make_unique<Program>(Program::Options{args, Env(vars.begin(), vars.end()), cwd, out, err});
  }
  // ports are the flags that put both listeners on this sandbox's ports.
  std::vector<std::string> ports() const {
    return {"-http-port", std::to_string(http), "-rtmp-port", std::to_string(rtmp)};
  }
  bool answers() const { return testing::WaitAnswer(http, "/api/v1/state", Ready).has_value(); }
  std::string stderrText() const { return ReadFile(err); }
};

bool emptyDir(const fs::path& p) { return fs::is_empty(p); }

nlohmann::json readConfig(const fs::path& p) { return nlohmann::json::parse(ReadFile(p), nullptr, false); }

// waitFor polls until pred holds, for at most limit (scaled).
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = testing::Clock::now() + common::testing::Scaled(limit);
  while (!pred()) {
    if (testing::Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A command line that only asks or is wrong touches nothing on disk.
TEST(Process, CommandLine) {
  struct {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"-version", "-app-version", "1.2.3"}, 0, "1.2.3\n", ""},
      {{"--version"}, 0, "dev\n", ""},
      {{"-h"}, 0, "", "Usage of zentudelay:\n"},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of zentudelay:\n"},
      {{"-http-port=x"}, 2, "", "invalid value \"x\" for flag -http-port: parse error\nUsage of zentudelay:\n"},
      {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version: parse error\nUsage of zentudelay:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Sandbox box;
    auto p = box.start(c.args);
    EXPECT_EQ(p->Wait(Ready), c.code);
    EXPECT_EQ(ReadFile(box.out), c.out);
    EXPECT_TRUE(box.stderrText().starts_with(c.err)) << box.stderrText();
    EXPECT_TRUE(emptyDir(box.home));
    EXPECT_TRUE(emptyDir(box.cwd));
  }
}

// The data folder follows APPDATA, XDG_CONFIG_HOME and HOME in that order;
// every signal ends the program with 0 and its own line; the stream key
// from the environment never reaches the log.
TEST(Process, SignalsAndDataFolder) {
  const std::string key = "live_4711_SecretStreamKey";
  struct {
    int sig;
    const char* line;
    const char* appdata;  // nullptr: unset; "": set and empty
    bool xdg;
    bool withKey;
    const char* folder;  // relative to the sandbox
  } cases[] = {
      {SIGINT, "[Main] interrupt - shutting down", "appdata", true, false, "appdata/ZentuDelay"},
      {SIGTERM, "[Main] terminated - shutting down", "", true, true, "xdg/ZentuDelay"},
      {SIGHUP, "[Main] terminated - shutting down", nullptr, false, false, "home/.config/ZentuDelay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Sandbox box;
    Env env;
    if (c.appdata) env.emplace_back("APPDATA", *c.appdata ? (box.dir.path() / c.appdata).string() : "");
    if (c.xdg) env.emplace_back("XDG_CONFIG_HOME", (box.dir.path() / "xdg").string());
    std::vector<std::string> args = box.ports();
    if (c.withKey) {
      // The folder's name holds the key, so the log line naming it would
      // show the key if nothing hid it.
      env.emplace_back("TWITCH_STREAM_KEY", key);
      args.push_back("-web=" + (box.dir.path() / key).string());
    }
    auto p = box.start(args, env);
    ASSERT_TRUE(box.answers()) << box.stderrText();
    p->Signal(c.sig);
    EXPECT_EQ(p->Wait(Ready), 0);
    const fs::path data = box.dir.path() / c.folder;
    EXPECT_TRUE(fs::exists(data / "config.json"));
    const std::string log = ReadFile(data / "logs" / "app.log");
    EXPECT_NE(log.find("[Main] ZentuDelay backend dev starting (pid " + std::to_string(p->Pid()) + ")\n"),
              std::string::npos);
    EXPECT_NE(log.find("[Main] control UI on http://127.0.0.1:" + std::to_string(box.http) + "/\n"), std::string::npos);
    EXPECT_NE(log.find(std::string(c.line) + "\n"), std::string::npos) << log;
    if (c.withKey) {
      EXPECT_NE(log.find("[Main] serving web UI from " + box.dir.path().string() + "/***\n"), std::string::npos) << log;
      EXPECT_EQ(log.find(key), std::string::npos);
      EXPECT_EQ(box.stderrText().find(key), std::string::npos);
    }
  }
}

TEST(Process, OverriddenPortsAreSaved) {
  Sandbox box;
  auto p = box.start(box.ports());
  ASSERT_TRUE(box.answers()) << box.stderrText();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(Ready), 0);
  auto cfg = readConfig(box.dataDir() / "config.json");
  EXPECT_EQ(cfg["network"]["httpPort"], box.http);
  EXPECT_EQ(cfg["network"]["rtmpPort"], box.rtmp);
  // The data folder holds the stream keys and the logs: the owner's alone.
  struct stat st{};
  ASSERT_EQ(::stat(box.dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((box.dataDir() / "logs" / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Equal ports are refused, and the file keeps what it had.
  const std::string before = ReadFile(box.dataDir() / "config.json");
  p = box.start({"-http-port", "3333", "-rtmp-port", "3333"});
  EXPECT_EQ(p->Wait(Ready), 1);
  EXPECT_NE(box.stderrText().find("[Main] port override: rtmpPort and httpPort must differ\n"), std::string::npos)
      << box.stderrText();
  EXPECT_EQ(ReadFile(box.dataDir() / "config.json"), before);
}

// The default port may be in use on this machine, by another test run too:
// the test holds it when it can, so that the program's listen fails there
// either way and names the port it tried.
TEST(Process, PortAboveRangeBecomesTheDefault) {
  int bound = 0;
  const int holder = common::testing::ListenLoopback(false, 3333, true, bound);
  Sandbox box;
  auto p = box.start({"-http-port", "70000", "-rtmp-port", std::to_string(box.rtmp)});
  EXPECT_EQ(p->Wait(Ready), 3) << box.stderrText();
  if (holder >= 0) ::close(holder);
  const std::string err = box.stderrText();
  EXPECT_NE(err.find("[Main] control UI on http://127.0.0.1:3333/\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[Main] API server failed: listen tcp 127.0.0.1:3333: "), std::string::npos) << err;
  EXPECT_EQ(readConfig(box.dataDir() / "config.json")["network"]["httpPort"], 3333);
}

// The RTMP input listens on the port given, where an encoder's publish
// reaches it.
TEST(Process, EncoderReachesTheOverriddenPort) {
  Sandbox box;
  // The stream goes nowhere: its one route sends to a closed loopback port.
  fs::create_directories(box.dataDir());
  WriteFile(box.dataDir() / "config.json",
            R"({"routes":[{"id":"twitch","name":"Twitch","platform":"twitch","enabled":true,)"
            R"("server":"rtmp://127.0.0.1:9/app","followDelay":true}]})");
  auto p = box.start(box.ports());
  ASSERT_TRUE(box.answers()) << box.stderrText();
  EXPECT_EQ(readConfig(box.dataDir() / "config.json")["network"]["rtmpPort"], box.rtmp);
  Program ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                   "testsrc=size=160x120:rate=15", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-f", "flv",
                   "-rw_timeout", "3000000", "rtmp://127.0.0.1:" + std::to_string(box.rtmp) + "/live/key1234"},
                 box.dir.path() / "ffmpeg.txt");
  ASSERT_GT(ffmpeg.Pid(), 0);
  const fs::path log = box.dataDir() / "logs" / "app.log";
  EXPECT_TRUE(waitFor(
      [&] {
        std::istringstream lines(ReadFile(log));
        for (std::string l; std::getline(lines, l);)
          if (l.find("[Ingest:twitch] OBS connected") != std::string::npos) return true;
        return false;
      },
      60s))
      << ReadFile(log) << ReadFile(box.dir.path() / "ffmpeg.txt");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(Ready), 0);
}

// A parent that ended, reaped or not, ends the program at the first check,
// 2 s after start.
TEST(Process, ParentGone) {
  auto spawnTrue = [] {
    pid_t pid = -1;
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  const pid_t zombie = spawnTrue();
  const pid_t reaped = spawnTrue();
  int status = 0;
  ::waitpid(reaped, &status, 0);
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string stat = ReadFile("/proc/" + std::to_string(zombie) + "/stat");
        auto paren = stat.rfind(')');
        return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
      },
      5s));
  Sandbox a, b;
  auto pa = a.start({"-parent-pid", std::to_string(zombie), "-http-port", std::to_string(a.http), "-rtmp-port",
                     std::to_string(a.rtmp)});
  auto pb = b.start({"-parent-pid=" + std::to_string(reaped), "-http-port", std::to_string(b.http), "-rtmp-port",
                     std::to_string(b.rtmp)});
  // The watch starts with the API server task, which logs the address.
  for (const Sandbox* box : {&a, &b})
    EXPECT_TRUE(waitFor([&] { return box->stderrText().find("[Main] control UI on") != std::string::npos; }, Ready));
  EXPECT_EQ(pa->Wait(4s), 0);
  EXPECT_EQ(pb->Wait(4s), 0);
  for (const Sandbox* box : {&a, &b})
    EXPECT_NE(box->stderrText().find("[Main] desktop app exited - shutting down\n"), std::string::npos)
        << box->stderrText();
  ::waitpid(zombie, &status, 0);
}

TEST(Process, HTTPPortTaken) {
  Sandbox box;
  api::testing::Harness holder;  // a listener of our own on a loopback port
  auto p = box.start({"-http-port", std::to_string(holder.port()), "-rtmp-port", std::to_string(box.rtmp)});
  EXPECT_EQ(p->Wait(Ready), 3);
  const std::string err = box.stderrText();
  const auto ingest = err.find("[Ingest] OBS input on rtmp://127.0.0.1:" + std::to_string(box.rtmp));
  const auto failed = err.find("[Main] API server failed: ");
  ASSERT_NE(ingest, std::string::npos) << err;
  ASSERT_NE(failed, std::string::npos) << err;
  EXPECT_LT(ingest, failed);
}

// A terminate signal lets a request that is still arriving finish, does
// not wait for a live-socket connection, and ends within the shutdown
// limit.
TEST(Process, TerminateDuringSlowRequest) {
  Sandbox box;
  auto p = box.start(box.ports());
  ASSERT_TRUE(box.answers()) << box.stderrText();
  const std::string host = "127.0.0.1:" + std::to_string(box.http);
  api::testing::Client live(box.http);
  ASSERT_TRUE(live.send(api::testing::request("GET", "/api/v1/live", host,
                                              {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="})));
  ASSERT_TRUE(live.read());  // the switch to the socket protocol, or an error until the socket exists
  const std::string body = "{\"action\":\"toggle\"}";
  api::testing::Client slow(box.http);
  const std::string req = api::testing::request("POST", "/api/v1/delay", host,
                                                {"Content-Type: application/json", "Expect: 100-continue"}, body);
  const std::size_t head = req.size() - body.size();
  const std::size_t half = req.size() - body.size() / 2;
  ASSERT_TRUE(slow.send(req.substr(0, head)));
  // The invitation to send the body shows the request is under way.
  auto cont = slow.read();
  ASSERT_TRUE(cont);
  ASSERT_EQ(cont->status, 100);
  ASSERT_TRUE(slow.send(req.substr(head, half - head)));
  p->Signal(SIGTERM);
  const auto signalled = testing::Clock::now();
  std::optional<api::testing::Reply> answer;
  std::thread finish([&] {
    // The rest arrives once the shutdown is under way.
    waitFor([&] { return box.stderrText().find(" - shutting down") != std::string::npos; }, Ready);
    slow.send(req.substr(half));
    answer = slow.read();
  });
  const auto code = p->Wait(Ready);
  const auto took = testing::Clock::now() - signalled;
  finish.join();
  EXPECT_EQ(code, 0) << box.stderrText();
  // The shutdown limit is 3 s; a wait for the live socket would last as
  // long as its connection, minutes.
  EXPECT_LT(took, common::testing::Scaled(10s));
  ASSERT_TRUE(answer) << "the running request was cut off";
  EXPECT_NE(answer->status, 0);
}

// Mounting an empty folder over the source's web folder, in a mount
// namespace of the child's own, shows that nothing is read from it. Needs
// root; elsewhere the copy still runs from another folder.
bool canHide(const fs::path& dir) {
  if (::geteuid() != 0) return false;
  Program probe({"unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs", "none", dir.string()});
  return probe.Wait(Ready) == 0;
}

std::string typeOf(const fs::path& name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"}, {".json", "application/json"},
  };
  auto it = types.find(name.extension().string());
  return it == types.end() ? "" : it->second;
}

TEST(Process, BuiltInWebFilesServedFromElsewhere) {
  Sandbox box;
  const fs::path web = WEB_SOURCE_DIR;
  const fs::path bin = box.dir.path() / "bin" / "zentudelay";
  fs::create_directories(bin.parent_path());
  fs::copy_file(ZD_BINARY, bin);
  fs::permissions(bin, fs::perms::owner_all);
  std::vector<std::string> args = box.ports();
  std::unique_ptr<Program> p;
  if (canHide(web)) {
    // sh runs in the child's namespace: it hides the folder, checks that it
    // is hidden and becomes the program, started from "/".
    args.insert(args.begin(), bin.string());
    args.insert(args.begin(), {"--mount", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs none \"$0\" && test ! -e \"$0/app\" && cd / && exec \"$@\"",
                               web.string()});
    p = box.start(args, {}, "unshare");
  } else {
    std::cerr << "not root: the source's web folder stays visible\n";
    p = box.start(args, {}, bin.string());
  }
  ASSERT_TRUE(box.answers()) << box.stderrText();

  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(web)) {
    const fs::path rel = fs::relative(e.path(), web);
    const std::string top = rel.begin()->string();
    if (!e.is_regular_file() || (top != "app" && top != "overlay") || rel.filename().string().front() == '.') continue;
    SCOPED_TRACE(rel.string());
    std::string target = "/" + api::escapePath(rel.generic_string());
    if (rel.filename() == "index.html") target.resize(target.size() - std::string_view("index.html").size());
    auto got = testing::Get(box.http, target);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == ReadFile(e.path())) << "bytes differ";
    if (!typeOf(rel).empty()) {
      EXPECT_EQ(got->Header("Content-Type"), typeOf(rel));
    }
    ++files;
  }
  EXPECT_GE(files, 5);
  auto overlay = testing::Get(box.http, "/overlay");
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->body, ReadFile(web / "overlay" / "index.html"));
  EXPECT_EQ(overlay->Header("Content-Type"), "text/html; charset=utf-8");
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(Ready), 0);
}

}  // namespace
}  // namespace entry
