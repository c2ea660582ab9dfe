// An update installed from the bridge test page: the shell built with a key
// made by minisign at configure time (ZD_UPDATE_KEY_DIR), which makes it
// take its update server from ZD_UPDATE_ENDPOINT. The release is served
// over HTTPS by a server here on a free loopback port with a test CA,
// signed by minisign; its package is a stub
// installer that writes down the folder it was given. The shell must end
// with 0 once the installer runs, and the real backend, watching the
// shell as its parent, must shut down in order after it.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import { basename, dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { exited, freePort, sleep, sockets, startDisplay, waitFor } from "./testing/display.mjs";
import { startFakeBackend } from "./testing/fake_backend.mjs";
import { procOf, running, signal } from "./testing/procs.mjs";
import { startBackend } from "./testing/real_backend.mjs";

const shellBinary = process.env.ZD_SHELL_BRIDGETEST;
const uiShellBinary = process.env.ZD_SHELL;
const backendBinary = process.env.ZD_BACKEND;
const keyDir = process.env.ZD_UPDATE_KEY_DIR;

// makeCA makes a test CA and a certificate for 127.0.0.1 with the openssl CLI.
function makeCA(dir) {
  const f = (n) => join(dir, n);
  const ssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  ssl("req", "-x509", ...ec, "-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "2", "-subj", "/CN=zd update test ca");
  ssl("req", ...ec, "-keyout", f("srv.key"), "-out", f("srv.csr"), "-subj", "/CN=127.0.0.1");
  writeFileSync(f("ext.cnf"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  ssl("x509", "-req", "-in", f("srv.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial", "-out", f("srv.pem"),
    "-days", "2", "-extfile", f("ext.cnf"));
  return { ca: f("ca.pem"), key: readFileSync(f("srv.key")), cert: readFileSync(f("srv.pem")) };
}

// serve starts the update server on a free loopback port with the handler
// and points the display's shells at it; it gives the server and its
// address.
async function serve(d, tls, handler) {
  const srv = https.createServer({ key: tls.key, cert: tls.cert }, handler);
  await new Promise((resolve, reject) => {
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", resolve);
  });
  const base = `https://127.0.0.1:${srv.address().port}`;
  d.env.ZD_UPDATE_ENDPOINT = `${base}/latest.json`;
  d.env.SSL_CERT_FILE = tls.ca;
  return { srv, base };
}

// sign gives the base64 of minisign's signature file of file.
function sign(file) {
  execFileSync("minisign", ["-S", "-s", join(keyDir, "key.sec"), "-m", file, "-x", file + ".minisig", "-t", "zd display test"], {
    stdio: "ignore",
  });
  return readFileSync(file + ".minisig").toString("base64");
}

describe("update install", () => {
  let d, fb, srv, shell, backend, record, served = [];
  before(async () => {
    assert.ok(shellBinary && backendBinary && keyDir, "the shell, the backend and the test key");
    d = await startDisplay("zd-update-");
    const tls = makeCA(d.dir);
    record = join(d.dir, "installer-ran");
    const pkg = join(d.dir, "installer.sh");
    writeFileSync(pkg, `#!/bin/sh\nprintf '%s' "$1" > '${record}.new' && mv '${record}.new' '${record}'\n`);
    let manifest;
    let base;
    ({ srv, base } = await serve(d, tls, (req, res) => {
      served.push(req.url);
      if (req.url === "/latest.json") res.writeHead(200, { "Content-Type": "application/json" }).end(manifest);
      else if (req.url === "/pkg") res.writeHead(200, { "Content-Type": "application/octet-stream" }).end(readFileSync(pkg));
      else res.writeHead(404).end();
    }));
    manifest = JSON.stringify({
      version: "9.9.9",
      notes: "display test",
      pub_date: "2026-12-01T10:00:00Z",
      platforms: { "linux-x86_64": { url: `${base}/pkg`, signature: sign(pkg) } },
    });
    fb = await startFakeBackend();
    d.writeConfig({ network: { httpPort: fb.port } });
    shell = d.startShell(shellBinary, [], { ZD_TEST_DRIVER: String(fb.port) });
    await d.waitForWindow(shell.pid);
    await fb.loaded();
  });
  after(async () => {
    if (backend && backend.exitCode === null && backend.signalCode === null) {
      backend.kill("SIGKILL");
      await exited(backend);
    }
    await new Promise((r) => (srv ? srv.close(r) : r()));
    await fb?.close();
    await d?.stop();
  });

  test("install_update starts the installer with the shell's folder; shell and backend end", async () => {
    // The real backend, started as the shell's own supervisor starts it:
    // watching the shell as its parent.
    const [http, rtmp] = [await freePort(), await freePort()];
    const errFile = join(d.dir, "backend.err");
    backend = spawn(backendBinary, ["-parent-pid", String(shell.pid), "-data", join(d.dir, "backend-data"),
      "-http-port", String(http), "-rtmp-port", String(rtmp)], {
      env: d.env,
      stdio: ["ignore", "ignore", openSync(errFile, "w")],
    });
    const backendLog = () => readFileSync(errFile, "utf8");
    await waitFor(() => backendLog().includes("[Main] control UI on"), "the backend");

    const info = await fb.act({ op: "invoke", cmd: "check_update" });
    assert.equal(info.json, JSON.stringify({ version: "9.9.9", currentVersion: "0.3.1", notes: "display test",
      date: "2026-12-01T10:00:00Z", required: false }));
    // No answer comes: the shell ends once the installer runs.
    fb.act({ op: "invoke", cmd: "install_update" }).catch(() => {});
    assert.equal(await exited(shell), 0);
    await waitFor(() => existsSync(record), "the installer");
    assert.equal(readFileSync(record, "utf8"), dirname(d.install(shellBinary)));
    assert.deepEqual(served, ["/latest.json", "/pkg"]);
    assert.equal(await exited(backend), 0);
    assert.match(backendLog(), /\[Main\] desktop app exited - shutting down\n/);
  });
});

// The web UI's own background check: with app.updateMode "notify" the page
// asks the shell 15 s after it starts, and the shell fetches the manifest;
// with "off" nothing is fetched. The backend is the real one.
describe("update checks of the web UI", () => {
  let d, srv, served = [];
  before(async () => {
    assert.ok(uiShellBinary && backendBinary && keyDir, "the shell, the backend and the test key");
    d = await startDisplay("zd-update-ui-");
    const tls = makeCA(d.dir);
    let manifest;
    let base;
    ({ srv, base } = await serve(d, tls, (req, res) => {
      served.push({ url: req.url, at: performance.now() });
      res.writeHead(200, { "Content-Type": "application/json" }).end(manifest);
    }));
    manifest = JSON.stringify({ version: "0.3.0", notes: "", pub_date: "2026-12-01T10:00:00Z",
      platforms: { "linux-x86_64": { url: `${base}/pkg`, signature: "" } } });
  });
  after(async () => {
    await new Promise((r) => (srv ? srv.close(r) : r()));
    await d?.stop();
  });

  // withUI starts backend and shell with updateMode and runs fn once the
  // page has started (its update timer starts before its live socket
  // opens), with the times of the shell's and the page's start.
  async function withUI(updateMode, fn) {
    const backend = await startBackend(d, backendBinary, { updateMode });
    let shell;
    try {
      served.length = 0;
      const started = performance.now();
      shell = d.startShell(uiShellBinary);
      await d.waitForWindow(shell.pid);
      await waitFor(() => sockets(backend.http, "01") > 0, "the page's live socket");
      await fn(started, performance.now());
      assert.equal(shell.exitCode, null, shell.output());
    } finally {
      if (shell && shell.exitCode === null && shell.signalCode === null) {
        shell.kill("SIGTERM");
        await exited(shell);
      }
      await backend.stop();
    }
  }
  // requests gives the manifest requests as seconds after started.
  const requests = (started) => served.map((r) => ({ url: r.url, s: (r.at - started) / 1000 }));

  test("notify fetches the manifest once, 15 s or more after start", async (t) => {
    await withUI("notify", async (started) => {
      await waitFor(() => served.length > 0, 60_000, "the manifest request");
      await sleep(3000); // and no second one
      const got = requests(started);
      t.diagnostic(`requests: ${JSON.stringify(got)}`);
      assert.equal(got.length, 1, JSON.stringify(got));
      assert.equal(got[0].url, "/latest.json");
      assert.ok(got[0].s >= 15, JSON.stringify(got));
    });
  });

  test("off fetches nothing within 20 s of the page's start", async () => {
    await withUI("off", async (started, pageStarted) => {
      await sleep(pageStarted + 20_000 - performance.now());
      assert.deepEqual(requests(started), []);
    });
  });
});

// backendsOf lists the running backends of a data folder (any parent).
function backendsOf(dataDir) {
  const out = [];
  for (const e of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const args = readFileSync(`/proc/${e}/cmdline`, "utf8").split("\0");
      const stat = readFileSync(`/proc/${e}/stat`, "utf8");
      const zombie = /^[ZX]/.test(stat.slice(stat.lastIndexOf(")") + 2));
      if (!zombie && args[0].endsWith("/zentudelay") && args[args.indexOf("-data") + 1] === dataDir) out.push(Number(e));
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// The installer replaces the program and starts it again, at once or a
// while later, while the old shell ends; or it cannot start at all. The
// shell stops its backend before the installer runs, and a new backend
// that still finds the port held waits for the old one's end: every time
// the engine ends up running exactly once, answering on its port.
describe("an update restarts into a working engine", () => {
  let d, fb, srv, tls, folder, httpPort, pkg = "";
  // The shells started so far; all but the first by an installer, so not
  // ours to reap: their pids may name other processes once they have ended.
  const shells = [];
  const live = () => shells.filter(running);
  before(async () => {
    assert.ok(shellBinary && backendBinary && keyDir, "the shell, the backend and the test key");
    d = await startDisplay("zd-update-restart-");
    tls = makeCA(d.dir);
    folder = dirname(d.install(shellBinary));
    copyFileSync(backendBinary, join(folder, "zentudelay"));
    chmodSync(join(folder, "zentudelay"), 0o755);
    let base;
    ({ srv, base } = await serve(d, tls, (req, res) => {
      if (req.url === "/latest.json") {
        const manifest = { version: "9.9.9", notes: "", pub_date: "2026-12-01T10:00:00Z",
          platforms: { "linux-x86_64": { url: `${base}/pkg`, signature: sign(pkg) } } };
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(manifest));
      } else if (req.url === "/pkg") res.writeHead(200, { "Content-Type": "application/octet-stream" }).end(readFileSync(pkg));
      else res.writeHead(404).end();
    }));
    fb = await startFakeBackend();
    httpPort = await freePort();
    d.writeConfig({ network: { httpPort, rtmpPort: await freePort() } });
    const first = d.startShell(shellBinary, [], { ZD_TEST_DRIVER: String(fb.port), SSL_CERT_FILE: tls.ca });
    shells.push(procOf(first.pid));
    await fb.loaded();
  });
  after(async () => {
    for (const p of live()) signal(p, "SIGTERM");
    await waitFor(() => live().length === 0 && backendsOf(d.dataDir).length === 0, "the shells' end");
    await new Promise((r) => (srv ? srv.close(r) : r()));
    await fb?.close();
    await d?.stop();
  });

  // installer writes a package: a script that starts the program again
  // (after pause seconds) and writes down its pid, or a file that cannot
  // run.
  function installer(name, pause) {
    const file = join(d.dir, name);
    const record = join(d.dir, "started");
    const program = basename(shellBinary);
    const start = `"$1/${program}" > '${d.dir}/restarted-$$.out' 2>&1 &`;
    const script = pause === null
      ? "\x7fELF but no program"
      : `#!/bin/sh\n${pause ? `sleep ${pause}\n` : ""}${start}\necho $! > '${record}.new' && mv '${record}.new' '${record}'\n`;
    writeFileSync(file, script, { mode: 0o755 });
    return file;
  }

  // engine waits until the backend of the shell answers on its port, alone.
  async function engine(shell) {
    await waitFor(async () => {
      const state = await fetch(`http://127.0.0.1:${httpPort}/api/v1/state`).catch(() => null);
      return state?.ok && backendsOf(d.dataDir).length === 1;
    }, "the engine");
    const status = (await fb.act({ op: "invoke", cmd: "backend_status" })).ok;
    assert.equal(status.running, true, JSON.stringify(status));
    const [backend] = backendsOf(d.dataDir);
    const ppid = Number(readFileSync(`/proc/${backend}/stat`, "utf8").split(") ")[1].split(" ")[1]);
    assert.equal(ppid, shell.pid, "the backend is the running shell's");
  }

  // update installs the package and gives the shell it started.
  async function update(file) {
    pkg = file;
    const record = join(d.dir, "started");
    rmSync(record, { force: true });
    const [old] = live();
    const loads = fb.hellos.length;
    assert.equal((await fb.act({ op: "invoke", cmd: "check_update" })).ok?.version, "9.9.9");
    fb.act({ op: "invoke", cmd: "install_update" }, 60_000).catch(() => {});
    await waitFor(() => !running(old), "the old shell's end");
    const pid = Number(await waitFor(() => existsSync(record) && readFileSync(record, "utf8").trim(), "the new shell"));
    const shell = procOf(pid);
    assert.ok(shell, "the new shell runs");
    shells.push(shell);
    await fb.loaded(loads + 1);
    return shell;
  }

  test("an installer that starts the new program at once, 20 times", async () => {
    await engine(shells[0]);
    const file = installer("at-once.sh", 0);
    for (let round = 1; round <= 20; round++) {
      const shell = await update(file);
      await engine(shell);
    }
  });

  test("an installer that starts it after 5 s", async () => {
    await engine(await update(installer("later.sh", 5)));
  });

  test("an installer that cannot start: the shell keeps running with its engine", async () => {
    pkg = installer("broken", null);
    const [shell] = live();
    assert.equal((await fb.act({ op: "invoke", cmd: "check_update" })).ok?.version, "9.9.9");
    const r = await fb.act({ op: "invoke", cmd: "install_update" }, 60_000);
    assert.equal(r.error, "the installer did not start: Exec format error");
    await engine(shell);
  });
});
