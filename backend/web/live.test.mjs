// The live socket in a real browser: headless chromium, driven by
// playwright-core, against the zentudelay program on loopback ports. The
// control UI's own page receives state messages; a page of another origin
// is refused. CTest passes the program (ZD_BINARY) and the browser
// (ZD_CHROMIUM).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const browserArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

let dir, backend, base, other, browser;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  const binary = process.env.ZD_BINARY;
  const browserPath = process.env.ZD_CHROMIUM;
  assert.ok(binary, "ZD_BINARY names the program");
  assert.ok(browserPath && !browserPath.endsWith("NOTFOUND"), "chromium is not installed");
  dir = mkdtempSync(join(tmpdir(), "zd-live-"));
  const [httpPort, rtmpPort] = [await freePort(), await freePort()];
  const env = { ...process.env, HOME: dir };
  delete env.APPDATA;
  delete env.XDG_CONFIG_HOME;
  backend = spawn(binary, ["-http-port", String(httpPort), "-rtmp-port", String(rtmpPort)], {
    env,
    stdio: ["ignore", "ignore", openSync(join(dir, "stderr.txt"), "w")],
  });
  base = `http://127.0.0.1:${httpPort}`;
  let up = false;
  for (const end = Date.now() + 10_000; !up && Date.now() < end; await new Promise((r) => setTimeout(r, 20))) {
    up = await fetch(`${base}/api/v1/state`).then(() => true, () => false);
  }
  assert.ok(up, "the program does not answer");
  other = http.createServer((req, res) => res.end("<!doctype html><title>elsewhere</title>"));
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  browser = await chromium.launch({ executablePath: browserPath, args: browserArgs });
});

after(async () => {
  await browser?.close();
  other?.close();
  if (backend && backend.exitCode === null) {
    const ended = new Promise((r) => backend.once("exit", r));
    backend.kill("SIGTERM");
    await ended;
  }
  if (dir) {
    if (process.exitCode) process.stderr.write(readFileSync(join(dir, "stderr.txt"), "utf8"));
    rmSync(dir, { recursive: true, force: true });
  }
});

// listen runs in the page: it opens the live socket and gives the types of
// the messages seen within 2.5 s, or "refused" when the socket failed
// before opening.
function listen(api) {
  return new Promise((resolve) => {
    const seen = [];
    let opened = false;
    const ws = new WebSocket(`${api.replace("http", "ws")}/api/v1/live`);
    ws.onopen = () => (opened = true);
    ws.onmessage = (e) => seen.push(JSON.parse(e.data).type);
    ws.onerror = () => resolve(opened ? seen : "refused");
    setTimeout(() => {
      ws.close();
      resolve(seen);
    }, 2500);
  });
}

test("the control UI's page gets states; another origin is refused", async () => {
  const cases = [
    { name: "the control UI", url: `${base}/app/`, refused: false },
    { name: "another origin", url: `http://127.0.0.1:${other.address().port}/`, refused: true },
  ];
  for (const c of cases) {
    const page = await browser.newPage();
    const statuses = [];
    page.on("websocket", (ws) => ws.on("socketerror", (text) => statuses.push(text)));
    await page.goto(c.url);
    const seen = await page.evaluate(listen, base);
    if (c.refused) {
      assert.equal(seen, "refused", c.name);
      assert.ok(statuses.some((s) => /403/.test(s)), `${c.name}: ${statuses.join("; ")}`);
    } else {
      assert.ok(Array.isArray(seen), `${c.name}: ${seen}`);
      // One at once and at least one heartbeat.
      assert.ok(seen.filter((t) => t === "state").length >= 2, `${c.name}: ${seen.join(",")}`);
    }
    await page.close();
  }
});
