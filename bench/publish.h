// publishCode plays an encoder on the RTMP input for the benchmarks: the
// handshake, connect and publish on p, then the code of the input's
// onStatus answer ("NetStream.Publish.Start" when it took the stream), or
// "" when none came.
#pragma once

#include "relay/testing/peer.h"
#include "rtmp/testing/client.h"

#include <chrono>
#include <string>

inline std::string publishCode(relay::testing::Peer& p, const std::string& app, const std::string& tcUrl,
                               const std::string& key) {
  using namespace std::chrono_literals;
  using rtmp::testing::Bytes;
  using rtmp::testing::ClientBytes;
  Bytes s;
  if (!p.Connected() || !p.Send(ClientBytes::C0C1()) || !p.Read(s, 3073, 5s) || s.size() < 3073) return "";
  ClientBytes c;
  c.Raw(ClientBytes::C2());
  c.Connect(app, tcUrl);
  c.Publish(key);
  if (!p.Send(c.Take())) return "";
  rtmp::testing::ServerReader rd;
  for (int i = 0; i < 50; ++i) {
    Bytes b;
    const bool open = p.Read(b, 1, 100ms);
    for (const auto& m : rd.Read(b)) {
      const auto v = rtmp::testing::Decode(m);
      if (v.size() == 4 && v[0].String == "onStatus" && v[3].Get("code")) return v[3].Get("code")->String;
    }
    if (!open) return "";
  }
  return "";
}
