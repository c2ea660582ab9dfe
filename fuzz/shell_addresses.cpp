// Addresses and names the shell's window meets: where the page navigates
// (any address a page or a redirect can name), the file name a download
// suggests, and the user-dirs.dirs file it reads the download folder from.
// Input: any text. The checks never crash; a name to save under is always
// one plain, visible file name.
#include "lib/assets.h"
#include "lib/desktop.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const lib::Place place = lib::PlaceOf(text);
  if (lib::NavigationAllowed(text, true) && place != lib::Place::Page) std::abort();
  const std::string name = lib::DownloadName(text);
  if (name.empty() || name.size() > lib::MaxDownloadName || name.front() == '.' ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    std::abort();
  if (lib::NumberedName(name, 7).find('/') != std::string::npos) std::abort();
  (void)lib::UserDir(text, "XDG_DOWNLOAD_DIR", "/home/u");
  return 0;
}
