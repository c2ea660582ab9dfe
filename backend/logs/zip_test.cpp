// Zips are checked by python3's zipfile: testzip (every CRC), then each
// entry's name, method, date and bytes against what went in.
#include "logs/logs.h"
#include "logs/names.h"
#include "logs/testing/capture.h"
#include "logs/zip.h"

#include <gtest/gtest.h>

#include <random>

namespace logs {
namespace {

using namespace logs::testing;
namespace fs = std::filesystem;

struct Entry {
  std::string name, bytes;
};

const char* const readerScript = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad is not None:
    sys.exit("bad entry " + bad)
with open(sys.argv[3], "w", encoding="utf-8") as m:
    for i, info in enumerate(z.infolist()):
        with open(sys.argv[2] + "/" + str(i), "wb") as f:
            f.write(z.read(info))
        m.write("%s\t%d\t%s\n" % (info.filename, info.compress_type, info.date_time))
)";

class LogsZip : public TempDirTest {
 protected:
  // readBack has python read zip and returns its entries; a zip python
  // refuses fails the test.
  std::vector<Entry> readBack(const std::string& zip) {
    fs::path work = root_ / "unzip";
    fs::remove_all(work);
    fs::create_directories(work / "out");
    WriteFile(work / "read.py", readerScript);
    WriteFile(work / "bundle.zip", zip);
    std::string cmd = "python3 " + (work / "read.py").string() + " " + (work / "bundle.zip").string() + " " +
                      (work / "out").string() + " " + (work / "manifest").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<Entry> got;
    std::istringstream manifest(ReadFile(work / "manifest"));
    std::string line;
    for (int i = 0; std::getline(manifest, line); ++i) {
      std::string name = line.substr(0, line.find('\t'));
      EXPECT_EQ(line.substr(name.size()), "\t8\t(1980, 0, 0, 0, 0, 0)") << name;  // Deflate, date and time 0
      got.push_back({name, ReadFile(work / "out" / std::to_string(i))});
    }
    return got;
  }
};

void expectEntries(const std::vector<Entry>& got, const std::vector<Entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_TRUE(got[i].bytes == want[i].bytes)
        << want[i].name << ": " << got[i].bytes.size() << " bytes, want " << want[i].bytes.size();
  }
}

std::string noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(LogsZip, WriterEntriesReadBack) {
  std::string repeated;
  for (int i = 0; i < 40000; ++i) repeated += "2026/03/02 21:07:09.123456 [Ingest] line " + std::to_string(i) + "\n";
  const std::vector<Entry> entries = {
      {"empty.txt", ""},
      {"logs/hello.log", "hello\n"},
      {"noise.bin", noise(300'000)},  // incompressible: many output pieces
      {"repeated.log", repeated},
      {"naïve ünïcode.json", "{}"},
  };
  std::string zip;
  std::size_t calls = 0;
  ZipWriter zw([&](std::string_view b) {
    ++calls;
    zip.append(b);
    return true;
  });
  for (const Entry& e : entries) {
    ASSERT_FALSE(zw.Create(e.name));
    // In uneven pieces, as a file is copied.
    for (std::size_t at = 0; at < e.bytes.size(); at += 7777) ASSERT_FALSE(zw.Write(e.bytes.substr(at, 7777)));
  }
  ASSERT_FALSE(zw.Close());
  EXPECT_LE(calls, zip.size() / 4096 + 1);  // buffered, not one call per piece
  expectEntries(readBack(zip), entries);

  std::string empty;
  ZipWriter none([&](std::string_view b) {
    empty.append(b);
    return true;
  });
  ASSERT_FALSE(none.Close());
  expectEntries(readBack(empty), {});
}

TEST_F(LogsZip, WriterErrorsStick) {
  std::string zip;
  auto keep = [&](std::string_view b) {
    zip.append(b);
    return true;
  };
  {
    // Past the size limit (4 GiB in real use): refused, and stays refused.
    ZipWriter zw(keep, 10'000);
    ASSERT_FALSE(zw.Create("big"));
    EXPECT_FALSE(zw.Write(std::string(6000, 'a')));
    EXPECT_EQ(zw.Write(std::string(6000, 'a')), Errc::TooLarge);
    EXPECT_EQ(zw.Create("next"), Errc::TooLarge);
    EXPECT_EQ(zw.Close(), Errc::TooLarge);
  }
  {
    // Each entry fits, but the directory would start past the limit.
    ZipWriter zw(keep, 10'000);
    for (const char* name : {"a", "b"}) {
      ASSERT_FALSE(zw.Create(name));
      ASSERT_FALSE(zw.Write(noise(6000)));
    }
    EXPECT_EQ(zw.Close(), Errc::TooLarge);
  }
  {
    int calls = 0;
    ZipWriter zw([&](std::string_view) { return ++calls < 2; });
    ASSERT_FALSE(zw.Create("a"));
    std::error_code ec = zw.Write(noise(100'000));
    EXPECT_EQ(ec, Errc::WriteFailed);
    EXPECT_EQ(ec.message(), "write failed");
    EXPECT_EQ(zw.Close(), Errc::WriteFailed);
    EXPECT_EQ(calls, 2);  // nothing offered after the refusal
  }
  {
    ZipWriter zw(keep);
    EXPECT_EQ(zw.Write("no entry"), Errc::ZipState);
  }
  {
    ZipWriter zw(keep);
    EXPECT_EQ(zw.Create(std::string(70'000, 'n')), Errc::NameTooLong);
  }
}

TEST_F(LogsZip, BundleEntriesInOrder) {
  TZ tz("UTC");
  for (bool previous : {false, true}) {
    SCOPED_TRACE(previous ? "with app.previous.log" : "without app.previous.log");
    fs::remove_all(dir_);
    auto h = open();
    std::error_code ec;
    h->Write("first app line\n");
    if (previous) WriteFile(dir_ / "app.previous.log", "older lines\n");
    // Twelve session logs, the newest one open.
    std::vector<std::string> sessions;
    for (int i = 0; i < 11; ++i) {
      sessions.push_back(sessionName("r" + std::to_string(i), At(March2 + i)));
      WriteFile(dir_ / sessions.back(), "session " + std::to_string(i) + "\n" + noise(i * 1000));
    }
    auto live = h->StartSession("live", "# header", At(March2 + 100), ec);
    ASSERT_TRUE(live);
    h->Write("second app line\n");

    std::string zip;
    ASSERT_FALSE(h->WriteBundle(
        [&](std::string_view b) {
          zip.append(b);
          return true;
        },
        {{"state.json", "{\"state\":1}"}, {"config.json", "{}"}, {"State.json", "upper first"}}));

    std::vector<Entry> want = {{"logs/app.log", logText("app.log")}};
    if (previous) want.push_back({"logs/app.previous.log", "older lines\n"});
    want.push_back({"logs/" + live->Name, logText(live->Name)});
    for (int i = 10; i >= 2; --i) want.push_back({"logs/" + sessions[i], logText(sessions[i])});
    want.push_back({"State.json", "upper first"});
    want.push_back({"config.json", "{}"});
    want.push_back({"state.json", "{\"state\":1}"});
    expectEntries(readBack(zip), want);
  }
}

TEST_F(LogsZip, BundleSinkRefusal) {
  auto h = open();
  h->Write(noise(100'000));
  EXPECT_EQ(h->WriteBundle([](std::string_view) { return false; }, {}), Errc::WriteFailed);
}

}  // namespace
}  // namespace logs
