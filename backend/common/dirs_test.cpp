#include "common/dirs.h"

#include "common/testing/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace common {
namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(MakeDirs, ParentsModesAndObstacles) {
  testing::TempDir dir("zd-dirs");
  const mode_t saved = ::umask(022);
  std::filesystem::create_directories(dir / "kept");
  ::chmod((dir / "kept").c_str(), 0755);
  EXPECT_FALSE(MakeDirs(dir / "kept" / "a" / "b", 0700));
  EXPECT_EQ(modeOf(dir / "kept"), S_IFDIR | 0755);  // already there: left as it is
  EXPECT_EQ(modeOf(dir / "kept" / "a"), S_IFDIR | 0700);
  EXPECT_EQ(modeOf(dir / "kept" / "a" / "b"), S_IFDIR | 0700);
  EXPECT_FALSE(MakeDirs(dir / "kept" / "a" / "b", 0755));  // exists: fine
  EXPECT_EQ(modeOf(dir / "kept" / "a" / "b"), S_IFDIR | 0700);
  ::umask(saved);

  testing::WriteFile(dir / "file", "x");
  EXPECT_EQ(MakeDirs(dir / "file", 0700), std::errc::not_a_directory);
  EXPECT_EQ(MakeDirs(dir / "file" / "below", 0700), std::errc::not_a_directory);
}

}  // namespace
}  // namespace common
