// Shared pieces of the logs tests: a temporary folder, standard error sent
// to a file in it, and a chosen time zone.
#pragma once

#include "common/testing/files.h"
#include "logs/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace logs::testing {

using common::testing::ReadFile;
using common::testing::WriteFile;

// At returns a time point in whole seconds since the epoch plus nanos.
inline Clock::time_point At(std::int64_t secs, std::int64_t nanos = 0) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

inline constexpr std::int64_t March2 = 1772485629;  // 2026-03-02 21:07:09 UTC

// TZ sets the process's time zone until it goes out of scope.
class TZ {
 public:
  explicit TZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// TempDirTest gives each test a fresh folder and sends standard error to
// the file "stderr" in it, so the hub's copy of every line can be read back.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zd-logs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "data" / "logs";
    std::fflush(stderr);
    savedErr_ = dup(STDERR_FILENO);
    int fd = ::open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  void TearDown() override {
    SetOutput(nullptr);
    std::fflush(stderr);
    dup2(savedErr_, STDERR_FILENO);
    ::close(savedErr_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::shared_ptr<Hub> open() {
    std::error_code ec;
    auto h = Hub::Open(dir_, ec);
    EXPECT_FALSE(ec) << ec.message();
    return h;
  }
  std::string stderrText() const { return ReadFile(root_ / "stderr"); }
  std::string logText(const std::string& name) const { return ReadFile(dir_ / name); }

  std::filesystem::path root_, dir_;
  int savedErr_ = -1;
};

}  // namespace logs::testing
