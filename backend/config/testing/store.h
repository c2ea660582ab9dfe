// Shared pieces of the store tests: a temporary folder and whole-file reads
// and writes.
#pragma once

#include "common/testing/files.h"

#include <sys/stat.h>

#include <filesystem>

namespace config::testing {

using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;

// modeOf is the permission bits of p, or -1 when it does not exist.
inline int modeOf(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace config::testing
