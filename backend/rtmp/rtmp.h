// Package rtmp is our RTMP protocol library: the pieces the local ingest and
// the destination dialer share.
//
// - chunk.h: the chunk stream (ChunkReader, ChunkWriter) and message types.
// - amf.h: AMF0 encoding and decoding, AMF3 decoding, bounded.
// - url.h: rtmp:// and rtmps:// URLs, split without any decoding.
// - session.h: the server side of a connection as a state machine without
//   I/O (handshake, connect, createStream, publish or play, then tags).
// - conn.h: ServerConn, that state machine over a TCP connection on Asio
//   coroutines.
// - client.h: the publishing client: ClientSession (the exchange without
//   I/O), ClientConn over a Transport (TCP or TLS, made by relay), and the
//   OutWriter that sends tag bodies without copying them.
// - h264.h: the picture size from an AVC decoder configuration record.
// - error.h: the error values (Errc) every part returns.
//
// A server connection, from accept to tags:
//
//   auto conn = std::make_shared<rtmp::ServerConn>(boost::beast::tcp_stream(std::move(socket)));
//   conn->Stream().expires_after(std::chrono::seconds(15));
//   if (co_await conn->Setup()) co_return;
//   conn->Stream().expires_never();
//   if (!conn->Info().Publish) co_return;
//   co_await conn->Accept();
//   rtmp::Message tag;
//   while (!co_await conn->ReadTag(tag)) handle(tag.Type, tag.Timestamp, tag.Body);
//
// Every message body is allocated once, at its announced length, and handed
// out as a common::Body: the same bytes that arrived, never copied.
#pragma once

#include "rtmp/amf.h"
#include "rtmp/chunk.h"
#include "rtmp/client.h"
#include "rtmp/conn.h"
#include "rtmp/error.h"
#include "rtmp/h264.h"
#include "rtmp/session.h"
#include "rtmp/url.h"
