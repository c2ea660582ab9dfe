/*
 * Runs Save against a fresh temporary folder and checks the files and the Info it leaves, after
 * success and after failures at different stages. Synthetic streams with numbered payloads let the
 * tests recognise a sample by its byte value at an offset in the file. writeImage is also driven
 * directly with a long payload list and a full device, and the names, JSON and error texts are
 * compared as exact strings.
 */
#include "clip/mp4.h"
#include "clip/testing/tags.h"
#include "rtmp/testing/flv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

namespace clip {
namespace {

namespace fs = std::filesystem;
using engine::FlagHeader;
using engine::FlagKeyframe;
using testing::Frame;

struct Stream {
  std::vector<engine::Frame> headers, frames;
};

// stream is one second of 30 fps video with AAC audio; each payload's
// first byte numbers it.
Stream stream() {
  Stream s;
  s.headers = {Frame(9, 0, testing::H264Header(testing::AVCRecord(320, 240)), FlagHeader),
               Frame(8, 0, testing::AACHeader(testing::ASC(3, 2)), FlagHeader)};
  for (std::uint32_t i = 0; i < 30; ++i) {
    // Integer division gives 5000, 5033, 5066 and so on up to 5966. Video payloads are filled with
    // 0x10 to 0x2D and audio with 0x80 to 0x9D, so a byte from the file tells both its kind and
    // its number.
    s.frames.push_back(Frame(9, 5000 + i * 1000 / 30, testing::H264Frame(i == 0, 0, testing::Bytes(100 + i, 0x10 + i)),
                             i == 0 ? FlagKeyframe : 0));
    s.frames.push_back(Frame(8, 5000 + i * 1000 / 30 + 5, testing::AACFrame(testing::Bytes(20, 0x80 + i))));
  }
  return s;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator also reports names that begin with a dot, so a leftover temporary file would show
  // up here. Its order is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

testing::Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class ClipSave : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rtmp::testing::TempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ClipSave, WritesTheClip) {
  const Stream s = stream();
  const fs::path target = dir_ / "a" / "b" / "clip.mp4";
  Info info;
  ASSERT_FALSE(Save(target, s.headers, s.frames, info));
  EXPECT_EQ(info.Path, target.string());
  EXPECT_EQ(info.DurationMs, 999);  // 966 ms of gaps, and the last one repeated
  EXPECT_EQ(info.Width, 320);
  EXPECT_EQ(info.Height, 240);
  EXPECT_TRUE(info.HasAudio);
  EXPECT_EQ(entries(dir_ / "a" / "b"), std::vector<std::string>{"clip.mp4"});
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  // The process umask may take bits away from 0755, so the test asks only that no other permission
  // bit is set.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  // The clip is its temporary file renamed: the owner's alone.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const testing::Bytes file = readFile(target);
  EXPECT_EQ(static_cast<std::int64_t>(file.size()), info.Bytes);
  std::vector<testing::Box> boxes;
  ASSERT_TRUE(testing::ReadBoxes(file, 0, boxes));
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].type + boxes[1].type + boxes[2].type, "ftypmoovmdat");
  // The first sample is the keyframe's payload, right after the mdat header.
  const auto stco = testing::Find(boxes, "moov/trak/mdia/minf/stbl/stco");
  // One table per track, in track order: video first, then audio.
  ASSERT_EQ(stco.size(), 2u);
  // The first offset follows 16 bytes: 8 of box header, 4 of version and flags, and 4 of entry
  // count.
  const std::uint32_t first = testing::Be32(file, stco[0]->offset + 16);
  EXPECT_EQ(first, boxes[2].offset + 8);
  EXPECT_EQ(file[first], 0x10);
  EXPECT_EQ(file[first + 100], 0x80);  // then the audio frame 5 ms later
  // The last audio frame is stamped 5971, after the last video frame at 5966, so its payload ends
  // the file.
  EXPECT_EQ(file.back(), 0x80 + 29);

  // A second clip of other frames replaces the file.
  Stream shorter = stream();
  // Video and audio alternate, so ten entries are five frames of each.
  shorter.frames.resize(10);
  ASSERT_FALSE(Save(target, shorter.headers, shorter.frames, info));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(target)), info.Bytes);
  EXPECT_LT(info.Bytes, static_cast<std::int64_t>(file.size()));
  EXPECT_EQ(entries(dir_ / "a" / "b"), std::vector<std::string>{"clip.mp4"});
}

