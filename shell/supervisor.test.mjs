// The shell's backend supervisor with real processes: the stand-in backend
// of shell/testing/fake_backend.mjs as the program "zentudelay" beside the
// copied shell (ZD_SHELL_BRIDGETEST), then the real backend (ZD_BACKEND).
// The bridge test page reports the events it hears to the test driver; the
// web UI's page (ZD_SHELL_UITEST) tells the test what it holds.
import assert from "node:assert/strict";
import { copyFileSync, chmodSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { exited, freePort, sleep, startDisplay, waitFor } from "./testing/display.mjs";
import { fakeBackendLog, installFakeBackend, startFakeBackend } from "./testing/fake_backend.mjs";
import { procOf, running, signal } from "./testing/procs.mjs";
import { pageSees } from "./testing/real_backend.mjs";

const shellBinary = process.env.ZD_SHELL_BRIDGETEST;
const backendBinary = process.env.ZD_BACKEND;
const uiShellBinary = process.env.ZD_SHELL_UITEST;

// established counts the TCP connections to a local port.
function established(port) {
  const local = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  let n = 0;
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"])
    for (const line of readFileSync(table, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 3 && f[1].endsWith(local) && f[3] === "01") n++;
    }
  return n;
}

// fdsOf maps a process's descriptors to what they point at.
function fdsOf(pid) {
  const fds = {};
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      fds[fd] = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      // closed meanwhile
    }
  }
  return fds;
}

// gone: the process has ended (a zombie of another parent counts).
function gone(pid) {
  try {
    return /^\d+ \(.*\) [ZX]/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return true;
  }
}

// childrenOf lists the pids whose parent is pid.
function childrenOf(pid) {
  const out = [];
  for (const e of readdirSync("/proc")) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid && fields[0] !== "Z") out.push(Number(e));
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

