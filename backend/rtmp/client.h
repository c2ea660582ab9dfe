// The client side of an RTMP connection: publish to a server and write tags.
//
// - ClientSession is the exchange as a state machine without I/O: the
//   handshake, connect, releaseStream, FCPublish, createStream and publish,
//   then acknowledgements and ping answers for as long as the connection
//   lives. Tests and the fuzz target feed it bytes directly.
// - Transport is the byte stream beneath a client connection, plain TCP or
//   TLS, with deadlines; relay makes the real ones.
// - OutWriter is the 64 KiB write buffer: chunk headers are copied into it,
//   tag bodies are only referenced until they are written.
// - ClientConn runs a ClientSession over a Transport with Asio coroutines;
//   after the publish a background reader keeps reading and fires Closed()
//   when the server hangs up or the connection fails.
//
//   auto conn = std::make_shared<rtmp::ClientConn>(transport, url);
//   transport->SetDeadline(Clock::now() + 15s);
//   if (auto ec = co_await conn->Publish()) fail(ec, conn->Detail());
//   transport->SetDeadline(Transport::Never);
//   transport->SetWriteDeadline(Clock::now() + 10s);
//   co_await conn->WriteTag(rtmp::MsgVideo, ts, body);   // flushes at 64 KiB
//   co_await conn->Writer().Flush();
//   co_await conn->Closed()->AsyncWait(use_awaitable);   // the server hung up
//
// Every operation of a ClientConn, its OutWriter and its Transport runs on
// the Transport's executor (a strand when the io_context has several
// threads).
#pragma once

#include "common/body.h"
#include "common/signal.h"
#include "rtmp/amf.h"
#include "rtmp/chunk.h"
#include "rtmp/control.h"
#include "rtmp/url.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace rtmp {

enum class ClientState {
  HandshakeS0S1,  // C0+C1 sent, waiting for S0+S1
  HandshakeS2,    // C2 sent, waiting for S2
  Connect,        // connect sent, waiting for its _result
  CreateStream,   // releaseStream, FCPublish, createStream sent
  Publish,        // publish sent, waiting for onStatus
  Publishing,     // the publish was answered with level "status"
  Ended,          // an error; see Err()
};

// The exchange's fixed values, as the server sees them.
inline constexpr std::uint32_t kClientWindow = 2500000;
inline constexpr std::uint32_t kClientChunkSize = 65536;
inline constexpr const char* kClientFlashVer = "LNX 9,0,124,2";

// Chunk streams of the client's messages.
inline constexpr std::uint32_t kChunkStreamControl = 2;
inline constexpr std::uint32_t kChunkStreamCommand = 3;
inline constexpr std::uint32_t kChunkStreamAudioData = 4;
inline constexpr std::uint32_t kChunkStreamOther = 5;
inline constexpr std::uint32_t kChunkStreamVideo = 6;

// PublishTarget is how a URL's request path (with its query) names the
// application and the stream: split at "/", with one or two segments the
// first is the application and the second the stream; with more, the first
// two joined by "/" are the application and the rest the stream. TcURL is
// scheme, host and "/" + application without a query.
struct PublishTarget {
  std::string App;
  std::string Stream;
  std::string TcURL;
};
PublishTarget SplitTarget(const URL& url);

struct ClientOptions {
  // Servers send a few small messages to a publisher; anything large is
  // refused instead of buffered.
  ChunkLimits Limits{.MaxChunkStreams = 16, .MaxPartialBytes = 1 << 20};
  AMFLimits AMF;
};

class ClientSession {
 public:
  explicit ClientSession(const URL& url, ClientOptions opt = {});

  // Feed consumes what it can of data[0:n] and returns how many bytes it
  // used; the rest must be offered again with more bytes appended. After an
  // error it takes nothing.
  std::size_t Feed(const std::uint8_t* data, std::size_t n);
  const boost::system::error_code& Err() const { return err_; }
  // Detail names what the server said when it refused: the information
  // object's code and description, or the failing command.
  const std::string& Detail() const { return detail_; }
  ClientState State() const { return state_; }
  const PublishTarget& Target() const { return target_; }

  // Output holds the bytes to send, C0+C1 from the start; the caller
  // clears what it took.
  std::vector<std::uint8_t>& Output() { return out_; }

  // Status is the information object of the publish answer (an Object with
  // level, code, description); Undefined before.
  const Value& Status() const { return status_; }
  // StreamID is the message stream createStream gave.
  std::uint32_t StreamID() const { return streamID_; }

 private:
  void handle(const Message& m);
  void command(const Message& m);
  void afterHandshake();
  void sendControl(std::uint8_t type, const std::vector<std::uint8_t>& body);
  void sendCommand(std::uint32_t streamID, const std::vector<Value>& values);
  void fail(boost::system::error_code ec, std::string detail = {});

  ClientOptions opt_;
  PublishTarget target_;
  ClientState state_ = ClientState::HandshakeS0S1;
  boost::system::error_code err_;
  std::string detail_;
  ChunkReader reader_;
  std::uint32_t outChunkSize_ = 128;
  std::vector<std::uint8_t> out_;
  Value status_;
  std::uint32_t streamID_ = 0;
  PeerControl control_;
};