TEST_F(ClipSave, FailuresLeaveNothing) {
  const Stream s = stream();
  // The configuration record breaks off after nine bytes, so build fails while reading it and the
  // folder must not appear.
  const std::vector<engine::Frame> cutHeader = {
      Frame(9, 0, testing::H264Header(testing::Bytes{1, 66, 0, 30, 0xFF, 0xE1, 0, 40, 0x67}), FlagHeader)};
  const std::vector<engine::Frame> none;
  // A file cannot be renamed over a folder. This case gets as far as the last step, with the
  // temporary file fully written, and so tests its removal.
  fs::create_directory(dir_ / "taken.mp4");
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    const char* name;
    fs::path target;
    std::span<const engine::Frame> headers, frames;
    // A condition can hold both clip errors and portable system errors, so one column serves all
    // the cases.
    boost::system::error_condition want;
    std::string text;  // the start of the message
  };
  const Case cases[] = {
      {"no frames", dir_ / "new" / "c.mp4", s.headers, none, ErrNoFootage.default_error_condition(),
       "clip: no footage in the buffer"},
      {"cut-off avcC", dir_ / "new" / "c.mp4", cutHeader, s.frames,
       make_error_code(Errc::UnreadableVideoConfig).default_error_condition(),
       "clip: unreadable video configuration: "},
      {"target is a folder", dir_ / "taken.mp4", s.headers, s.frames, boost::system::errc::is_a_directory,
       "rename " + (dir_ / ".zentuclip-").string()},
      {"folder is a file", dir_ / "file" / "c.mp4", s.headers, s.frames, boost::system::errc::not_a_directory,
       "mkdir " + (dir_ / "file").string() + ": "},
  };
  for (const auto& c : cases) {
    // Every field starts with a value other than its default, so the empty Path and zero Bytes
    // below show that Save cleared them.
    Info info{"x", 1, 1, 1, 1, true};
    Error err = Save(c.target, c.headers, c.frames, info);
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Message();
    // Searching backwards from position 0 can match only at the start. The rest of the text
    // varies, as it holds the random part of the temporary name or the system's wording.
    EXPECT_EQ(err.Message().rfind(c.text, 0), 0u) << c.name << ": " << err.Message();
    EXPECT_EQ(info.Path, "") << c.name;
    EXPECT_EQ(info.Bytes, 0) << c.name;
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"file", "taken.mp4"})) << c.name;
    EXPECT_TRUE(fs::is_empty(dir_ / "taken.mp4")) << c.name;
  }
}

TEST(ClipWriteImage, WritesEveryPayloadInOrder) {
  // More payloads than one writev takes.
  std::vector<testing::Bytes> bodies;
  // Sizes run from 0 to 6, so 429 of the payloads are empty and must be skipped. The other 2571
  // and the head make 2572 entries, more than the 1024 Linux takes in one call.
  for (int i = 0; i < 3000; ++i)
    bodies.push_back(testing::Bytes(static_cast<std::size_t>(i % 7), static_cast<std::uint8_t>(i)));
  image img;
  img.head = {'h', 'e', 'a', 'd'};
  testing::Bytes want = img.head;
  for (const auto& b : bodies) {
    // The payload is a view into bodies, which therefore has to live until writeImage is done.
    img.payloads.push_back(b);
    want.insert(want.end(), b.begin(), b.end());
  }
  const fs::path dir = rtmp::testing::TempDir();
  const fs::path file = dir / "out";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(writeImage(fd, img, file.string()));
  ::close(fd);
  EXPECT_EQ(readFile(file), want);
  fs::remove_all(dir);

  // On Linux every write to this device fails for lack of space, which tests the error path
  // without filling a disk. Where it cannot be opened, the check is skipped.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    Error err = writeImage(full, img, "/dev/full");
    EXPECT_TRUE(err.Is(boost::system::errc::no_space_on_device));
    EXPECT_EQ(err.Message().rfind("write /dev/full: ", 0), 0u) << err.Message();
    ::close(full);
  }
}

TEST(Clip, NameIsLocalTime) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 21;
  t.tm_min = 7;
  t.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving applies, so the test holds in
  // any time zone.
  t.tm_isdst = -1;
  // The extra 999 ms must not move the name on to the next second.
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(999);
  EXPECT_EQ(Name(at), "ZentuDelay_2026-03-05_21-07-09.mp4");
}

TEST(Clip, InfoJSONAndErrorTexts) {
  const Info info{"/c/x.mp4", 133, 4096, 854, 480, true};
  // The comparison covers key order too, which ordered_json keeps as inserted.
  EXPECT_EQ(ToJson(info).dump(),
            R"({"path":"/c/x.mp4","durationMs":133,"bytes":4096,"width":854,"height":480,"hasAudio":true})");
  EXPECT_EQ((UnsupportedError{"", ""}).Message(), "clip: cannot pack unknown video with none audio into mp4");
  EXPECT_EQ((UnsupportedError{"VP6", "MP3"}).Message(), "clip: cannot pack VP6 video with MP3 audio into mp4");
  EXPECT_EQ(Error(Errc::NoFootage).Message(), "clip: no footage in the buffer");
  EXPECT_TRUE(Error(Errc::NoFootage).Is(ErrNoFootage));
  EXPECT_FALSE(Error());
}

}  // namespace
}  // namespace clip
