// Rewriting a file that belongs to another program (OBS's settings, a
// game's cfg file) in place: the file keeps its identity (inode, owner,
// links, permissions), so links to it and the program that owns it still
// see one file, and a write that fails (a full disk, a read-only file
// system, the file-size limit) leaves the old bytes exactly.
//
//   if (auto err = common::WriteInPlace(path, text)) {
//     return fail(err.Text(path));   // "write <path>: No space left on device"
//   }
//
// The new size is reserved before the first byte changes, so a disk that
// cannot hold the new content refuses it up front. A failure after that
// (a file system that allocates on every write, an I/O error) puts back the
// bytes that were overwritten and the old length. Only the overwritten part
// of the old content is held in memory, never more than the new content's
// size. A file that did not exist is created; when its write fails it is
// removed again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

// WriteError is a failed WriteInPlace; false when it succeeded.
struct WriteError {
  std::error_code Code;  // the system's error
  const char* Op = "";   // "open", "read", "chmod", "write" or "sync"
  explicit operator bool() const { return static_cast<bool>(Code); }
  // Text is "<op> <path>: <system text>".
  std::string Text(const std::filesystem::path& path) const;
};

struct InPlace {
  mode_t Mode = 0600;    // permissions of a file that is created
  bool SetMode = false;  // give an existing file Mode too, before its content changes
};

// WriteInPlace replaces the content of the regular file at path (following
// links) with data and flushes it to disk. Anything but a regular file is
// refused with invalid_argument.
WriteError WriteInPlace(const std::filesystem::path& path, std::string_view data, InPlace how = {});

}  // namespace common
