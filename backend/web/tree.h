// Package web holds the files of the web UI ("app") and of the overlay page
// ("overlay") as a read-only file tree, in one of two forms: the copy built
// into the program, or (during development) a folder on disk that is read
// again on every request, so edited files show at the next reload.
//
//   std::shared_ptr<const web::Tree> tree = web::Embedded();
//   if (!devFolder.empty()) tree = web::Disk(devFolder);
//   web::Node n = tree->Open("app/js/main.js");
//   if (n.kind == web::Kind::File) send(n.data);
//
// Names are relative to the tree's root, "/"-separated, without a leading
// slash; "" is the root. A name with an empty, "." or ".." segment, a NUL
// byte or a backslash is never looked up (Missing), and the disk form never
// follows a symbolic link out of its folder. Both forms are safe to share
// between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace web {

enum class Kind : std::uint8_t { Missing, File, Dir };

// Entry is one member of a folder.
struct Entry {
  std::string Name;
  bool Dir = false;
};

// Node is what a name leads to: a file's bytes, or a folder's members in
// byte order of their names.
struct Node {
  Kind kind = Kind::Missing;
  std::string data;
  std::vector<Entry> entries;
  // modified is the file's modification time; the epoch when the tree has
  // none (the built-in copy).
  std::chrono::system_clock::time_point modified{};
  // failed: the name exists but could not be read (permissions, I/O).
  bool failed = false;
};

class Tree {
 public:
  virtual ~Tree() = default;
  virtual Node Open(std::string_view name) const = 0;
};

// ContentType is the type of a file called name holding data: by the
// name's extension (compared without case), else images by their signature,
// text when the bytes are text, else application/octet-stream. Script
// modules get a JavaScript type and style sheets text/css, the only types
// browsers accept for them.
std::string ContentType(std::string_view name, std::string_view data);

// ValidName reports whether name may be looked up (see above).
bool ValidName(std::string_view name);

// Embedded is the tree built into the program from backend/web/app and
// backend/web/overlay (names starting with "." left out).
std::shared_ptr<const Tree> Embedded();

// Disk reads the folder root on every Open; a missing root reads as an
// empty tree.
std::shared_ptr<const Tree> Disk(std::filesystem::path root);

}  // namespace web
