// The autostart entry as the shell reads it back: any program may leave
// anything in that file. Input: the file's text, also taken as a program
// path. Reading never throws; the entry written for a path is read as on
// and holds no line break of the path.
#include "lib/desktop.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lib::IsAutostartEntry(text);
  const std::string value = lib::ExecValue(text);
  if (value.find_first_of("\r\n") != std::string::npos) std::abort();
  if (!lib::IsAutostartEntry(lib::AutostartEntry(text))) std::abort();
  return 0;
}
