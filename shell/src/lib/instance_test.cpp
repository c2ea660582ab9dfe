#include "lib/instance.h"

#include "common/testing/files.h"
#include "common/testing/slowdown.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace lib {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(Instance, MessageRoundTrip) {
  const InstanceMessage m{{"/opt/zentu_delay", "--minimized", "", "ü"}, "/home/me"};
  EXPECT_EQ(DecodeInstanceMessage(EncodeInstanceMessage(m)), m);
  EXPECT_EQ(EncodeInstanceMessage({{"a"}, "/"}), std::string("zentu_delay 1\n/\0a\0", 18));
  for (std::string_view bad : {std::string_view(""), std::string_view("zentu_delay 1\n"),
                               std::string_view("zentu_delay 1\n/\0a", 17), std::string_view("zentu_delay 2\n/\0", 16),
                               std::string_view("GET / HTTP/1.1\r\n\r\n")})
    EXPECT_FALSE(DecodeInstanceMessage(bad)) << bad;
  std::string many = "zentu_delay 1\n/";
  many.push_back('\0');
  for (std::size_t i = 0; i <= MaxInstanceArgs; ++i) many.append("a\0", 2);
  EXPECT_FALSE(DecodeInstanceMessage(many));
}

// A second start's arguments are only shown, never used: what does not fit
// is left out, so the message is always taken.
TEST(Instance, LargeStartsSendWhatFits) {
  const std::string big(70'000, 'x');
  const struct {
    const char* name;
    InstanceMessage m;
    std::size_t args;
  } rows[] = {
      {"5000 arguments", {std::vector<std::string>(5000, "--flag"), "/home/me"}, MaxInstanceArgs},
      {"one of 70,000 characters", {{"/opt/zentu_delay", big, "--minimized"}, "/home/me"}, 1},
      {"a working folder that does not fit", {{"/opt/zentu_delay"}, big}, 1},
  };
  for (const auto& r : rows) {
    const std::string bytes = EncodeInstanceMessage(r.m);
    EXPECT_LE(bytes.size(), MaxInstanceMessage) << r.name;
    const auto got = DecodeInstanceMessage(bytes);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->args.size(), r.args) << r.name;
    EXPECT_EQ(got->args[0], r.m.args[0]) << r.name;
  }
}