describe("backend supervisor", () => {
  let d, folder;
  before(async () => {
    assert.ok(shellBinary && backendBinary, "ZD_SHELL_BRIDGETEST and ZD_BACKEND name the programs");
    d = await startDisplay("zd-supervisor-");
    folder = dirname(d.install(shellBinary));
  });
  after(async () => {
    await Promise.all(runs.map((r) => r.fb.close()));
    await d?.stop();
  });

  // run starts the shell (with the stand-in's settings in env) and its
  // driver, and has the page listen for the backend's events; stand-ins
  // that end by themselves count their time from then on. A run that fails
  // to start leaves nothing behind: a shell still running would take the
  // next one's place (the second copy hands over to the first). started
  // is called with the run as soon as its shell has been started.
  const runs = [];
  async function run(env = {}, config = {}, started = () => {}) {
    const fb = await startFakeBackend();
    const log = join(d.dir, `fake${runs.length}.log`);
    const hold = join(d.dir, `fake${runs.length}.hold`);
    d.writeConfig({ network: { httpPort: fb.port }, ...config });
    const shell = d.startShell(shellBinary, [], { ZD_TEST_DRIVER: String(fb.port), ZD_FAKE_LOG: log, ZD_FAKE_HOLD: hold, ...env });
    const r = { fb, shell, log, backends: () => fakeBackendLog(log) };
    runs.push(r);
    started(r);
    try {
      await fb.loaded();
      for (const name of ["backend-exited", "backend-started"]) await fb.act({ op: "listen", name });
    } catch (e) {
      await discard(r);
      throw e;
    }
    writeFileSync(hold, "");
    r.events = () => fb.events.map((e) => `${e.name} ${JSON.stringify(e.payload)}`);
    r.invoke = (cmd, args) => fb.act({ op: "invoke", cmd, args });
    return r;
  }
  // discard ends what a run started, whatever state it is in.
  async function discard(r) {
    if (r.shell.exitCode === null && r.shell.signalCode === null) {
      r.shell.kill("SIGKILL");
      await exited(r.shell);
    }
    await r.fb.close();
  }
  async function end(r) {
    if (r.shell.exitCode === null && r.shell.signalCode === null) {
      r.shell.kill("SIGTERM");
      assert.equal(await exited(r.shell), 0);
    }
    await r.fb.close();
  }

  test("the backend gets the six arguments, /dev/null and none of the shell's descriptors", async () => {
    installFakeBackend(folder);
    const r = await run();
    try {
      const [b] = await waitFor(() => r.backends().length && r.backends(), "the backend");
      assert.deepEqual(b.argv, ["-data", d.dataDir, "-parent-pid", String(r.shell.pid), "-app-version", "0.3.1"]);
      assert.deepEqual([b.fds[0], b.fds[1], b.fds[2]], ["/dev/null", "/dev/null", "/dev/null"]);
      // The shell's lock file, instance socket, X connection, pidfds and
      // pipes: nothing of them reaches the backend.
      const shellFds = Object.values(fdsOf(r.shell.pid));
      assert.ok(shellFds.some((t) => t.endsWith("zentu_delay.lock")), JSON.stringify(shellFds));
      assert.ok(shellFds.some((t) => t.includes("pidfd")), JSON.stringify(shellFds));
      const own = Object.entries(b.fds).filter(([fd]) => Number(fd) > 2).map(([, t]) => t);
      for (const t of own) {
        assert.ok(!t.startsWith("socket:") && !t.includes("pidfd") && !t.endsWith(".lock"), t);
        if (/\[\d+\]$/.test(t)) assert.ok(!shellFds.includes(t), t);
      }
      const got = await r.fb.settled("backend-started", "last");
      assert.deepEqual(got.map((e) => [e.name, e.payload]), [["backend-started", null], ["backend-started", "last"]]);
      assert.deepEqual((await r.invoke("backend_status")).ok, {
        running: true,
        httpPort: r.fb.port,
        lastExit: null,
        restarts: 0,
        dataDir: d.dataDir,
      });
    } finally {
      await end(r);
    }
    // The shell's end took the backend with it.
    await waitFor(() => gone(r.backends()[0].pid), "the backend's end");
  });

  test("a backend that ends with 1 after 10 s is restarted after at least 0.8 s", async () => {
    installFakeBackend(folder);
    const r = await run({ ZD_FAKE_EXIT: "1", ZD_FAKE_DELAY: "10000" });
    try {
      await r.fb.until(() => r.events().length >= 3, 60_000, "the restart");
      assert.deepEqual(r.events().slice(0, 3), ["backend-started null", "backend-exited 1", "backend-started null"]);
      const [first, second] = await waitFor(() => r.backends().length >= 2 && r.backends(), "the second backend");
      assert.ok(second.startedAt - first.endedAt >= 800, `${second.startedAt - first.endedAt} ms`);
    } finally {
      await end(r);
    }
  });

  test("five quick crashes are restarted with growing pauses, the sixth is not; restart_backend starts anew", async (t) => {
    // The restarts are counted within 60 s from a window's first start.
    // The backend is missing when the shell starts, so that the window
    // begins with restart_backend once the page listens, not at the shell's
    // start (a page may take long to load on a loaded machine).
    rmSync(join(folder, "zentudelay"), { force: true, recursive: true });
    const r = await run({ ZD_FAKE_EXIT: "1", ZD_FAKE_DELAY: "1000" });
    try {
      await r.fb.until(() => r.events().length >= 1, "the failed start");
      installFakeBackend(folder);
      const began = Date.now();
      assert.equal((await r.invoke("restart_backend")).ok.running, true);
      await r.fb.until(() => r.events().length >= 13, 120_000, "six ends");
      await sleep(5500); // past the pause a seventh start would have had
      const b = r.backends();
      // Six starts of the stand-in (a node program) fit well within the
      // window, but not on a machine so loaded that each takes seconds to
      // start. The window began after began, the sixth start before its
      // record.
      if (b[5].startedAt - began > 60_000) {
        t.skip(`six starts took ${b[5].startedAt - began} ms, more than the restart window`);
        return;
      }
      assert.equal(b.length, 6);
      for (let k = 0; k < 5; k++) {
        const gap = b[k + 1].startedAt - b[k].endedAt;
        assert.ok(gap >= 800 * (k + 1), `pause ${k}: ${gap} ms`);
      }
      assert.deepEqual(r.events(), [
        "backend-exited null",
        ...Array.from({ length: 12 }, (_, i) => (i % 2 ? "backend-exited 1" : "backend-started null")),
      ]);
      const status = (await r.invoke("backend_status")).ok;
      assert.deepEqual([status.running, status.lastExit, status.restarts], [false, 1, 5]);

      const asked = Date.now();
      const restarted = await r.invoke("restart_backend");
      assert.ok(Date.now() - asked >= 400);
      assert.deepEqual([restarted.ok.running, restarted.ok.restarts], [true, 0]);
      await waitFor(() => r.backends().length === 7, "the seventh backend");
    } finally {
      await end(r);
    }
  });

  test("a backend file that cannot run: the page hears backend-exited null; restart_backend says why", async () => {
    rmSync(join(folder, "zentudelay"), { force: true, recursive: true });
    const r = await run();
    try {
      await r.fb.until(() => r.events().length >= 1, "backend-exited");
      assert.deepEqual(r.events(), ["backend-exited null"]);
      assert.match(r.shell.output(), /^\[Main\] could not start relay: No such file or directory$/m);
      const cases = [
        [() => {}, "could not start relay: No such file or directory"],
        [() => writeFileSync(join(folder, "zentudelay"), "#!/bin/sh\n", { mode: 0o644 }), "could not start relay: Permission denied"],
        [() => (rmSync(join(folder, "zentudelay")), mkdirSync(join(folder, "zentudelay"))), "could not start relay: Permission denied"],
      ];
      for (const [prepare, error] of cases) {
        prepare();
        assert.deepEqual(await r.invoke("restart_backend"), { error, type: "string" });
        assert.equal((await r.invoke("backend_status")).ok.running, false);
      }
      // Nothing more, also after a while: up to an event sent now, with
      // every one the page got before it.
      await sleep(1000);
      const got = await r.fb.settled("backend-exited", "last");
      assert.deepEqual(got.map((e) => [e.name, e.payload]), [["backend-exited", null], ["backend-exited", "last"]]);
    } finally {
      rmSync(join(folder, "zentudelay"), { force: true, recursive: true });
      await end(r);
    }
  });

  describe("with the real backend", () => {
    let appLog;
    before(() => {
      rmSync(join(folder, "zentudelay"), { force: true, recursive: true });
      copyFileSync(backendBinary, join(folder, "zentudelay"));
      chmodSync(join(folder, "zentudelay"), 0o755);
      appLog = () => {
        try {
          return readFileSync(join(d.dataDir, "logs", "app.log"), "utf8");
        } catch {
          return "";
        }
      };
    });
    after(() => rmSync(join(folder, "zentudelay"), { force: true }));

    // realRun starts the shell with the real backend on free ports and
    // gives the backend's pid (started as run's).
    async function realRun(httpPort, started) {
      rmSync(join(d.dataDir, "logs"), { recursive: true, force: true });
      const config = { network: { httpPort: httpPort ?? (await freePort()), rtmpPort: await freePort() } };
      const r = await run({}, config, started);
      r.backend = () => childrenOf(r.shell.pid).find((p) => commOf(p) === "zentudelay");
      return r;
    }
    const commOf = (pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      } catch {
        return "";
      }
    };
    const shutDownLine = "[Main] desktop app exited - shutting down";

    test("the shell killed: the backend ends by itself, saying why", async () => {
      const r = await realRun();
      try {
        const backend = procOf(await waitFor(r.backend, "the backend"));
        await waitFor(() => appLog().length > 0, "app.log");
        r.shell.kill("SIGKILL");
        await exited(r.shell);
        await waitFor(() => !running(backend), "the backend's end");
        assert.ok(appLog().includes(shutDownLine), appLog());
      } finally {
        await discard(r);
      }
    });

    // A shell started again while the backend of the one before still
    // shuts down (held stopped here, so the new one surely meets it): the
    // new backend finds the port taken, waits for the old one's end, starts.
    // The shell's wait has a limit counted from its line, so the old
    // backend goes on at that line, not once the page has heard of the exit
    // (on a loaded machine the page may load later than that limit).
    test("the shell killed and started again at once: its backend starts once the old one has ended", async () => {
      const httpPort = await freePort();
      const r = await realRun(httpPort);
      let old;
      try {
        old = procOf(await waitFor(r.backend, "the backend"));
        await waitFor(() => appLog().length > 0, "app.log");
        assert.ok(signal(old, "SIGSTOP"), "the backend stopped");
      } finally {
        await discard(r);
      }
      const waiting = /^\[Backend\] the API port is taken; waiting for the older backend of this data folder to end$/m;
      let next, released;
      try {
        next = await realRun(httpPort, (r) => {
          released = waitFor(() => waiting.test(r.shell.output()), "the wait for the old backend");
          released.then(() => signal(old, "SIGCONT")).catch(() => {});
        });
        await released;
        await next.fb.until(() => next.events().includes("backend-exited 3"), "the port taken");
        const starts = () => next.events().filter((e) => e === "backend-started null").length;
        await next.fb.until(() => starts() === 2, "the start after the old backend's end");
        assert.ok(!running(old));
        await waitFor(async () => (await fetch(`http://127.0.0.1:${httpPort}/api/v1/state`).catch(() => null))?.ok, "the engine");
        assert.equal((await next.invoke("backend_status")).ok.restarts, 1);
      } finally {
        signal(old, "SIGKILL");
        if (next) await end(next);
      }
    });

    test("the shell ended: the backend is killed at once, not restarted", async () => {
      const r = await realRun();
      try {
        const backend = procOf(await waitFor(r.backend, "the backend"));
        await waitFor(() => appLog().length > 0, "app.log");
        r.shell.kill("SIGTERM");
        assert.equal(await exited(r.shell), 0);
        await waitFor(() => !running(backend), "the backend's end");
        await sleep(1500);
        assert.ok(!appLog().includes(shutDownLine), appLog());
        assert.deepEqual(childrenOf(r.shell.pid), []);
      } finally {
        await discard(r);
      }
    });

    test("the web UI: a killed backend shows the danger banner, its restart brings the dashboard back", async () => {
      assert.ok(uiShellBinary, "ZD_SHELL_UITEST names the program");
      const uiFolder = dirname(d.install(uiShellBinary));
      assert.equal(uiFolder, folder);
      const httpPort = await freePort();
      d.writeConfig({ app: { setupDone: true }, network: { httpPort, rtmpPort: await freePort() } });
      const shell = d.startShell(uiShellBinary);
      try {
        const backendOf = () => childrenOf(shell.pid).find((p) => commOf(p) === "zentudelay");
        const first = procOf(await waitFor(backendOf, "the backend"));
        await waitFor(() => established(httpPort) > 0, "the page's live socket");
        const banner = '#banners .banner[data-id="backend"]';
        const dashboard = `(store) => !store.backendDown && store.state !== null && document.querySelector('${banner}') === null
          && document.querySelector(".page-dashboard") !== null`;
        await pageSees(shell, dashboard, "the dashboard");
        // The banner shows from the page's news of the end until the first
        // state of the restarted backend, a second or so: the page notes
        // that it came (the shot after may miss it; the page is drawn
        // first, so that the shot shows it).
        await shell.drawn();
        await shell.page(`const { subscribe } = await import("zentu://localhost/js/store.js");
          window.backendDownShown = new Promise((shown) => {
            const stop = subscribe(() => document.querySelector('${banner}') && (stop(), shown(true)));
          });`);
        assert.ok(signal(first, "SIGKILL"), "the backend killed");
        assert.equal(await shell.page("return await window.backendDownShown;"), true);
        await d.screenshot("shell-backend-down");
        await waitFor(() => !running(first) && backendOf(), "the restarted backend");
        await pageSees(shell, dashboard, "the dashboard back");
        await d.screenshot("shell-backend-restarted", shell);
      } finally {
        shell.kill("SIGTERM");
        assert.equal(await exited(shell), 0);
      }
    });

    test("the API port taken: exit 3, never restarted", async () => {
      const holder = net.createServer();
      await new Promise((ok) => holder.listen(0, "127.0.0.1", ok));
      const r = await realRun(holder.address().port);
      try {
        await r.fb.until(() => r.events().includes("backend-exited 3"), "the exit");
        await sleep(6000);
        // Both came before the page listened: each name's were held apart.
        assert.deepEqual(r.events().sort(), ["backend-exited 3", "backend-started null"]);
        const status = (await r.invoke("backend_status")).ok;
        assert.deepEqual([status.running, status.lastExit, status.restarts], [false, 3, 0]);
      } finally {
        holder.close();
        await end(r);
      }
    });
  });
});
