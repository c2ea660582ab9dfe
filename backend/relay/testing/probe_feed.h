// FeedBuffer is the read loop of relay_probe and of the relay benchmark: it
// reads the tags of an accepted publish into a delay buffer the way the
// core's read loop does, each classified and stamped with its receive time.
// Header-only.
//
//   auto ec = co_await req.Accept();
//   if (ec) co_return;
//   co_await relay::FeedBuffer(req.Conn, buf);   // until the encoder goes
//   buf->Close();
#pragma once

#include "engine/buffer.h"
#include "media/classify.h"
#include "rtmp/conn.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>

namespace relay {

// FeedBuffer pushes every audio, video and data tag of conn into buf until
// the connection ends; tags of other kinds are left out. pushed, when set,
// sees each frame just before it is pushed.
inline boost::asio::awaitable<void> FeedBuffer(std::shared_ptr<rtmp::ServerConn> conn,
                                               std::shared_ptr<engine::Buffer> buf,
                                               std::function<void(const engine::Frame&)> pushed = {}) {
  rtmp::Message tag;
  for (;;) {
    // gcc 12 loses a coroutine's parameters when a co_await sits in a
    // condition, so the result goes to a local first.
    auto ec = co_await conn->ReadTag(tag);
    if (ec) co_return;
    std::span<const std::uint8_t> body;
    if (tag.Body) body = *tag.Body;
    media::Info in = media::Classify(tag.Type, body);
    std::uint8_t flags = 0;
    if (in.Kind == media::KindVideo)
      flags = engine::FlagVideo;
    else if (in.Kind == media::KindAudio)
      flags = engine::FlagAudio;
    else if (in.Kind == media::KindData)
      flags = engine::FlagData | engine::FlagHeader;
    else
      continue;
    if (in.Keyframe) flags |= engine::FlagKeyframe;
    if (in.Header) flags |= engine::FlagHeader;
    engine::Frame f{tag.Type, flags, tag.Timestamp, engine::Now(), tag.Body};
    if (pushed) pushed(f);
    buf->Push(std::move(f));
  }
}

}  // namespace relay
