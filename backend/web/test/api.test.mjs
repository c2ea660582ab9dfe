// The backend client in node: requests against a local HTTP server, the
// error shape, and the live socket's reconnect rule and message handling
// with a fake socket and mock timers.
import { after, before, mock, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";

let server;
const seen = [];
// path -> [status, content type, body]
const answers = {
  "/api/v1/config": [200, "application/json", '{"app":{"language":"pl"}}'],
  "/api/v1/stream/cut": [403, "text/plain; charset=utf-8", "forbidden origin"],
  "/api/v1/stream/resume": [200, "application/json", ""],
  "/api/v1/ingest/retry": [500, "text/html", "<html><b>boom</b></html>"],
  "/api/v1/delay": [400, "application/json", '{"error":"invalid_action","detail":"action: unknown"}'],
  "/api/v1/recovery/cancel": [409, "application/json", '{"error":"no_recovery"}'],
  "/api/v1/clip": [503, "application/json", "{}"],
};

before(async () => {
  server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, type: req.headers["content-type"], body });
      const [status, type, text] = answers[req.url.split("?")[0]] ?? [404, "text/plain", "404 page not found"];
      res.writeHead(status, { "Content-Type": type });
      res.end(text);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  // The page as the backend serves it: its own origin is the base.
  const origin = `http://127.0.0.1:${server.address().port}`;
  globalThis.location = { protocol: "http:", hostname: "127.0.0.1", origin };
});

after(() => server.close());

test("requests and the error shape", async () => {
  const { ApiError, api, apiBase, resolveBase } = await import("../app/js/api.js");
  assert.equal(apiBase, "");
  const base = await resolveBase();
  assert.equal(base, globalThis.location.origin);
  assert.deepEqual(await api.config(), { app: { language: "pl" } });
  assert.equal(await api.resume(), null);

  const failures = [
    { call: () => api.cut(), status: 403, code: undefined, detail: "forbidden origin", message: "forbidden origin" },
    { call: () => api.retryIngest(), status: 500, code: undefined, detail: "<html><b>boom</b></html>", message: "<html><b>boom</b></html>" },
    { call: () => api.delay("warp"), status: 400, code: "invalid_action", detail: "action: unknown", message: "action: unknown" },
    { call: () => api.cancelRecovery(), status: 409, code: "no_recovery", detail: "", message: "no_recovery" },
    { call: () => api.clip(), status: 503, code: undefined, detail: "", message: "HTTP 503" },
    { call: () => api.logs(), status: 404, code: undefined, detail: "404 page not found", message: "404 page not found" },
  ];
  for (const f of failures) {
    const err = await f.call().then(
      () => assert.fail("no error"),
      (e) => e,
    );
    assert.ok(err instanceof ApiError, f.message);
    assert.deepEqual({ status: err.status, code: err.code, detail: err.detail, message: err.message }, {
      status: f.status,
      code: f.code,
      detail: f.detail,
      message: f.message,
    });
  }

  // A body and its type only when the call has a body.
  const byUrl = (u) => seen.find((r) => r.url === u);
  assert.deepEqual(byUrl("/api/v1/config"), { method: "GET", url: "/api/v1/config", type: undefined, body: "" });
  assert.deepEqual(byUrl("/api/v1/stream/cut"), { method: "POST", url: "/api/v1/stream/cut", type: undefined, body: "" });
  assert.deepEqual(byUrl("/api/v1/delay"), {
    method: "POST",
    url: "/api/v1/delay",
    type: "application/json",
    body: '{"action":"warp","seconds":0}',
  });
  await api.twitchIngests(true).catch(() => {});
  assert.ok(seen.some((r) => r.url === "/api/v1/twitch/ingests?probe=1"));
});

// FakeSocket stands in for the browser's WebSocket: the test opens,
// closes and feeds it.
class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.closed = false;
    FakeSocket.all.push(this);
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.();
  }
  static last() {
    return FakeSocket.all.at(-1);
  }
}

test("the live socket reconnects after 300, 600, 1200, 2400, 4000, 4000 ms, and 300 again after an open", async () => {
  const { Live } = await import("../app/js/api.js");
  globalThis.WebSocket = FakeSocket;
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const status = [];
    const live = new Live({ onStatus: (open) => status.push(open) });
    live.start();
    assert.match(FakeSocket.last().url, /^ws:\/\/127\.0\.0\.1:\d+\/api\/v1\/live$/);
    // waitFor ticks one ms short of the wait, sees no new socket, then one
    // more ms and sees the attempt.
    const waitFor = (ms) => {
      const before = FakeSocket.all.length;
      mock.timers.tick(ms - 1);
      assert.equal(FakeSocket.all.length, before, `no attempt before ${ms} ms`);
      mock.timers.tick(1);
      assert.equal(FakeSocket.all.length, before + 1, `an attempt after ${ms} ms`);
    };
    for (const ms of [300, 600, 1200, 2400, 4000, 4000]) {
      FakeSocket.last().onerror();
      waitFor(ms);
    }
    FakeSocket.last().onopen();
    FakeSocket.last().close();
    waitFor(300);
    assert.deepEqual(status, [false, false, false, false, false, false, true, false]);

    live.close();
    mock.timers.tick(10_000);
    assert.ok(FakeSocket.last().closed);
    const count = FakeSocket.all.length;
    mock.timers.tick(10_000);
    assert.equal(FakeSocket.all.length, count, "no reconnect after close");
  } finally {
    mock.timers.reset();
  }
});

test("messages that are not a state or an event are ignored and the socket stays open", async () => {
  const { Live } = await import("../app/js/api.js");
  globalThis.WebSocket = FakeSocket;
  const states = [];
  const events = [];
  const live = new Live({ onState: (s) => states.push(s), onEvent: (e) => events.push(e) });
  live.start();
  const ws = FakeSocket.last();
  ws.onopen();
  for (const text of ["not json", "", "null", "42", '"state"', "[]", '{"type":"state"}', '{"type":"state","data":null}', '{"type":"state","data":"x"}', '{"type":"telemetry","data":{}}', '{"data":{}}', '{"type":"result","data":{"ok":true}}']) {
    ws.onmessage({ data: text });
  }
  assert.deepEqual(states, []);
  assert.deepEqual(events, []);
  assert.equal(ws.closed, false);
  ws.onmessage({ data: '{"type":"state","data":{"version":"dev"}}' });
  ws.onmessage({ data: '{"type":"event","data":{"type":"recovered"}}' });
  assert.deepEqual(states, [{ version: "dev" }]);
  assert.deepEqual(events, [{ type: "recovered" }]);
  live.close();
});
