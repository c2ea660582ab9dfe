// Log names come from HTTP requests: every name PathOf accepts must give a
// path directly inside the log folder, and the matcher must never read past
// the name.
#include "logs/logs.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

std::filesystem::path folder;

void removeFolder() {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

std::shared_ptr<logs::Hub> hub() {
  static std::shared_ptr<logs::Hub> h = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zd-fuzz-logs-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    folder = tmpl;
    std::atexit(removeFolder);
    std::error_code ec;
    auto opened = logs::Hub::Open(folder, ec);
    if (!opened) std::abort();
    return opened;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto h = hub();
  std::error_code ec;
  std::filesystem::path p = h->PathOf(name, ec);
  if (ec) {
    if (ec != logs::ErrInvalidName || !p.empty()) std::abort();
    return 0;
  }
  // Inside the folder: exactly one plain component below it, not "." or
  // "..", and nothing a normaliser would fold away.
  if (p.parent_path() != h->Dir() || p.filename() != name || name == "." || name == ".." || p.lexically_normal() != p ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    std::abort();
  return 0;
}