// Transport is the byte stream beneath a client connection. A deadline that
// passes while an operation waits ends it with Errc::Timeout and aborts the
// transport; an operation started after its deadline fails at once.
class Transport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point Never = Clock::time_point::max();

  virtual ~Transport() = default;
  virtual boost::asio::any_io_executor Executor() = 0;
  // ReadSome reads at least one byte into b, bounded by the read deadline;
  // eof when the peer closed.
  virtual boost::asio::awaitable<boost::system::error_code> ReadSome(boost::asio::mutable_buffer b, std::size_t& n) = 0;
  // Write writes all of bufs by the given deadline.
  virtual boost::asio::awaitable<boost::system::error_code> Write(std::span<const boost::asio::const_buffer> bufs,
                                                                  Clock::time_point deadline) = 0;
  // TryWrite writes from the start of bufs what the stream takes without
  // waiting and returns how many bytes that was: 0 when it would have to
  // wait, or for a transport that cannot write without waiting. ec is set
  // only when the write failed.
  virtual std::size_t TryWrite(std::span<const boost::asio::const_buffer>, boost::system::error_code&) { return 0; }
  // Close ends the connection after what was written: the peer gets the
  // end of the stream after every byte sent, waiting operations fail at
  // once, and what the peer still sends is read and dropped until it
  // closes too (at most a few seconds), so that no reset can make it lose
  // the last bytes we sent.
  virtual void Close() = 0;
  // Abort ends the connection at once.
  virtual void Abort() = 0;

  // SetDeadline sets the read and the write deadline; a read already
  // waiting takes the new one.
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    writeDeadline_ = t;
  }
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  // SetWriteDeadline bounds the writes made on the caller's behalf
  // (OutWriter::Flush and the flushes of ClientConn's writes).
  void SetWriteDeadline(Clock::time_point t) { writeDeadline_ = t; }
  Clock::time_point WriteDeadline() const { return writeDeadline_; }

 private:
  Clock::time_point writeDeadline_ = Never;
};

// OutWriter gathers bytes to send: small pieces are copied, bodies are
// referenced (and kept alive) until written. One write runs at a time; a
// flush that finds one running waits for it and then writes what is left.
// The first write error sticks: every later flush returns it.
class OutWriter {
 public:
  static constexpr std::size_t kSize = 64 << 10;

  explicit OutWriter(std::shared_ptr<Transport> t);

  std::size_t Buffered() const { return pending_.size; }
  bool Full() const { return pending_.size >= kSize; }
  void Put(std::span<const std::uint8_t> bytes);
  void PutBody(const common::Body& body, std::size_t offset, std::size_t length);

  // Flush writes everything buffered, bounded by the transport's write
  // deadline; FlushBy with a deadline of its own.
  boost::asio::awaitable<boost::system::error_code> Flush();
  boost::asio::awaitable<boost::system::error_code> FlushBy(Transport::Clock::time_point deadline);
  // TryFlush writes what the transport takes at once, before the write
  // deadline; true when nothing is left. What is left goes out with the
  // next Flush, which also reports a failure.
  bool TryFlush();
  bool Writing() const { return writing_; }

 private:
  struct piece {
    const std::uint8_t* data;  // nullptr: `offset` into the batch's bytes
    std::size_t offset;
    std::size_t length;
  };
  struct batch {
    std::vector<std::uint8_t> bytes;
    std::vector<piece> pieces;
    std::vector<common::Body> keep;
    std::size_t size = 0;
    void clear();
    void drop(std::size_t n);  // drops the first n bytes
  };

  void gather(const batch& b);

  std::shared_ptr<Transport> t_;
  batch pending_, inflight_;
  std::vector<boost::asio::const_buffer> bufs_;
  bool writing_ = false;
  boost::system::error_code err_;
  boost::asio::steady_timer written_;  // cancelled when a write ends, waking the flushes that wait
};

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(std::shared_ptr<Transport> t, const URL& url, ClientOptions opt = {});

  // Publish runs the handshake, connect and publish and waits for the
  // answer, within the transport's deadlines. On success (the answer's
  // level was "status"; see Status() for its code) the background reader
  // starts.
  boost::asio::awaitable<boost::system::error_code> Publish();
  const Value& Status() const { return session_.Status(); }
  const std::string& Detail() const { return session_.Detail(); }
  std::uint32_t StreamID() const { return session_.StreamID(); }

  // WriteTag queues a message on the publish's message stream: audio and
  // data on chunk stream 4, video on 6, anything else on 5. The body is
  // referenced, not copied. The buffer is flushed when it holds 64 KiB.
  boost::asio::awaitable<boost::system::error_code> WriteTag(std::uint8_t type, std::uint32_t timestamp,
                                                             const common::Body& body);
  // PutTag queues as WriteTag does but never flushes, so it needs no
  // coroutine: the caller flushes once Writer().Full() (or when it likes).
  boost::system::error_code PutTag(std::uint8_t type, std::uint32_t timestamp, const common::Body& body);
  // WriteRaw queues any message, its body copied (protocol control, user
  // control).
  boost::asio::awaitable<boost::system::error_code> WriteRaw(std::uint32_t chunkStream, std::uint8_t type,
                                                             std::uint32_t timestamp, std::uint32_t streamID,
                                                             std::span<const std::uint8_t> body);
  OutWriter& Writer() { return *writer_; }
  std::shared_ptr<OutWriter> WriterPtr() const { return writer_; }

  // Closed fires when the background reader ends: the server closed the
  // connection, a read failed or the session failed.
  common::SignalPtr Closed() const { return closed_; }
  // ReadErr is why the reader ended (eof when the server hung up).
  const boost::system::error_code& ReadErr() const { return readErr_; }

 private:
  boost::asio::awaitable<boost::system::error_code> readMore();
  boost::asio::awaitable<void> readLoop();
  void takeOutput();
  boost::asio::awaitable<boost::system::error_code> queued();

  std::shared_ptr<Transport> t_;
  std::shared_ptr<OutWriter> writer_;
  ClientSession session_;
  std::vector<std::uint8_t> in_;
  std::size_t have_ = 0;
  std::vector<std::uint8_t> scratch_;
  common::SignalPtr closed_;
  boost::system::error_code readErr_;
};

}  // namespace rtmp
