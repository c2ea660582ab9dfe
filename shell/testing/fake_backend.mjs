// A stand-in for the backend program on a free loopback port. Display tests
// point the shell at it through config.json's "/network/httpPort". It
//
// - records every request: method, path, headers, body, and raw, the
//   request's text as it came (request line, header lines in their order
//   and spelling, blank line, body);
// - answers every /api/ route 200 with {} and the CORS headers a page of
//   zentu://localhost needs (also the OPTIONS preflight);
// - drives the bridge test page (shell/testdata/app): the page asks
//   GET /page/next for its next action, and posts its greeting at each
//   load, action results, shell events and its frames' findings to
//   /page/report;
// - serves /frame.html, a page of another origin for an iframe, /ping, and
//   the downloads /api/v1/logs/<name> (text) and
//   /api/v1/support-bundle?name=<name> (a zip): attachments of that name
//   whose body is the name.
//
// Run as a program, it stands in for the backend process instead: the
// file "zentudelay" beside a test's shell (installFakeBackend) starts it.
// It appends {pid, argv, fds, startedAt} to $ZD_FAKE_LOG; after
// $ZD_FAKE_DELAY ms it appends {pid, endedAt} and exits with $ZD_FAKE_EXIT
// (without a delay it runs until it is killed). With $ZD_FAKE_HOLD the
// delay starts once that file exists, so that a test can be ready first.
//
//   const fb = await startFakeBackend();
//   display.writeConfig({ network: { httpPort: fb.port } });
//   ...start the bridge test shell with env { ZD_TEST_DRIVER: String(fb.port) }
//   await fb.loaded();
//   const status = await fb.act({ op: "invoke", cmd: "backend_status" });
//   await fb.close();
import assert from "node:assert/strict";
import { appendFileSync, existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { WAIT_MS, scaled } from "../../backend/web/test_limits.mjs";

const frame = `<!doctype html><meta charset="utf-8"><title>frame</title><script>
(async () => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zentu;
  let forged = "no handler";
  if (handler) {
    try {
      forged = await handler.postMessage(JSON.stringify({ kind: "invoke", cmd: "backend_status", secret: "" }));
    } catch (e) {
      forged = "rejected: " + e;
    }
  }
  await fetch("/page/report", { method: "POST", body: JSON.stringify({ what: "frame", desktop: typeof window.__DESKTOP__, forged }) });
})();
</script>`;

export async function startFakeBackend() {
  const fb = new FakeBackend();
  await new Promise((r) => fb.server.listen(0, "127.0.0.1", r));
  // A server a failed test left open must not keep the test program from
  // ending (every wait here has a timer of its own).
  fb.server.unref();
  fb.port = fb.server.address().port;
  return fb;
}

class FakeBackend {
  constructor() {
    this.requests = [];
    this.hellos = []; // one per page load
    this.events = []; // {name, payload, seq, load} the page received, in order
    this.frames = [];
    this.pending = new Map(); // action id → resolve
    this.queue = []; // actions not yet fetched
    this.polls = []; // page requests waiting for an action
    this.nextId = 1;
    this.server = http.createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => this.handle(req, res, Buffer.concat(chunks).toString("utf8")));
    });
  }

  handle(req, res, body) {
    let raw = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
    for (let i = 0; i < req.rawHeaders.length; i += 2) raw += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
    raw += `\r\n${body}`;
    const path = req.url.split("?")[0];
    this.requests.push({ method: req.method, path, headers: req.headers, body, raw });

    if (req.headers.origin) {
      res.setHeader("Access-Control-Allow-Origin", req.headers.origin);
      res.setHeader("Vary", "Origin");
    }
    if (req.method === "OPTIONS") {
      res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.setHeader("Access-Control-Allow-Headers", "Content-Type");
      res.writeHead(204).end();
    } else if (path === "/page/next") {
      this.polls.push(res);
      res.on("close", () => (this.polls = this.polls.filter((p) => p !== res)));
      this.dispatch();
    } else if (path === "/page/report") {
      this.report(JSON.parse(body));
      res.writeHead(204).end();
    } else if (path === "/frame.html") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(frame);
    } else if (path === "/ping") {
      res.writeHead(200, { "Content-Type": "text/plain" }).end("pong");
    } else if (path.startsWith("/api/v1/logs/") || path === "/api/v1/support-bundle") {
      const bundle = path === "/api/v1/support-bundle";
      const name = bundle ? new URL(req.url, "http://x").searchParams.get("name") : decodeURIComponent(path.slice(13));
      const type = bundle ? "application/zip" : "text/plain; charset=utf-8";
      res.writeHead(200, { "Content-Type": type, "Content-Disposition": `attachment; filename="${name}"` }).end(name);
    } else if (path.startsWith("/api/")) {
      res.writeHead(200, { "Content-Type": "application/json" }).end("{}\n");
    } else {
      res.writeHead(404).end();
    }
  }

  report(r) {
    if (r.what === "hello") this.hellos.push(r);
    else if (r.what === "event") {
      // In the order the page got them (its reports may overtake each other).
      const e = { name: r.name, payload: r.payload, seq: r.seq, load: this.hellos.length };
      const at = this.events.findLastIndex((x) => x.load < e.load || (x.load === e.load && x.seq < e.seq));
      this.events.splice(at + 1, 0, e);
    }
    else if (r.what === "frame") this.frames.push(r);
    else if (r.what === "result") this.pending.get(r.id)?.(r.result);
  }

  dispatch() {
    while (this.queue.length && this.polls.length) {
      const res = this.polls.shift();
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(this.queue.shift()));
    }
  }

  // act has the page carry out one action and gives its result, waiting
  // at most ms (scaled by ZD_TEST_SLOWDOWN, as every limit here).
  act(action, ms = WAIT_MS) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no result for ${JSON.stringify(action)}`)), scaled(ms));
      this.pending.set(id, (result) => {
        clearTimeout(timer);
        this.pending.delete(id);
        resolve(result);
      });
      this.queue.push({ ...action, id });
      this.dispatch();
    });
  }

  // until polls fn until it returns a truthy value: until(fn, what) or
  // until(fn, ms, what).
  async until(fn, ms = WAIT_MS, what = "the page") {
    if (typeof ms === "string") [ms, what] = [WAIT_MS, ms];
    const end = performance.now() + scaled(ms);
    for (;;) {
      const v = fn();
      if (v) return v;
      if (performance.now() > end) assert.fail(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  // settled has the shell emit the event name with payload (the bridge
  // test shell's test_emit), a payload no other event has, and waits until
  // the page has reported it and every event it got before it; it gives
  // those events of the page's current load, in order.
  async settled(name, payload) {
    await this.act({ op: "invoke", cmd: "test_emit", args: { name, payload } });
    const load = this.hellos.length;
    const key = JSON.stringify(payload);
    return this.until(() => {
      const mine = this.events.filter((e) => e.load === load);
      const last = mine.find((e) => e.name === name && JSON.stringify(e.payload) === key);
      if (!last) return false;
      const upTo = mine.filter((e) => e.seq <= last.seq);
      return upTo.length === last.seq + 1 && upTo;
    }, `the event ${name} ${key}`);
  }

  // loaded waits for the page's n-th load and gives its greeting. A load
  // starts WebKit's processes, which a loaded machine takes a while for.
  loaded(n = 1, ms = 180_000) {
    return this.until(() => this.hellos[n - 1], ms, `page load ${n}`);
  }

  close() {
    for (const res of this.polls) res.destroy();
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(r));
  }
}

// installFakeBackend writes the program "zentudelay" into folder: it starts
// this file as the stand-in backend.
export function installFakeBackend(folder) {
  const script = `#!/bin/sh\nexec '${process.execPath}' '${fileURLToPath(import.meta.url)}' "$@"\n`;
  writeFileSync(join(folder, "zentudelay"), script, { mode: 0o755 });
}