TEST(Instance, FolderMustBePrivate) {
  TempDir run("zd-shell-run");
  ::chmod(run.path().c_str(), 0700);
  std::string env = run.path().string(), err;
  auto get = [&](const char* name) -> const char* { return std::string_view(name) == "XDG_RUNTIME_DIR" ? env.c_str() : nullptr; };
  EXPECT_EQ(InstanceDir(get, err), run.path());
  const fs::path fallback = "/tmp/zentu_delay-" + std::to_string(::getuid());
  ::chmod(run.path().c_str(), 0755);
  EXPECT_EQ(InstanceDir(get, err), fallback) << err;
  env = "relative";
  EXPECT_EQ(InstanceDir(get, err), fallback) << err;
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// inbox collects what the first copy receives.
struct inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<InstanceMessage> got;
  Instance::OnMessage fn() {
    return [this](InstanceMessage m) {
      std::lock_guard lk(mu);
      got.push_back(std::move(m));
      cv.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

int connectTo(const fs::path& dir) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = (dir / "zentu_delay.sock").string();
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// closedAfter waits until the first copy closes fd and says how long that
// took; it must not acknowledge anything.
Clock::duration closedAfter(int fd) {
  const auto start = Clock::now();
  char c;
  const auto limit = common::testing::Scaled(std::chrono::seconds(10));
  timeval tv{static_cast<time_t>(limit.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  do n = ::recv(fd, &c, 1, 0);
  while (n > 0 && c != InstanceAck);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "n=" << n;
  ::close(fd);
  return Clock::now() - start;
}

// firstCopy is a folder with a first copy claimed in it.
class firstCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    first = Instance::Claim(dir.path(), in.fn(), err);
    ASSERT_TRUE(first) << err;
  }
  TempDir dir{"zd-shell-instance"};
  inbox in;
  std::string err;
  std::unique_ptr<Instance> first;
};

TEST_F(firstCopy, SecondCopyHandsOver) {
  EXPECT_FALSE(Instance::Claim(dir.path(), in.fn(), err));
  EXPECT_EQ(err, "");  // taken, not broken

  const InstanceMessage m{{"zentu_delay", "--minimized"}, "/somewhere"};
  ASSERT_TRUE(ForwardToFirst(dir.path(), m, common::testing::Scaled(5s), err)) << err;
  std::unique_lock lk(in.mu);
  ASSERT_TRUE(in.cv.wait_for(lk, common::testing::Scaled(5s), [&] { return !in.got.empty(); }));
  EXPECT_EQ(in.got[0], m);
}

// A first copy about to end refuses: the later copy keeps its start and
// waits for the lock; taken back, it hands over again.
TEST_F(firstCopy, ARefusingCopyTakesNothing) {
  const InstanceMessage m{{"zentu_delay"}, "/somewhere"};
  first->Refuse(true);
  EXPECT_FALSE(ForwardToFirst(dir.path(), m, 2s, err));
  EXPECT_EQ(err, "the running copy refused the message");
  first->Refuse(false);
  ASSERT_TRUE(ForwardToFirst(dir.path(), m, 2s, err)) << err;
  std::unique_lock lk(in.mu);
  ASSERT_TRUE(in.cv.wait_for(lk, 2s, [&] { return !in.got.empty(); }));
  EXPECT_EQ(in.got, std::vector<InstanceMessage>{m});
}

// After a crash the lock is free; the socket file it left is replaced.
TEST(Instance, LockDecidesAfterACrash) {
  TempDir dir("zd-shell-instance");
  inbox in;
  std::string err;
  {
    auto gone = Instance::Claim(dir.path(), in.fn(), err);
    ASSERT_TRUE(gone);
  }
  ASSERT_TRUE(fs::exists(dir / "zentu_delay.sock"));
  EXPECT_FALSE(ForwardToFirst(dir.path(), {{"x"}, "/"}, 1s, err));
  auto next = Instance::Claim(dir.path(), in.fn(), err);
  ASSERT_TRUE(next) << err;
  EXPECT_TRUE(ForwardToFirst(dir.path(), {{"x"}, "/"}, common::testing::Scaled(5s), err)) << err;
}

// Garbage, too much and silence are dropped without an acknowledgement,
// silence within the read time-out; meanwhile a real second start works.
TEST_F(firstCopy, BadClientsAreDropped) {
  const int silent = connectTo(dir.path());
  const int garbage = connectTo(dir.path());
  ASSERT_EQ(::send(garbage, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  ::shutdown(garbage, SHUT_WR);
  EXPECT_LT(closedAfter(garbage), InstanceReadTimeout);  // before any read time-out

  const int big = connectTo(dir.path());
  std::string mib = "zentu_delay 1\n" + std::string(1 << 20, 'a');
  std::size_t sent = 0;
  timeval tv{2, 0};
  ::setsockopt(big, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (sent < mib.size()) {
    const ssize_t n = ::send(big, mib.data() + sent, mib.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the first copy closed it
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_LT(sent, mib.size());
  ::close(big);

  EXPECT_TRUE(ForwardToFirst(dir.path(), {{"zentu_delay"}, "/"}, common::testing::Scaled(5s), err)) << err;
  const auto silence = closedAfter(silent);
  EXPECT_LT(silence, InstanceReadTimeout + 3s);
  EXPECT_EQ(in.count(), 1u);
}

TEST_F(firstCopy, ConnectionsAreBounded) {
  std::vector<int> held;
  for (int i = 0; i < MaxInstanceClients; ++i) held.push_back(connectTo(dir.path()));
  std::this_thread::sleep_for(200ms);  // let the first copy take them in
  EXPECT_LT(closedAfter(connectTo(dir.path())), InstanceReadTimeout);  // before any read time-out
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace lib
