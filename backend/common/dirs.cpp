#include "common/dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace common {

std::error_code MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = MakeDirs(parent, mode)) return ec;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  const int e = errno;
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  }
  return {e, std::system_category()};
}

}  // namespace common
