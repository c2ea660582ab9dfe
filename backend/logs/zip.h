// ZipWriter streams a zip archive to a sink without seeking: every entry is
// raw Deflate with its CRC and sizes in a data descriptor after the data,
// DOS date and time 0, no extra fields, and the central directory at Close.
// Output reaches the sink in pieces of at least 4096 bytes (except the
// last). Archives that would need ZIP64 are refused with Errc::TooLarge.
//
//   logs::ZipWriter zw([&](std::string_view b) { out.append(b); return true; });
//   if (auto ec = zw.Create("logs/app.log")) return ec;
//   if (auto ec = zw.Write(text)) return ec;
//   return zw.Close();
//
// The first error sticks: every later call returns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace logs {

class ZipWriter {
 public:
  using Sink = std::function<bool(std::string_view)>;

  // limit is the largest size or offset the archive may hold (the classic
  // format's 0xFFFFFFFF; tests pass less).
  explicit ZipWriter(Sink sink, std::uint64_t limit = 0xFFFFFFFF);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Create ends the current entry and starts the entry name.
  std::error_code Create(std::string_view name);
  // Write adds data to the current entry.
  std::error_code Write(std::string_view data);
  // Close ends the current entry and writes the central directory.
  std::error_code Close();

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0;
    std::uint64_t usize = 0;
    std::uint64_t offset = 0;
  };
  struct Deflater;

  std::error_code fail(std::error_code ec);
  std::error_code deflateInto(std::string_view data, bool finish);
  std::error_code finishEntry();
  void put(std::string_view bytes);
  bool flush();

  Sink sink_;
  std::uint64_t limit_;
  std::unique_ptr<Deflater> z_;
  std::string buf_;
  bool sinkFailed_ = false;
  std::uint64_t offset_ = 0;  // bytes handed to put so far
  std::vector<Entry> entries_;
  bool open_ = false;  // entries_.back() takes data
  bool closed_ = false;
  std::error_code err_;
};

}  // namespace logs
