#include "logs/zip.h"

#include "logs/logs.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace logs {

namespace {

constexpr std::size_t bufferSize = 4096;
constexpr std::size_t maxEntries = 0xFFFF;  // the end record counts entries in 16 bits
constexpr std::size_t maxName = 0xFFFF;
constexpr std::uint16_t version20 = 20;  // 2.0: Deflate and data descriptors
constexpr std::uint16_t flagDescriptor = 0x0008;
constexpr std::uint16_t flagUTF8 = 0x0800;
constexpr std::uint16_t methodDeflate = 8;
// zlib takes lengths as uInt; larger pieces go in slices of this size.
constexpr std::size_t maxSlice = 1u << 30;

void le16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

void le32(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

struct ZipWriter::Deflater {
  z_stream s{};
  bool ok = false;
  Deflater() { ok = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&s);
  }
};

ZipWriter::ZipWriter(Sink sink, std::uint64_t limit)
    : sink_(std::move(sink)), limit_(limit), z_(std::make_unique<Deflater>()) {
  buf_.reserve(bufferSize);
  if (!z_->ok) err_ = make_error_code(Errc::Deflate);
}

ZipWriter::~ZipWriter() = default;

std::error_code ZipWriter::fail(std::error_code ec) {
  if (!err_) err_ = ec;
  return err_;
}

void ZipWriter::put(std::string_view bytes) {
  offset_ += bytes.size();
  buf_.append(bytes);
  if (buf_.size() >= bufferSize) flush();
}

bool ZipWriter::flush() {
  if (!buf_.empty() && !sinkFailed_ && !sink_(buf_)) sinkFailed_ = true;
  buf_.clear();
  return !sinkFailed_;
}

std::error_code ZipWriter::Create(std::string_view name) {
  if (err_) return err_;
  if (closed_) return fail(make_error_code(Errc::ZipState));
  if (auto ec = finishEntry()) return ec;
  if (name.size() > maxName) return fail(make_error_code(Errc::NameTooLong));
  if (entries_.size() >= maxEntries || offset_ > limit_) return fail(make_error_code(Errc::TooLarge));

  Entry e;
  e.name = name;
  e.flags = flagDescriptor;
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    e.flags |= flagUTF8;
  e.offset = offset_;
  e.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  if (deflateReset(&z_->s) != Z_OK) return fail(make_error_code(Errc::Deflate));

  std::string h;
  le32(h, 0x04034b50);
  le16(h, version20);
  le16(h, e.flags);
  le16(h, methodDeflate);
  le16(h, 0);  // time
  le16(h, 0);  // date
  le32(h, 0);  // CRC and sizes follow the data
  le32(h, 0);
  le32(h, 0);
  le16(h, static_cast<std::uint16_t>(name.size()));
  le16(h, 0);  // extra field length
  h.append(name);
  put(h);
  entries_.push_back(std::move(e));
  open_ = true;
  return sinkFailed_ ? fail(make_error_code(Errc::WriteFailed)) : std::error_code{};
}

std::error_code ZipWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (!open_) return fail(make_error_code(Errc::ZipState));
  Entry& e = entries_.back();
  if (data.size() > limit_ - e.usize) return fail(make_error_code(Errc::TooLarge));
  for (std::string_view rest = data; !rest.empty();) {
    std::string_view slice = rest.substr(0, maxSlice);
    rest.remove_prefix(slice.size());
    e.crc = static_cast<std::uint32_t>(
        crc32(e.crc, reinterpret_cast<const Bytef*>(slice.data()), static_cast<uInt>(slice.size())));
    e.usize += slice.size();
    if (auto ec = deflateInto(slice, false)) return ec;
  }
  return {};
}

// deflateInto compresses data into the output, draining zlib completely;
// with finish it also ends the Deflate stream.
std::error_code ZipWriter::deflateInto(std::string_view data, bool finish) {
  Entry& e = entries_.back();
  z_stream& s = z_->s;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::array<char, 16384> out;
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&s, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return fail(make_error_code(Errc::Deflate));
    std::size_t n = out.size() - s.avail_out;
    e.csize += n;
    if (e.csize > limit_) return fail(make_error_code(Errc::TooLarge));
    put({out.data(), n});
    if (sinkFailed_) return fail(make_error_code(Errc::WriteFailed));
    if (finish ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) return {};
  }
}

std::error_code ZipWriter::finishEntry() {
  if (!open_) return {};
  open_ = false;
  if (auto ec = deflateInto({}, true)) return ec;
  const Entry& e = entries_.back();
  std::string d;
  le32(d, 0x08074b50);
  le32(d, e.crc);
  le32(d, e.csize);
  le32(d, e.usize);
  put(d);
  return sinkFailed_ ? fail(make_error_code(Errc::WriteFailed)) : std::error_code{};
}

std::error_code ZipWriter::Close() {
  if (err_) return err_;
  if (closed_) return fail(make_error_code(Errc::ZipState));
  if (auto ec = finishEntry()) return ec;
  closed_ = true;

  const std::uint64_t start = offset_;
  for (const Entry& e : entries_) {
    std::string h;
    le32(h, 0x02014b50);
    le16(h, version20);  // made by: MS-DOS attributes, version 2.0
    le16(h, version20);  // needed
    le16(h, e.flags);
    le16(h, methodDeflate);
    le16(h, 0);  // time
    le16(h, 0);  // date
    le32(h, e.crc);
    le32(h, e.csize);
    le32(h, e.usize);
    le16(h, static_cast<std::uint16_t>(e.name.size()));
    le16(h, 0);  // extra field length
    le16(h, 0);  // comment length
    le16(h, 0);  // disk number
    le16(h, 0);  // internal attributes
    le32(h, 0);  // external attributes
    le32(h, e.offset);
    h.append(e.name);
    put(h);
  }
  const std::uint64_t size = offset_ - start;
  if (start > limit_ || size > limit_) return fail(make_error_code(Errc::TooLarge));

  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);  // this disk
  le16(end, 0);  // disk with the directory
  le16(end, static_cast<std::uint16_t>(entries_.size()));
  le16(end, static_cast<std::uint16_t>(entries_.size()));
  le32(end, size);
  le32(end, start);
  le16(end, 0);  // comment length
  put(end);
  if (!flush()) return fail(make_error_code(Errc::WriteFailed));
  return {};
}

}  // namespace logs
