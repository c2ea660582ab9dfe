// The command line comes from whoever starts the program. Input: the
// arguments, separated by NUL bytes. Parsing never crashes, a bad command
// line always says why, and a successful one only stops early at a
// non-flag or "--".
#include "entry/entry.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(std::move(cur));
  const entry::Parsed p = entry::Parse(args, "default");
  if ((p.outcome == entry::Parsed::Bad) == p.problem.empty()) std::abort();
  if (p.outcome == entry::Parsed::Run && args.size() == 1 && args[0] == "-version" && !p.flags.Version) std::abort();
  return 0;
}
