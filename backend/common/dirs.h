// Creating folders the way every package needs them: with their missing
// parents, and with the permission bits the folder's content calls for.
//
//   if (auto ec = common::MakeDirs(dataDir, 0700)) fail("mkdir: " + ec.message());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace common {

// MakeDirs creates dir and its missing parents with permission bits mode
// (less the umask); folders already there keep theirs. Something other
// than a folder in the way fails with not_a_directory; other failures give
// the system's error.
std::error_code MakeDirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace common
