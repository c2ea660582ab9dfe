#include "web/tree.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

namespace web {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using common::testing::WriteFile;

std::string names(const Node& n) {
  std::string s;
  for (const auto& e : n.entries) s += e.Name + (e.Dir ? "/ " : " ");
  return s;
}

TEST(Tree, ValidName) {
  struct {
    std::string_view name;
    bool ok;
  } cases[] = {
      {"", true},
      {"app/index.html", true},
      {"app/..x/y", true},
      {"..", false},
      {"app/../config.json", false},
      {"app/./x", false},
      {"app//x", false},
      {"/app", false},
      {"app/", false},
      {"app\\..\\x", false},
      {std::string_view("app/a\0b", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
}

// The disk form reads what is there at each call and never leaves its
// folder, whatever a link or a name says.
TEST(Tree, Disk) {
  TempDir dir("zd-web");
  const fs::path root = dir.path() / "web";
  fs::create_directories(root / "app" / "js");
  fs::create_directories(root / "app" / "empty");
  WriteFile(root / "app" / "index.html", "<p>hi</p>");
  WriteFile(root / "app" / "js" / "main.js", "x");
  WriteFile(dir.path() / "secret.txt", "secret");
  fs::create_symlink(dir.path() / "secret.txt", root / "app" / "out.txt");
  fs::create_symlink("../../secret.txt", root / "app" / "up.txt");
  fs::create_symlink("js/main.js", root / "app" / "in.js");
  fs::create_symlink(dir.path(), root / "app" / "outdir");
  auto tree = Disk(root);

  struct {
    const char* name;
    Kind kind;
    const char* content;  // file bytes, or the folder's members
  } cases[] = {
      {"app/index.html", Kind::File, "<p>hi</p>"},
      {"app/in.js", Kind::File, "x"},
      {"app", Kind::Dir, "empty/ in.js index.html js/ out.txt outdir/ up.txt "},
      {"", Kind::Dir, "app/ "},
      {"app/empty", Kind::Dir, ""},
      {"app/out.txt", Kind::Missing, ""},
      {"app/up.txt", Kind::Missing, ""},
      {"app/outdir/secret.txt", Kind::Missing, ""},
      {"app/../../secret.txt", Kind::Missing, ""},
      {"app/nothing.js", Kind::Missing, ""},
      {"app/index.html/x", Kind::Missing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = tree->Open(c.name);
    EXPECT_EQ(n.kind, c.kind);
    EXPECT_FALSE(n.failed);
    EXPECT_EQ(n.kind == Kind::Dir ? names(n) : n.data, c.content);
  }
  EXPECT_NE(tree->Open("app/index.html").modified, std::chrono::system_clock::time_point{});

  WriteFile(root / "app" / "index.html", "changed");
  EXPECT_EQ(tree->Open("app/index.html").data, "changed");
  fs::remove_all(root);
  EXPECT_EQ(tree->Open("app/index.html").kind, Kind::Missing);
  EXPECT_EQ(Disk(dir.path() / "none")->Open("").kind, Kind::Missing);
}

// The built-in copy holds every file of the source folders, byte for byte,
// and the same folders.
TEST(Tree, EmbeddedMatchesSource) {
  auto embedded = Embedded();
  auto source = Disk(WEB_SOURCE_DIR);
  EXPECT_EQ(names(embedded->Open("")), "app/ overlay/ ");
  int files = 0;
  std::vector<std::string> pending = {"app", "overlay"};
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    SCOPED_TRACE(name);
    Node want = source->Open(name), got = embedded->Open(name);
    ASSERT_EQ(got.kind, want.kind);
    if (want.kind == Kind::File) {
      EXPECT_EQ(got.data, want.data);
      ++files;
      continue;
    }
    std::erase_if(want.entries, [](const Entry& e) { return e.Name.front() == '.'; });
    EXPECT_EQ(names(got), names(want));
    for (const auto& e : want.entries) pending.push_back(name + "/" + e.Name);
  }
  EXPECT_GE(files, 5);
  for (const char* name : {"app/nothing.js", "ap", "app/index.html/x", "../web/app/index.html", "app/js/"})
    EXPECT_EQ(embedded->Open(name).kind, Kind::Missing) << name;
}

}  // namespace
}  // namespace web
