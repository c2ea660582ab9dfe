// Shared set-up of the browser tests, all on loopback:
//
//   const s = await startStack("zd-frame-");           // program, other origin, chromium
//   const { page, desktop } = await openApp(s, { shell: true });
//   await desktop.emit("backend-exited", 1);           // the shell's events
//   desktop.calls("set_tray_menu");                    // the commands the page sent
//   await screenshot(page, "banner-backend");          // into <build>/web-shots
//   const ng = await startNginx();                     // a destination
//   const enc = startPublisher(`rtmp://127.0.0.1:${s.rtmpPort}/main/k1`);
//   await stopStack(s);
//
// The program (ZD_BINARY) runs on free ports with a fresh home folder; the
// page either is the program's own /app/ or the shell's window: the same
// files served under http://zentu.localhost/ (a trusted shell origin) with
// a __DESKTOP__ stand-in that logs every command and lets the test emit the
// shell's events. CTest passes the program, the browser (ZD_CHROMIUM) and
// the screenshot folder (ZD_SHOTS).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { WAIT_MS, scaled } from "./test_limits.mjs";

export { scaled, slowdown } from "./test_limits.mjs";

const appDir = join(dirname(fileURLToPath(import.meta.url)), "app");

const browserArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long the page may take for anything it is asked to do (playwright's
// waits, clicks and navigations).
const PAGE_WAIT_MS = WAIT_MS;

// until polls check (which may be async) until it gives a true value, for at
// most ms (scaled); it gives that value, or fails with what.
export async function until(check, what, ms = WAIT_MS) {
  for (const end = performance.now() + scaled(ms); ; ) {
    const v = await check();
    if (v) return v;
    if (performance.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// answers waits until the program answers HTTP.
async function answers(url) {
  for (const end = performance.now() + scaled(WAIT_MS); performance.now() < end; ) {
    try {
      await fetch(url);
      return true;
    } catch {
      await sleep(20);
    }
  }
  return false;
}

// startStack starts the program, the other origin's server and the
// browser; it gives { dir, backend, httpPort, rtmpPort, base, other,
// browser }. opts.rtmpPort picks the RTMP port (one a test holds),
// opts.config writes a config.json before the first start, and
// opts.appVersion is the version the program reports (-app-version).
export async function startStack(prefix, opts = {}) {
  const browserPath = process.env.ZD_CHROMIUM;
  assert.ok(process.env.ZD_BINARY, "ZD_BINARY names the program");
  assert.ok(browserPath && !browserPath.endsWith("NOTFOUND"), "chromium is not installed");
  const s = { dir: mkdtempSync(join(tmpdir(), prefix)) };
  s.httpPort = await freePort();
  s.rtmpPort = opts.rtmpPort ?? (await freePort());
  s.base = `http://127.0.0.1:${s.httpPort}`;
  s.appVersion = opts.appVersion;
  if (opts.config) {
    mkdirSync(join(s.dir, ".config", "ZentuDelay"), { recursive: true });
    writeFileSync(join(s.dir, ".config", "ZentuDelay", "config.json"), JSON.stringify(opts.config));
  }
  // A port freePort found free may be taken by another test run before the
  // program binds it: then ours ends and theirs answers. Such a start is
  // made again on other ports.
  for (let tries = 1; ; tries++) {
    await startBackend(s, tries === 3);
    if (await ours(s)) break;
    assert.ok(tries < 3, "the program that answers is not the one started");
    await stopBackend(s);
    s.httpPort = await freePort();
    if (!opts.rtmpPort) s.rtmpPort = await freePort();
    s.base = `http://127.0.0.1:${s.httpPort}`;
  }
  s.other = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise((r) => s.other.listen(0, "127.0.0.1", r));
  s.browser = await chromium.launch({ executablePath: browserPath, args: browserArgs });
  // Every page of this browser (also those of browser.newPage) waits up to
  // PAGE_WAIT_MS for what it is asked.
  const newContext = s.browser.newContext.bind(s.browser);
  s.browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(scaled(PAGE_WAIT_MS));
    return context;
  };
  return s;
}

// ours tells whether the program that answers at s.base is the one s
// started (its settings name s's RTMP port).
async function ours(s) {
  if (s.backend.exitCode !== null || s.backend.signalCode !== null) return false;
  const res = await fetch(`${s.base}/api/v1/config`).catch(() => null);
  const config = res?.ok ? await res.json().catch(() => null) : null;
  return config?.network?.rtmpPort === s.rtmpPort;
}

// startBackend starts the program (again) on the stack's ports and data;
// without mustAnswer a program that never answers is left to the caller.
export async function startBackend(s, mustAnswer = true) {
  const env = { ...process.env, HOME: s.dir };
  delete env.APPDATA;
  delete env.XDG_CONFIG_HOME;
  delete env.TWITCH_STREAM_KEY;
  const args = ["-http-port", String(s.httpPort), "-rtmp-port", String(s.rtmpPort)];
  if (s.appVersion) args.push("-app-version", s.appVersion);
  s.backend = spawn(process.env.ZD_BINARY, args, {
    env,
    stdio: ["ignore", "ignore", openSync(join(s.dir, "stderr.txt"), "a")],
  });
  const answered = await answers(`${s.base}/api/v1/state`);
  assert.ok(answered || !mustAnswer, "the program does not answer");
}

// stopBackend ends the program with signal and waits for its end.
export async function stopBackend(s, signal = "SIGTERM") {
  const p = s.backend;
  if (!p || p.exitCode !== null || p.signalCode !== null) return;
  const ended = new Promise((r) => p.once("exit", r));
  p.kill(signal);
  await ended;
}

// stopStack ends what startStack started; after a failure it prints the
// program's standard error.
export async function stopStack(s) {
  if (!s) return;
  await s.browser?.close();
  s.other?.close();
  await stopBackend(s);
  if (s.dir) {
    if (process.exitCode) process.stderr.write(readFileSync(join(s.dir, "stderr.txt"), "utf8"));
    rmSync(s.dir, { recursive: true, force: true });
  }
}

// call sends one API request from node (no Origin, as the shell does) and
// gives the parsed answer; it fails on an error status.
export async function call(s, method, path, body) {
  const init = { method };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(s.base + path, init);
  const text = await res.text();
  assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export const patchConfig = (s, patch) => call(s, "PATCH", "/api/v1/config", patch);
export const state = (s) => call(s, "GET", "/api/v1/state");

// ---- the page ----

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

// serveShellFiles answers http://zentu.localhost/ from the app folder, as
// the shell serves its packaged copy.
async function serveShellFiles(context) {
  await context.route("http://zentu.localhost/**", async (route) => {
    const path = decodeURIComponent(new URL(route.request().url()).pathname);
    const file = normalize(join(appDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(appDir + sep) || !existsSync(file)) return route.fulfill({ status: 404, body: "404 page not found" });
    return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
  });
}

// The page side of the shell's bridge, in the form the shell injects.
function desktopBridge() {
  const listeners = new Map();
  const reply = (r) => {
    if (r && Object.hasOwn(r, "error")) throw r.error;
    return r?.result ?? null;
  };
  window.__DESKTOP__ = {
    core: { invoke: (cmd, args) => window.__zdInvoke(cmd, args ?? null).then(reply) },
    event: {
      listen: async (name, handler) => {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(handler);
        return () => listeners.get(name).delete(handler);
      },
    },
    shell: { open: (url) => window.__zdInvoke("open_url", { url }).then(reply) },
  };
  window.__zdEmit = (name, payload) => {
    for (const h of listeners.get(name) ?? []) h(payload);
  };
  window.__zdListening = (name) => (listeners.get(name)?.size ?? 0) > 0;
}

// desktopStub answers the page's shell commands: commands[name](args) may
// override any of them (return the result, or throw the error text).
function desktopStub(s, page, commands = {}) {
  const log = [];
  const defaults = {
    backend_status: () => ({ running: true, httpPort: s.httpPort, lastExit: null, restarts: 0, dataDir: s.dir }),
    restart_backend: async () => {
      await stopBackend(s, "SIGKILL");
      await startBackend(s);
      return { running: true, httpPort: s.httpPort, lastExit: null, restarts: 0, dataDir: s.dir };
    },
    reload_hotkeys: () => [],
  };
  for (const quiet of ["set_tray_menu", "set_tray_status", "hide_window", "quit_app", "suspend_hotkeys", "open_url"]) defaults[quiet] = () => null;
  const handlers = { ...defaults, ...commands };
  const stub = {
    log,
    calls: (cmd) => log.filter((c) => c.cmd === cmd).map((c) => c.args),
    // emit waits until the page listens to the event, then sends it.
    emit: async (name, payload = null) => {
      await page.waitForFunction((n) => window.__zdListening?.(n), name);
      await page.evaluate(([n, p]) => window.__zdEmit(n, p), [name, payload]);
    },
  };
  const invoke = async (cmd, args) => {
    log.push({ cmd, args });
    const fn = handlers[cmd];
    if (!fn) return { error: `unknown command ${cmd}` };
    try {
      return { result: (await fn(args)) ?? null };
    } catch (err) {
      return { error: typeof err === "string" ? err : String(err?.message ?? err) };
    }
  };
  return { stub, invoke };
}

// openApp opens the control UI and waits until it shows a page. Options:
// shell (the shell's window with the bridge stub; commands overrides its
// answers), path (after the base or the shell origin, default "/app/"),
// hash, viewport, locale (the browser's language, en-US by default),
// clock (install page.clock first: true lets it run in real time until
// the test pauses it; "paused" stops it before the page runs, so that no
// timer the page starts is due before the test moves the clock), origin
// (another base, such as http://localhost:P), setup (context, sockets) run
// before the page loads, e.g. to answer WebSockets in the test. It gives
// { page, context, desktop, requests, errors, dialogs }.
export async function openApp(s, opts = {}) {
  const context = await s.browser.newContext({
    viewport: opts.viewport ?? { width: 1280, height: 800 },
    locale: opts.locale ?? "en-US",
    // The shell's window reaches the program on 127.0.0.1 as the shell's
    // web view allows it; chromium asks for that permission first.
    permissions: ["clipboard-read", "clipboard-write", "local-network-access"],
  });
  const page = await context.newPage();
  await page.addInitScript(noteToasts);
  const out = { page, context, requests: [], errors: [], dialogs: [] };
  page.on("request", (r) => out.requests.push(r.url()));
  page.on("pageerror", (e) => out.errors.push(e.message));
  page.on("dialog", (d) => {
    out.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  let url;
  if (opts.shell) {
    const { stub, invoke } = desktopStub(s, page, opts.commands);
    out.desktop = stub;
    await page.exposeFunction("__zdInvoke", invoke);
    await page.addInitScript(desktopBridge);
    await serveShellFiles(context);
    url = `http://zentu.localhost/${opts.path ?? "index.html"}`;
  } else {
    url = `${opts.origin ?? s.base}${opts.path ?? "/app/"}`;
  }
  if (opts.setup) {
    context.sockets = [];
    await opts.setup(context, context.sockets);
  }
  // The installed clock runs until it is paused, for however long a loaded
  // machine takes between the two: "paused" stops it well ahead, which no
  // timer sees since the page has not started yet.
  const installed = Date.now();
  if (opts.clock) await page.clock.install({ time: installed });
  if (opts.clock === "paused") await page.clock.pauseAt(installed + 3_600_000);
  await page.goto(url + (opts.hash ?? ""));
  await page.waitForSelector("body[data-page]", { state: "attached" });
  return out;
}

// noteToasts runs in the page before its own scripts: it notes the text of
// every toast as it comes, since a toast may leave before a busy test
// looks.
function noteToasts() {
  window.__zdToasts = [];
  new MutationObserver((list) => {
    for (const m of list) for (const n of m.addedNodes) if (n.classList?.contains("toast")) window.__zdToasts.push(n.textContent);
  }).observe(document, { childList: true, subtree: true });
}

// toastWith waits until the page has shown a toast whose text holds want
// (one not found by an earlier toastWith) and gives its whole text.
export function toastWith(page, want) {
  const take = (w) => {
    const i = window.__zdToasts.findIndex((t) => t.includes(w));
    return i < 0 ? null : window.__zdToasts.splice(i, 1)[0];
  };
  return until(() => page.evaluate(take, want), `a toast with ${want}`);
}

// toastsLeft gives the texts of the toasts the page has shown that no
// toastWith found.
export const toastsLeft = (page) => page.evaluate(() => window.__zdToasts);

// ready waits until the page mounted a real page (not the connecting screen).
export async function ready(page) {
  await page.waitForFunction(() => document.body.dataset.page && !document.querySelector("#content .connecting"));
}

// pauseClock stops the page's fake clock aheadMs from the page's now. That
// moment is read before the pause is sent, so a slow round trip can leave
// it in the past, which the clock refuses; then it reads the time again.
export async function pauseClock(page, aheadMs = 50) {
  for (let tries = 1; ; tries++) {
    const at = await page.evaluate((d) => Date.now() + d, aheadMs);
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (e) {
      if (tries >= 5 || !String(e.message).includes("to the past")) throw e;
    }
  }
}

export const text = (page, selector) => page.locator(selector).first().textContent();

// screenshot saves a PNG for people to look at into <build>/web-shots.
export async function screenshot(page, name) {
  const dir = process.env.ZD_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

// shotPath names a screenshot file in <build>/web-shots, or nothing when
// the test runs without that folder.
export function shotPath(name) {
  const dir = process.env.ZD_SHOTS;
  if (!dir) return undefined;
  mkdirSync(dir, { recursive: true });
  return join(dir, `${name}.png`);
}

// guardLoopback makes a context abort every request off loopback and
// push its address to outside.
export async function guardLoopback(context, outside) {
  await context.route("**/*", (route) => {
    const { hostname, protocol } = new URL(route.request().url());
    if (protocol === "data:" || ["127.0.0.1", "localhost", "zentu.localhost"].includes(hostname)) return route.fallback();
    outside.push(route.request().url());
    return route.abort();
  });
}

// loopbackOnly fails when the page asked for anything but loopback (and
// the shell's own origin, which the test serves).
export function loopbackOnly(requests) {
  const bad = requests.filter((u) => {
    const { protocol, hostname } = new URL(u);
    if (protocol === "data:") return false;
    return !["127.0.0.1", "localhost", "zentu.localhost"].includes(hostname);
  });
  assert.deepEqual(bad, [], "requests outside loopback");
}

// ---- peers ----

// startNginx runs nginx with the RTMP module on free loopback ports, with
// the live application "dest"; every publish start and end is reported
// to a small server of ours. It gives { server, notices, waitFor, stop }.
export async function startNginx() {
  const dir = mkdtempSync(join(tmpdir(), "zd-nginx-"));
  const notices = [];
  const hook = http.createServer((req, res) => {
    const q = new URL(req.url, "http://x").searchParams;
    notices.push({ call: q.get("call"), app: q.get("app"), name: q.get("name") });
    res.end();
  });
  await new Promise((r) => hook.listen(0, "127.0.0.1", r));
  const port = await freePort();
  const notify = `http://127.0.0.1:${hook.address().port}/notice`;
  mkdirSync(join(dir, "tmp"));
  const conf = [
    "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;",
    "daemon off;",
    "master_process off;",
    "worker_processes 1;",
    `pid ${join(dir, "nginx.pid")};`,
    `error_log ${join(dir, "error.log")} info;`,
    "events { worker_connections 64; }",
    `rtmp { server { listen 127.0.0.1:${port}; notify_method get;`,
    `  application dest { live on; on_publish ${notify}; on_publish_done ${notify}; } } }`,
    "http { access_log off;",
    ...["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map((t) => `  ${t}_temp_path ${join(dir, "tmp", t)};`),
    "}",
  ].join("\n");
  writeFileSync(join(dir, "nginx.conf"), conf);
  const proc = spawn("nginx", ["-p", dir, "-c", join(dir, "nginx.conf"), "-e", join(dir, "error.log")], { stdio: "ignore" });
  const canConnect = () =>
    new Promise((resolve) => {
      const c = net.connect(port, "127.0.0.1", () => (c.end(), resolve(true)));
      c.on("error", () => resolve(false));
    });
  await until(canConnect, "nginx to listen");
  return {
    server: (app = "dest") => `rtmp://127.0.0.1:${port}/${app}`,
    notices,
    count: (call, name) => notices.filter((n) => n.call === call && n.name === name).length,
    stop: async () => {
      if (proc.exitCode === null) {
        const ended = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGQUIT");
        await Promise.race([ended, sleep(5000)]);
        proc.kill("SIGKILL");
      }
      hook.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// startPublisher runs ffmpeg as the encoder: a test picture (320x180, or
// opts.size) at 30 fps and a tone in real time, H.264 with keyframes every
// second and AAC, to url.
export function startPublisher(url, opts = {}) {
  const proc = spawn(
    "ffmpeg",
    [
      ...["-nostdin", "-hide_banner", "-nostats", "-loglevel", "error"],
      ...["-re", "-f", "lavfi", "-i", `testsrc2=size=${opts.size ?? "320x180"}:rate=30`],
      ...["-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"],
      ...["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-b:v", "400k"],
      ...["-c:a", "aac", "-b:a", "64k", "-f", "flv", url],
    ],
    { stdio: ["ignore", "ignore", "ignore"] },
  );
  const exited = new Promise((r) => proc.once("exit", r));
  return {
    proc,
    exited,
    stop: async (signal = "SIGKILL") => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      await exited;
    },
  };
}

// holdPort listens on a loopback port from this node process (or, with
// name, from a copy of node that runs under that file name), so that the
// program finds the port taken. Port 0 takes a free one: a port picked
// first and listened on later may be taken in between (the copy of node
// takes a while to write). It gives { pid, port, close }.
export async function holdPort(port, name) {
  if (!name) {
    const server = net.createServer();
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, "127.0.0.1", resolve);
    });
    return { pid: process.pid, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
  }
  const dir = mkdtempSync(join(tmpdir(), "zd-holder-"));
  const exe = join(dir, name);
  writeFileSync(exe, readFileSync(process.execPath), { mode: 0o755 });
  const script = `const s = require("net").createServer();
    s.listen(${port}, "127.0.0.1", () => console.log(s.address().port));`;
  const proc = spawn(exe, ["-e", script], { stdio: ["ignore", "pipe", "inherit"] });
  const held = await new Promise((resolve, reject) => {
    proc.stdout.once("data", (d) => resolve(Number(String(d).trim())));
    proc.once("exit", () => reject(new Error("the port holder ended")));
  });
  return {
    pid: proc.pid,
    port: held,
    close: async () => {
      const ended = new Promise((r) => proc.once("exit", r));
      proc.kill("SIGKILL");
      await ended;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- settings page: request bodies, a Steam installation, the OBS peer ----

// recordBodies collects every API request the page sends with a method
// other than GET as { method, path, body, done }, the body parsed as JSON;
// done turns true once the answer has arrived (or the request failed).
export function recordBodies(page) {
  const list = [];
  const entries = new Map();
  page.on("request", (r) => {
    const { pathname } = new URL(r.url());
    if (["GET", "HEAD", "OPTIONS"].includes(r.method()) || !pathname.startsWith("/api/")) return;
    const text = r.postData();
    const entry = { method: r.method(), path: pathname, body: text ? JSON.parse(text) : null };
    // Not enumerable, so an entry compares equal to a plain record.
    Object.defineProperty(entry, "done", { writable: true, value: false });
    entries.set(r, entry);
    list.push(entry);
  });
  for (const event of ["requestfinished", "requestfailed"]) {
    page.on(event, (r) => {
      const entry = entries.get(r);
      if (entry) entry.done = true;
      entries.delete(r);
    });
  }
  return list;
}

// fakeSteam writes a Steam installation under home (the program's HOME):
// Steam's registry mirror naming the Steam folder, its library list with
// CS2 (730) and Dota 2 (570), and both games' cfg folders. It gives the
// two cfg folders.
export function fakeSteam(home) {
  const steam = join(home, "Steam");
  const cfg = {
    cs2: join(steam, "steamapps", "common", "Counter-Strike Global Offensive", "game", "csgo", "cfg"),
    dota2: join(steam, "steamapps", "common", "dota 2 beta", "game", "dota", "cfg"),
  };
  for (const dir of Object.values(cfg)) mkdirSync(dir, { recursive: true });
  mkdirSync(join(home, ".steam"), { recursive: true });
  const vdf = (name, body) => `"${name}"\n{\n${body}}\n`;
  writeFileSync(
    join(home, ".steam", "registry.vdf"),
    vdf("Registry", `\t"HKCU"\n\t{\n\t\t"Software"\n\t\t{\n\t\t\t"Valve"\n\t\t\t{\n\t\t\t\t"Steam"\n\t\t\t\t{\n\t\t\t\t\t"SteamPath"\t\t"${steam}"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n`),
  );
  writeFileSync(
    join(steam, "steamapps", "libraryfolders.vdf"),
    vdf("libraryfolders", `\t"0"\n\t{\n\t\t"path"\t\t"${steam}"\n\t\t"apps"\n\t\t{\n\t\t\t"570"\t\t"1"\n\t\t\t"730"\t\t"1"\n\t\t}\n\t}\n`),
  );
  return cfg;
}

// startFakeObs runs the OBS WebSocket test peer (the program ZD_FAKE_OBS
// names) under the process name "obs", so the program takes it for a
// running OBS; opts.port asks for that port. It gives { port, stop }, or
// null when there is no peer.
export async function startFakeObs(password, opts = {}) {
  const program = process.env.ZD_FAKE_OBS;
  if (!program || !existsSync(program)) return null;
  const dir = mkdtempSync(join(tmpdir(), "zd-fakeobs-"));
  const exe = join(dir, "obs");
  writeFileSync(exe, readFileSync(program), { mode: 0o755 });
  const args = password ? ["--password", password] : [];
  if (opts.port) args.push("--port", String(opts.port));
  const proc = spawn(exe, args, { stdio: ["ignore", "pipe", "ignore"] });
  const port = await new Promise((resolve, reject) => {
    proc.stdout.once("data", (d) => resolve(Number.parseInt(String(d), 10)));
    proc.once("exit", () => reject(new Error("the OBS test peer ended")));
  });
  return {
    port,
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) {
        const ended = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await ended;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// routeIngests answers the page's requests for Twitch's server list (the
// program would ask Twitch) with answer(probe)'s record; it gives the list
// of probe flags asked, in order.
export async function routeIngests(context, answer) {
  const probes = [];
  await context.route(/\/api\/v1\/twitch\/ingests/, (route) => {
    const probe = new URL(route.request().url()).searchParams.get("probe") === "1";
    probes.push(probe);
    return route.fulfill({
      status: 200,
      contentType: "application/json",
      headers: { "Access-Control-Allow-Origin": "*" },
      body: JSON.stringify(answer(probe)),
    });
  });
  return probes;
}
