// Shared pieces of the config tests: a temporary folder, whole-file reads
// and writes, and what a generated token looks like.
#pragma once

#include "common/testing/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace config::testing {

using common::testing::ReadFile;
using common::testing::TempDir;
using common::testing::WriteFile;

// isToken tells a generated token: 32 lowercase hex digits (std::regex trips
// gcc's warnings under ASan).
inline bool isToken(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// modeOf is the permission bits of p, or -1 when it does not exist.
inline int modeOf(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace config::testing
