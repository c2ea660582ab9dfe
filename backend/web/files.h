// The table the build generates from the web folders (files.cpp in the
// build tree): every file's name and bytes, sorted by name byte-wise.
#pragma once

#include <cstddef>

namespace web::files {

struct File {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

extern const File All[];
extern const std::size_t Count;

}  // namespace web::files
