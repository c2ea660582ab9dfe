// The desktop shell's window and single instance under a real X server and
// window manager (shell/testing/display.mjs). CTest passes the program
// (ZD_SHELL), and the same with scripts for its page (ZD_SHELL_UITEST) for
// the rows that wait for what the page shows.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Screen, exited, sleep, sockets, startDisplay, waitFor } from "./testing/display.mjs";
import { asksFirst, pageSees, startBackend } from "./testing/real_backend.mjs";

const shellBinary = process.env.ZD_SHELL;
const uiShellBinary = process.env.ZD_SHELL_UITEST;
const backendBinary = process.env.ZD_BACKEND;

describe("shell window", () => {
  let d;
  before(async () => {
    assert.ok(shellBinary && uiShellBinary, "ZD_SHELL and ZD_SHELL_UITEST name the programs");
    d = await startDisplay("zd-window-");
  });
  after(async () => d?.stop());

  // startOne starts a first copy, ending the one before.
  let current;
  async function stopCurrent() {
    if (current && current.exitCode === null && current.signalCode === null) {
      current.kill("SIGTERM");
      assert.equal(await exited(current), 0);
    }
  }
  async function startOne(args = [], binary = shellBinary) {
    await stopCurrent();
    current = d.startShell(binary, args);
    return current;
  }

  // secondStart starts another copy, which must hand over and end with 0
  // (bench/shell_start.mjs times the hand-over).
  async function secondStart(args = []) {
    const second = d.startShell(shellBinary, args);
    assert.equal(await exited(second), 0, second.output());
  }

  // startedHidden waits until a copy started without showing its window has
  // gone past that choice (it then starts its backend, which is not beside
  // it here) and checks that no window gets mapped.
  async function startedHidden(shell) {
    await waitFor(() => shell.output().includes("[Main] could not start relay"), "the start-up");
    for (const end = performance.now() + 1000; performance.now() < end; await sleep(100))
      assert.deepEqual(await d.windows(shell.pid), [], "a window was mapped");
    assert.equal(shell.exitCode, null);
  }

  async function assertInFront(win) {
    await waitFor(async () => (await d.geometry(win)).viewable, "the window to be viewable");
    await waitFor(async () => (await d.activeWindow()) === win, "the window to be active");
    assert.doesNotMatch(await d.property(win, "_NET_WM_STATE"), /_NET_WM_STATE_HIDDEN/);
  }

  test("opens 1200×860, centred, with its icon, and keeps its minimum size", async () => {
    const shell = await startOne([], uiShellBinary);
    const win = await d.waitForWindow(shell.pid);
    const g = await d.geometry(win);
    assert.equal(g.width, 1200);
    assert.equal(g.height, 860);
    // Centred, give or take the window manager's title bar and border.
    assert.ok(Math.abs(g.x + g.width / 2 - Screen.width / 2) <= 40, JSON.stringify(g));
    assert.ok(Math.abs(g.y + g.height / 2 - Screen.height / 2) <= 40, JSON.stringify(g));
    assert.match(await d.x("xprop", "-id", String(win), "-len", "64", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"), /= 16, 16, /);
    assert.match(await d.property(win, "WM_NAME"), /"ZentuDelay"/);
    // Without a backend beside it the page shows that it connects. The
    // script may come while the document is still being parsed.
    await pageSees(shell, () => (document.getElementById("content")?.childElementCount ?? 0) > 0, "the page's first screen");
    await d.screenshot("shell-window", shell);

    // The window manager's answer to the resize: the size it allows.
    await d.x("xdotool", "windowsize", String(win), "500", "400");
    const small = await waitFor(async () => {
      const now = await d.geometry(win);
      return (now.width !== g.width || now.height !== g.height) && now;
    }, "the resize");
    assert.ok(small.width >= 960 && small.height >= 680, JSON.stringify(small));
  });

  test("--minimized maps nothing; a second start brings the window to the front", async () => {
    const shell = await startOne(["--minimized"]);
    await startedHidden(shell);

    await secondStart();
    const win = await d.waitForWindow(shell.pid);
    await assertInFront(win);

    // Also from the minimised state.
    await d.x("xdotool", "windowminimize", "--sync", String(win));
    // The window manager marks the state after the window is unmapped.
    await waitFor(async () => /_NET_WM_STATE_HIDDEN/.test(await d.property(win, "_NET_WM_STATE")), "the window minimised");
    await secondStart(["--minimized"]);
    await assertInFront(win);

    // Arguments past what the hand-over carries: it carries what fits.
    for (const args of [Array.from({ length: 5000 }, (_, i) => `--arg${i}`), ["x".repeat(70_000)]]) {
      await d.x("xdotool", "windowminimize", "--sync", String(win));
      await secondStart(args);
      await assertInFront(win);
    }
  });

  test("startMinimized in the settings keeps the window hidden", async () => {
    d.writeConfig({ app: { startMinimized: true } });
    try {
      await startedHidden(await startOne());
    } finally {
      d.writeConfig({});
    }
  });

  test("after kill -9 the next start is a first copy with its own window", async () => {
    const shell = await startOne();
    await d.waitForWindow(shell.pid);
    shell.kill("SIGKILL");
    await exited(shell);
    const next = await startOne();
    await d.waitForWindow(next.pid);
    assert.equal(next.exitCode, null);
  });

  test("SIGINT and SIGHUP end it like a quit", async () => {
    for (const signal of ["SIGINT", "SIGHUP"]) {
      const shell = await startOne();
      await d.waitForWindow(shell.pid);
      shell.kill(signal);
      assert.equal(await exited(shell), 0, signal);
    }
  });

  test("the web UI in the window reaches the backend", async () => {
    assert.ok(backendBinary, "ZD_BACKEND names the backend");
    await stopCurrent();
    const backend = await startBackend(d, backendBinary);
    try {
      const shell = await startOne([], uiShellBinary);
      await d.waitForWindow(shell.pid);
      // The page took the port from backend_status and keeps its live socket open.
      await waitFor(() => sockets(backend.http, "01") > 0, "the page's live socket");
      const dashboard = (store) => store.state !== null && document.querySelector(".page-dashboard") !== null;
      await pageSees(shell, dashboard, "the dashboard");
      await d.screenshot("shell-dashboard", shell);
    } finally {
      await backend.stop();
      d.writeConfig({});
    }
  });

  // withUI runs fn with the web UI in the window connected to a backend
  // started with the settings app (live: with a stream coming in).
  async function withUI(app, fn, live = false) {
    assert.ok(backendBinary, "ZD_BACKEND names the backend");
    await stopCurrent();
    const backend = await startBackend(d, backendBinary, app);
    try {
      const shell = await startOne([], uiShellBinary);
      const win = await d.waitForWindow(shell.pid);
      // A close before the page has the settings, or knows of the stream,
      // would quit.
      if (live) await backend.goLive();
      const ready = `(store) => store.config !== null && store.state !== null${live ? " && store.state.streaming === true" : ""}`;
      await pageSees(shell, ready, live ? "the page to see the stream" : "the page's settings");
      await fn(shell, win);
    } finally {
      await backend.stop();
      d.writeConfig({});
    }
  }

  test("the close button with closeToTray and no tray minimises the window; without it the shell quits unless live", async () => {
    await withUI({ closeToTray: true }, async (shell, win) => {
      await d.close(win);
      await waitFor(async () => /_NET_WM_STATE_HIDDEN/.test(await d.property(win, "_NET_WM_STATE")), "the window minimised");
      // Still on the taskbar, so it can be brought back.
      assert.ok((await d.managed()).includes(win));
      assert.equal(shell.exitCode, null);
    });
    await withUI({ closeToTray: false }, async (shell, win) => {
      await d.close(win);
      assert.equal(await exited(shell), 0);
    });
    // While live the page asks first: the shell keeps running.
    await withUI({ closeToTray: false, confirmQuitLive: true }, async (shell, win) => {
      const asked = performance.now();
      await d.close(win);
      await asksFirst(shell, asked);
      await d.screenshot("shell-quit-while-live", shell);
    }, true);
  });

  test("without a display it says so and ends with 1", async () => {
    await stopCurrent();
    const shell = d.startShell(shellBinary, [], { DISPLAY: "" });
    assert.equal(await exited(shell), 1);
    assert.match(shell.output(), /^\[Main\] building the application failed: cannot open display/m);
  });
});
