// Shared set-up of the browser tests: the zentudelay program on free
// loopback ports with a fresh home folder, a page of another origin (also
// on loopback), and headless chromium. CTest passes the program
// (ZD_BINARY) and the browser (ZD_CHROMIUM).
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

// answers waits until the program answers HTTP, for at most 10 s.
async function answers(url) {
  for (const end = Date.now() + 10_000; Date.now() < end; ) {
    try {
      await fetch(url);
      return true;
    } catch {
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  return false;
}

// startStack starts the program, the other origin's server and the
// browser; it gives { dir, backend, base, other, browser }.
export async function startStack(prefix) {
  const binary = process.env.ZD_BINARY;
  const browserPath = process.env.ZD_CHROMIUM;
  assert.ok(binary, "ZD_BINARY names the program");
  assert.ok(browserPath && !browserPath.endsWith("NOTFOUND"), "chromium is not installed");
  const s = { dir: mkdtempSync(join(tmpdir(), prefix)) };
  const [httpPort, rtmpPort] = [await freePort(), await freePort()];
  const env = { ...process.env, HOME: s.dir };
  delete env.APPDATA;
  delete env.XDG_CONFIG_HOME;
  s.backend = spawn(binary, ["-http-port", String(httpPort), "-rtmp-port", String(rtmpPort)], {
    env,
    stdio: ["ignore", "ignore", openSync(join(s.dir, "stderr.txt"), "w")],
  });
  s.base = `http://127.0.0.1:${httpPort}`;
  assert.ok(await answers(`${s.base}/api/v1/state`), "the program does not answer");
  s.other = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise((r) => s.other.listen(0, "127.0.0.1", r));
  s.browser = await chromium.launch({ executablePath: browserPath, args: browserArgs });
  return s;
}

// stopStack ends what startStack started; after a failure it prints the
// program's standard error.
export async function stopStack(s) {
  if (!s) return;
  await s.browser?.close();
  s.other?.close();
  if (s.backend && s.backend.exitCode === null) {
    const ended = new Promise((r) => s.backend.once("exit", r));
    s.backend.kill("SIGTERM");
    await ended;
  }
  if (s.dir) {
    if (process.exitCode) process.stderr.write(readFileSync(join(s.dir, "stderr.txt"), "utf8"));
    rmSync(s.dir, { recursive: true, force: true });
  }
}
