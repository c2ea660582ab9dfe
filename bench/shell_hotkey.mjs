// Prints the time from an XTEST press of a hotkey to the first byte of the
// request the desktop shell sends for it (p50 and p99 of 200 presses; 10
// with --smoke). The presses come from one process that keeps its X
// connection (no program start per press); both sides read the monotonic
// clock. Runs under its own Xvfb and openbox.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import net from "node:net";
import { createInterface } from "node:readline";
import { exited, sleep, startDisplay, waitFor } from "../shell/testing/display.mjs";

const smoke = process.argv.includes("--smoke");
const binary = process.env.ZD_SHELL_BRIDGETEST;
assert.ok(binary, "ZD_SHELL_BRIDGETEST names the program");
const presses = smoke ? 10 : 200;

// The presser: F8 down and up through XTEST for every line it reads; it
// answers each with the monotonic time of the press in nanoseconds.
const presser = `
import ctypes, sys, time
x11 = ctypes.CDLL("libX11.so.6"); xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
dpy = ctypes.c_void_p(x11.XOpenDisplay(None))
code = x11.XKeysymToKeycode(dpy, ctypes.c_ulong(0xffc5))  # F8
for line in sys.stdin:
    t = time.monotonic_ns()
    xtst.XTestFakeKeyEvent(dpy, code, 1, 0); x11.XFlush(dpy)
    xtst.XTestFakeKeyEvent(dpy, code, 0, 0); x11.XFlush(dpy)
    print(t, flush=True)
`;

const arrivals = [];
const server = net.createServer((sock) => {
  let first = true;
  sock.on("data", () => {
    if (first) arrivals.push(process.hrtime.bigint());
    first = false;
    sock.end("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  sock.on("error", () => {});
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));

const d = await startDisplay("zd-bench-hotkey-");
let py;
try {
  d.writeConfig({ network: { httpPort: server.address().port }, hotkeys: { toggle: "F8" } });
  const shell = d.startShell(binary, ["--minimized"]);
  py = spawn("python3", ["-c", presser], { env: d.env, stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: py.stdout })[Symbol.asyncIterator]();
  const press = async () => {
    py.stdin.write("\n");
    return BigInt((await lines.next()).value);
  };
  // The start-up registration has happened once a press is answered.
  await waitFor(async () => {
    await press();
    await sleep(200);
    return arrivals.length > 0;
  }, "the hotkey's registration");
  await sleep(300);
  const ms = [];
  for (let i = 0; i < presses; i++) {
    const seen = arrivals.length;
    const t0 = await press();
    await waitFor(async () => arrivals.length > seen, "the request");
    ms.push(Number(arrivals[seen] - t0) / 1e6);
    await sleep(20);
  }
  ms.sort((a, b) => a - b);
  const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))].toFixed(2);
  console.log(`hotkey press to request: p50 ${at(0.5)} ms, p99 ${at(0.99)} ms (${presses} presses)`);
  shell.kill("SIGTERM");
  await exited(shell);
} finally {
  py?.stdin.end();
  server.close();
  await d.stop();
}