// fakeBackendLog reads the stand-in's records: one per start, with endedAt
// once it exited by itself.
export function fakeBackendLog(file) {
  let text = "";
  try {
    text = readFileSync(file, "utf8");
  } catch {
    return [];
  }
  const runs = new Map();
  for (const line of text.split("\n").filter(Boolean)) {
    const r = JSON.parse(line);
    runs.set(r.pid, { ...runs.get(r.pid), ...r });
  }
  return [...runs.values()];
}

function runAsBackend() {
  const fds = {};
  for (const fd of readdirSync("/proc/self/fd")) {
    try {
      fds[fd] = readlinkSync(`/proc/self/fd/${fd}`);
    } catch {
      // the listing's own descriptor, gone by now
    }
  }
  const log = (r) => appendFileSync(process.env.ZD_FAKE_LOG, JSON.stringify({ pid: process.pid, ...r }) + "\n");
  log({ argv: process.argv.slice(2), fds, startedAt: Date.now() });
  const delay = process.env.ZD_FAKE_DELAY;
  if (!delay) return setInterval(() => {}, 1 << 30);
  const hold = process.env.ZD_FAKE_HOLD;
  const end = () =>
    setTimeout(() => {
      log({ endedAt: Date.now() });
      process.exit(Number(process.env.ZD_FAKE_EXIT ?? 0));
    }, Number(delay));
  if (!hold || existsSync(hold)) return end();
  const poll = setInterval(() => {
    if (!existsSync(hold)) return;
    clearInterval(poll);
    end();
  }, 20);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) runAsBackend();
