// The support bundle: the log files and the caller's extra entries as one
// zip, streamed to the caller's sink.
#include "logs/logs.h"
#include "logs/zip.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace logs {

namespace {

// copyFile adds what fd holds now to the current entry.
std::error_code copyFile(int fd, ZipWriter& zw) {
  std::array<char, 32768> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::system_category()};
    if (n == 0) return {};
    if (auto ec = zw.Write({buf.data(), static_cast<std::size_t>(n)})) return ec;
  }
}

}  // namespace

std::error_code Hub::WriteBundle(const std::function<bool(std::string_view)>& sink,
                                 const std::map<std::string, std::string>& extras) const {
  ZipWriter zw(sink);
  std::vector<std::string> names = {"app.log", "app.previous.log"};
  std::vector<FileInfo> sessions = List();
  for (std::size_t i = 0; i < std::min(sessions.size(), BundleSessions); ++i) names.push_back(sessions[i].Name);

  for (const std::string& name : names) {
    std::error_code open;
    const int fd = OpenRegular(dir_ / name, open);
    if (fd < 0) continue;  // for example no "app.previous.log" yet, or a link to a file elsewhere
    std::error_code ec = zw.Create("logs/" + name);
    if (!ec) ec = copyFile(fd, zw);
    ::close(fd);
    if (ec) return ec;
  }
  // std::map already holds the extras in ascending byte order of their names.
  for (const auto& [name, bytes] : extras) {
    if (auto ec = zw.Create(name)) return ec;
    if (auto ec = zw.Write(bytes)) return ec;
  }
  return zw.Close();
}

}  // namespace logs
