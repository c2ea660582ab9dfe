#include "rtmp/client.h"

#include "rtmp/control.h"
#include "rtmp/error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstring>
#include <random>

namespace rtmp {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

namespace {

constexpr std::size_t kClientReadBuffer = 16 << 10;
constexpr auto kReplyWriteLimit = std::chrono::seconds(10);
constexpr double kTxnConnect = 1, kTxnCreateStream = 4, kTxnPublish = 5;

// infoObject is the last object among a command's arguments after the
// transaction id: the information object of _result, _error and onStatus.
const Value* infoObject(const std::vector<Value>& args) {
  for (std::size_t i = args.size(); i > 2; i--) {
    const Value& v = args[i - 1];
    if (v.Type == AMFType::Object || v.Type == AMFType::EcmaArray) return &v;
  }
  return nullptr;
}

std::string describe(const Value* info) {
  if (!info) return {};
  std::string code(info->Get("code") ? info->Get("code")->StringOr("") : "");
  std::string desc(info->Get("description") ? info->Get("description")->StringOr("") : "");
  return desc.empty() ? code : code + " " + desc;
}

bool levelStatus(const Value* info) {
  const Value* level = info ? info->Get("level") : nullptr;
  return level && level->StringOr("") == "status";
}

}  // namespace

PublishTarget SplitTarget(const URL& url) {
  std::string path = url.Path;
  if (!url.RawQuery.empty()) path += "?" + url.RawQuery;
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::vector<std::string_view> seg;
  for (;;) {
    auto slash = p.find('/');
    seg.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  PublishTarget t;
  if (seg.size() <= 2) {
    t.App = seg[0];
    if (seg.size() == 2) t.Stream = seg[1];
  } else {
    t.App = std::string(seg[0]) + "/" + std::string(seg[1]);
    for (std::size_t i = 2; i < seg.size(); i++) {
      if (i > 2) t.Stream += "/";
      t.Stream += seg[i];
    }
  }
  t.TcURL = url.Scheme + "://" + url.HostPort() + "/" + t.App.substr(0, t.App.find('?'));
  return t;
}

ClientSession::ClientSession(const URL& url, ClientOptions opt)
    : opt_(opt), target_(SplitTarget(url)), reader_(opt.Limits) {
  // C0, then C1: time and zero fields, then bytes the server echoes.
  out_.resize(1 + kHandshakeSize);
  out_[0] = 3;
  thread_local std::mt19937 rng{std::random_device{}()};
  for (std::size_t i = 9; i < out_.size(); i++) out_[i] = static_cast<std::uint8_t>(rng());
}

void ClientSession::fail(error_code ec, std::string detail) {
  err_ = ec;
  detail_ = std::move(detail);
  state_ = ClientState::Ended;
}

std::size_t ClientSession::Feed(const std::uint8_t* data, std::size_t n) {
  std::size_t used = 0;
  while (!err_) {
    std::size_t avail = n - used;
    if (state_ == ClientState::HandshakeS0S1) {
      if (avail >= 1 && data[used] != 3) {
        fail(Errc::BadVersion);
        break;
      }
      if (avail < 1 + kHandshakeSize) break;
      // C2 echoes S1 at once; some servers hold S2 back until they have it.
      out_.insert(out_.end(), data + used + 1, data + used + 1 + kHandshakeSize);
      used += 1 + kHandshakeSize;
      state_ = ClientState::HandshakeS2;
      continue;
    }
    if (state_ == ClientState::HandshakeS2) {
      if (avail < kHandshakeSize) break;
      used += kHandshakeSize;  // S2's content is not checked
      afterHandshake();
      continue;
    }
    Message m;
    error_code ec;
    if (!reader_.Next(data, n, used, m, ec)) {
      if (ec) fail(ec);
      break;
    }
    handle(m);
  }
  std::vector<std::uint8_t> ack;
  if (!err_ && control_.Received(used, ack)) sendControl(MsgAck, ack);
  return used;
}

void ClientSession::afterHandshake() {
  sendControl(MsgWindowAckSize, UInt32Body(kClientWindow));
  sendControl(MsgSetPeerBandwidth, PeerBandwidthBody(kClientWindow, kPeerBandwidthDynamic));
  sendControl(MsgSetChunkSize, UInt32Body(kClientChunkSize));
  outChunkSize_ = kClientChunkSize;
  sendCommand(0, {Value::Str("connect"), Value::Num(kTxnConnect),
                  Value::Object({{"app", Value::Str(target_.App)},
                                 {"flashVer", Value::Str(kClientFlashVer)},
                                 {"tcUrl", Value::Str(target_.TcURL)},
                                 {"fpad", Value::Boolean(false)},
                                 {"capabilities", Value::Num(15)},
                                 {"audioCodecs", Value::Num(4071)},
                                 {"videoCodecs", Value::Num(252)},
                                 {"videoFunction", Value::Num(1)}})});
  state_ = ClientState::Connect;
}

void ClientSession::handle(const Message& m) {
  std::vector<std::uint8_t> reply;
  if (control_.Handle(m, reply)) return sendControl(MsgUserControl, reply);
  // Set Chunk Size and Abort took effect in the reader; acknowledgements,
  // bandwidth and anything else but commands need no action.
  if (m.Type == MsgCommandAMF0 || m.Type == MsgCommandAMF3) command(m);
}

void ClientSession::command(const Message& m) {
  std::vector<Value> args;
  if (auto ec = DecodeCommand(m, opt_.AMF, args)) return fail(ec);
  const std::string& name = args[0].String;
  double txn = args[1].Type == AMFType::Number ? args[1].Number : -1;
  bool result = name == "_result", error = name == "_error";
  const Value* info = infoObject(args);
  switch (state_) {
    case ClientState::Connect:
      if ((!result && !error) || txn != kTxnConnect) return;
      if (error || !levelStatus(info)) return fail(Errc::ConnectRejected, describe(info));
      sendCommand(0, {Value::Str("releaseStream"), Value::Num(2), Value::Null(), Value::Str(target_.Stream)});
      sendCommand(0, {Value::Str("FCPublish"), Value::Num(3), Value::Null(), Value::Str(target_.Stream)});
      sendCommand(0, {Value::Str("createStream"), Value::Num(kTxnCreateStream), Value::Null()});
      state_ = ClientState::CreateStream;
      return;
    case ClientState::CreateStream: {
      // The answers to releaseStream and FCPublish (2 and 3), onBWDone and
      // onFCPublish are of no interest.
      if ((!result && !error) || txn != kTxnCreateStream) return;
      if (error) return fail(Errc::Rejected, "createStream " + describe(info));
      const Value* id = args.size() > 3 ? &args[3] : nullptr;
      if (!id || id->Type != AMFType::Number || !(id->Number >= 0 && id->Number <= 0xFFFFFFFF) ||
          id->Number != std::floor(id->Number)) {
        return fail(Errc::BadCommand, "createStream");
      }
      streamID_ = static_cast<std::uint32_t>(id->Number);
      sendCommand(streamID_, {Value::Str("publish"), Value::Num(kTxnPublish), Value::Null(), Value::Str(target_.Stream),
                              Value::Str(target_.App)});
      state_ = ClientState::Publish;
      return;
    }
    case ClientState::Publish:
      if (name != "onStatus") return;
      if (!levelStatus(info)) return fail(Errc::Rejected, describe(info));
      status_ = *info;
      state_ = ClientState::Publishing;
      return;
    default:
      // While publishing the server's status messages change nothing; the
      // connection ends when the server closes it.
      return;
  }
}

void ClientSession::sendControl(std::uint8_t type, const std::vector<std::uint8_t>& body) {
  PutMessage(out_, outChunkSize_, kChunkStreamControl, type, 0, 0, body);
}

void ClientSession::sendCommand(std::uint32_t streamID, const std::vector<Value>& values) {
  std::vector<std::uint8_t> body;
  for (const auto& v : values) EncodeAMF0(body, v);
  PutMessage(out_, outChunkSize_, kChunkStreamCommand, MsgCommandAMF0, 0, streamID, body);
}

// OutWriter

void OutWriter::batch::clear() {
  bytes.clear();
  pieces.clear();
  keep.clear();
  size = 0;
}

OutWriter::OutWriter(std::shared_ptr<Transport> t) : t_(std::move(t)), written_(t_->Executor(), Transport::Never) {
  pending_.bytes.reserve(4096);
}

void OutWriter::Put(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto& b = pending_;
  if (!b.pieces.empty() && !b.pieces.back().data && b.pieces.back().offset + b.pieces.back().length == b.bytes.size()) {
    b.pieces.back().length += bytes.size();
  } else {
    b.pieces.push_back({nullptr, b.bytes.size(), bytes.size()});
  }
  b.bytes.insert(b.bytes.end(), bytes.begin(), bytes.end());
  b.size += bytes.size();
}

void OutWriter::PutBody(const common::Body& body, std::size_t offset, std::size_t length) {
  if (length == 0) return;
  auto& b = pending_;
  if (b.keep.empty() || b.keep.back() != body) b.keep.push_back(body);
  b.pieces.push_back({body->data() + offset, 0, length});
  b.size += length;
}

void OutWriter::batch::drop(std::size_t n) {
  size -= n;
  std::size_t gone = 0;
  while (n > 0) {
    piece& p = pieces[gone];
    std::size_t take = std::min(n, p.length);
    if (p.data) {
      p.data += take;
    } else {
      p.offset += take;
    }
    p.length -= take;
    n -= take;
    if (p.length == 0) gone++;
  }
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(gone));
}

void OutWriter::gather(const batch& b) {
  bufs_.clear();
  for (const auto& p : b.pieces) bufs_.emplace_back(p.data ? p.data : b.bytes.data() + p.offset, p.length);
}

bool OutWriter::TryFlush() {
  if (pending_.size == 0) return !err_;
  if (err_ || writing_ || Transport::Clock::now() >= t_->WriteDeadline()) return false;
  gather(pending_);
  error_code ec;
  std::size_t n = t_->TryWrite(bufs_, ec);
  if (ec) {
    err_ = ec;
    return false;
  }
  if (n == pending_.size) {
    pending_.clear();
    return true;
  }
  pending_.drop(n);
  return false;
}

awaitable<error_code> OutWriter::Flush() { return FlushBy(t_->WriteDeadline()); }

awaitable<error_code> OutWriter::FlushBy(Transport::Clock::time_point deadline) {
  for (;;) {
    if (err_) co_return err_;
    if (writing_) {
      co_await written_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (pending_.size == 0) co_return error_code{};
    std::swap(pending_, inflight_);
    gather(inflight_);
    writing_ = true;
    auto ec = co_await t_->Write(bufs_, deadline);
    writing_ = false;
    inflight_.clear();
    if (ec) err_ = ec;
    written_.cancel();
  }
}

// ClientConn

ClientConn::ClientConn(std::shared_ptr<Transport> t, const URL& url, ClientOptions opt)
    : t_(std::move(t)),
      writer_(std::make_shared<OutWriter>(t_)),
      session_(url, opt),
      in_(kClientReadBuffer),
      closed_(common::Signal::Make()) {}

void ClientConn::takeOutput() {
  auto& out = session_.Output();
  writer_->Put(out);
  out.clear();
}

awaitable<error_code> ClientConn::readMore() {
  // The session takes every whole header and all payload it is given, so
  // what stays behind is shorter than the buffer.
  if (have_ == in_.size()) co_return make_error_code(Errc::BadState);
  std::size_t n = 0;
  if (auto ec = co_await t_->ReadSome(asio::buffer(in_.data() + have_, in_.size() - have_), n)) co_return ec;
  have_ += n;
  std::size_t used = session_.Feed(in_.data(), have_);
  std::memmove(in_.data(), in_.data() + used, have_ - used);
  have_ -= used;
  co_return session_.Err();
}

awaitable<error_code> ClientConn::Publish() {
  if (session_.State() != ClientState::HandshakeS0S1) co_return make_error_code(Errc::BadState);
  while (session_.State() != ClientState::Publishing) {
    takeOutput();
    if (auto ec = co_await writer_->Flush()) co_return ec;
    if (auto ec = co_await readMore()) co_return ec;
  }
  takeOutput();
  if (auto ec = co_await writer_->Flush()) co_return ec;
  asio::co_spawn(
      t_->Executor(), [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
  co_return error_code{};
}

awaitable<void> ClientConn::readLoop() {
  for (;;) {
    auto ec = co_await readMore();
    if (!ec && !session_.Output().empty()) {
      takeOutput();
      // Answers go out at once unless a write is under way, which takes
      // them along; their deadline is their own, not the caller's.
      if (!writer_->Writing()) ec = co_await writer_->FlushBy(Transport::Clock::now() + kReplyWriteLimit);
    }
    if (ec) {
      readErr_ = ec;
      closed_->Fire();
      co_return;
    }
  }
}

awaitable<error_code> ClientConn::queued() {
  if (writer_->Full()) co_return co_await writer_->Flush();
  co_return error_code{};
}

awaitable<error_code> ClientConn::WriteTag(std::uint8_t type, std::uint32_t timestamp, const common::Body& body) {
  if (auto ec = PutTag(type, timestamp, body)) co_return ec;
  co_return co_await queued();
}

error_code ClientConn::PutTag(std::uint8_t type, std::uint32_t timestamp, const common::Body& body) {
  if (session_.State() != ClientState::Publishing) return make_error_code(Errc::BadState);
  std::uint32_t cs = type == MsgVideo                                                 ? kChunkStreamVideo
                     : type == MsgAudio || type == MsgDataAMF0 || type == MsgDataAMF3 ? kChunkStreamAudioData
                                                                                      : kChunkStreamOther;
  std::size_t size = common::BodySize(body);
  std::size_t pos = 0;
  do {
    scratch_.clear();
    PutChunkHeader(scratch_, pos == 0, cs, type, timestamp, static_cast<std::uint32_t>(size), session_.StreamID());
    writer_->Put(scratch_);
    std::size_t take = std::min<std::size_t>(kClientChunkSize, size - pos);
    if (take > 0) writer_->PutBody(body, pos, take);
    pos += take;
  } while (pos < size);
  return {};
}

awaitable<error_code> ClientConn::WriteRaw(std::uint32_t chunkStream, std::uint8_t type, std::uint32_t timestamp,
                                           std::uint32_t streamID, std::span<const std::uint8_t> body) {
  if (session_.State() != ClientState::Publishing) co_return make_error_code(Errc::BadState);
  scratch_.clear();
  PutMessage(scratch_, kClientChunkSize, chunkStream, type, timestamp, streamID, body);
  writer_->Put(scratch_);
  co_return co_await queued();
}

}  // namespace rtmp
