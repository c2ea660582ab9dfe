// Steam's libraryfolders.vdf and registry.vdf are read as they are found:
// the tokenizer, the library walk and the registry walk take any bytes and
// end; what they give comes from the text's own tokens.
#include "gsi/gsi.h"
#include "gsi/vdf.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> tokens = gsi::tokenizeVDF(text);
  check(tokens.size() <= size);
  for (const auto& t : tokens) check(t.size() <= size);

  for (std::string_view app : {"730", "570"}) {
    const std::vector<std::string> libs = gsi::LibraryFoldersWithApp(text, app);
    check(libs.size() <= tokens.size());
    for (const auto& l : libs) check(!l.empty() && l.size() <= size);
  }

  const std::string steam = gsi::steamPathIn(text);
  check(steam.empty() || std::find(tokens.begin(), tokens.end(), steam) != tokens.end());
  return 0;
}
