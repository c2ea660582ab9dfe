// The shell's tray icon in a real system tray (Debian's trayer as the tray
// host), clicked with xdotool; the bridge test shell (ZD_SHELL_BRIDGETEST)
// reports what its tray shows through test_tray, and the fake backend gets
// the menu's requests. The last rows run the shell with the web UI
// (ZD_SHELL_UITEST, which lets the test wait for what its page holds) and
// the real backend (ZD_BACKEND).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { openSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { exited, freePort, sleep, startDisplay, waitFor } from "./testing/display.mjs";
import { startFakeBackend } from "./testing/fake_backend.mjs";
import { asksFirst, pageSees, startBackend } from "./testing/real_backend.mjs";

const shellBinary = process.env.ZD_SHELL_BRIDGETEST;
const uiShellBinary = process.env.ZD_SHELL_UITEST;
const backendBinary = process.env.ZD_BACKEND;

describe("tray", () => {
  let d, trayer, fb, shell, icon;
  before(async () => {
    assert.ok(shellBinary, "ZD_SHELL_BRIDGETEST names the program");
    d = await startDisplay("zd-tray-");
    // Keys here are single presses: a key whose release comes late (a
    // starved xdotool) would repeat and move the menu's selection on.
    await d.x("xset", "r", "off");
    assert.match(await d.x("xset", "q"), /auto repeat:\s+off/);
    trayer = spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"], {
      env: d.env,
      stdio: ["ignore", "ignore", openSync(join(d.dir, "trayer.txt"), "w")],
    });
    fb = await startFakeBackend();
    d.writeConfig({ network: { httpPort: fb.port } });
  });
  after(async () => {
    await fb?.close();
    if (trayer && trayer.exitCode === null && trayer.signalCode === null) {
      trayer.kill("SIGTERM");
      await exited(trayer);
    }
    await d?.stop();
  });

  const invoke = (cmd, args) => fb.act({ op: "invoke", cmd, args });
  const tray = async () => (await invoke("test_tray")).ok;

  async function stopShell() {
    if (shell && shell.exitCode === null && shell.signalCode === null) {
      shell.kill("SIGTERM");
      await exited(shell);
    }
  }
  // findIcon finds the window of the shell's embedded icon.
  async function findIcon() {
    icon = await waitFor(async () => {
      for (const id of await d.windows(shell.pid, false)) {
        const g = await d.geometry(id);
        if (g.viewable && g.width <= 64 && g.height <= 64) return id;
      }
      return 0;
    }, "the icon's window");
  }
  // start starts the shell hidden and finds its embedded icon's window.
  async function start() {
    await stopShell();
    fb.hellos.length = 0;
    fb.events.length = 0;
    shell = d.startShell(shellBinary, ["--minimized"], { ZD_TEST_DRIVER: String(fb.port) });
    await fb.loaded();
    await waitFor(async () => (await tray()).embedded, "the icon in the tray");
    await findIcon();
  }
  const click = (button) => d.x("xdotool", "mousemove", "--window", String(icon), "8", "8", "click", String(button));
  // openMenu presses the right button on the icon and waits for the menu
  // (a popup window is mapped once the menu holds the keyboard); closeMenu
  // sends keys to it, waits for it to go and lets the button go. The button
  // is held meanwhile: a release that comes more than half a second after
  // the press (a starved xdotool) closes the menu, and keys sent then reach
  // nothing.
  async function openMenu() {
    await d.x("xdotool", "mousemove", "--window", String(icon), "8", "8", "mousedown", "3");
    await waitFor(async () => (await d.menus(shell.pid)).length, "the menu");
  }
  async function closeMenu(...keys) {
    await d.x("xdotool", "key", "--delay", "100", ...keys);
    await waitFor(async () => !(await d.menus(shell.pid)).length, "the menu to close");
    await d.x("xdotool", "mouseup", "3");
  }
  // choose picks a menu item by keys ("Up" from none selects the last),
  // once the menu shows it selected.
  const keysFor = { "Toggle delay": ["Down"], "Go live now": ["Down", "Down"], Quit: ["Up"] };
  async function choose(item) {
    await openMenu();
    await d.x("xdotool", "key", "--delay", "100", ...keysFor[item]);
    await waitFor(async () => (await tray()).selected === item, `${item} selected`);
    await closeMenu("Return");
  }
  // shown lists the shell's mapped windows besides the icon (whose title
  // is the product name too).
  const shown = async () => (await d.windows(shell.pid)).filter((id) => id !== icon);
  const windowShown = () => waitFor(async () => (await shown()).length, "the window");
  const delayPosts = () => fb.requests.filter((r) => r.path === "/api/v1/delay").map((r) => r.body);

  test("the icon is embedded with its tooltip; a right click opens the menu and maps no window", async () => {
    await start();
    const s = await tray();
    assert.deepEqual(s, {
      embedded: true,
      tooltip: "ZentuDelay",
      menuShown: false,
      selected: null,
      items: ["Toggle delay", "Go live now", "-", "Open", "Quit"],
    });
    await openMenu();
    assert.equal((await tray()).menuShown, true);
    await d.screenshot("shell-tray-menu");
    assert.deepEqual(await shown(), []);
    await closeMenu("Escape");
    assert.equal((await tray()).menuShown, false);
  });

  test("the middle button does nothing; a left click shows the window and opens no menu", async () => {
    await click(2);
    await sleep(1000);
    assert.deepEqual(await shown(), []);
    assert.equal((await tray()).menuShown, false);
    await click(1);
    await windowShown();
    assert.equal((await tray()).menuShown, false);
  });

  test("Toggle delay and Go live now post to the backend as the hotkeys do", async () => {
    await choose("Toggle delay");
    await choose("Go live now");
    await waitFor(() => delayPosts().length >= 2, "the posts");
    // Each is a request of its own: their order at the backend is not fixed.
    assert.deepEqual(delayPosts().sort(), [
      JSON.stringify({ action: "toggle", source: "hotkey" }),
      JSON.stringify({ action: "disable", source: "hotkey" }),
    ].sort());
  });

  test("Quit while hidden shows the window, then the page hears quit-requested", async () => {
    await start();
    await fb.act({ op: "listen", name: "quit-requested" });
    await choose("Quit");
    await windowShown();
    await fb.until(() => fb.events.some((e) => e.name === "quit-requested"), "quit-requested");
    assert.deepEqual(fb.events.map((e) => [e.name, e.payload]), [["quit-requested", null]]);
    // Still running then, and answering after: a quit of the shell's own
    // would have come before the answer.
    await sleep(500);
    await tray();
    assert.equal(shell.exitCode, null);
  });

  test("Quit without a page that listens quits", async () => {
    await fb.act({ op: "unlisten", name: "quit-requested" });
    await choose("Quit");
    assert.equal(await exited(shell), 0);
  });

  test("with no backend listening, Toggle delay writes one failure line", async () => {
    d.writeConfig({ network: { httpPort: await freePort() } });
    try {
      await start();
      await choose("Toggle delay");
      const line = /^\[Backend\] POST \/api\/v1\/delay failed: .+$/gm;
      await waitFor(() => shell.output().match(line), "the failure line");
      await sleep(500);
      assert.equal(shell.output().match(line).length, 1, shell.output());
    } finally {
      d.writeConfig({ network: { httpPort: fb.port } });
    }
  });

  // hide_window (the page's answer to the close button with closeToTray)
  // hides the window while the icon is in the tray; a left click on the
  // icon brings it back.
  test("with the icon in the tray, hide_window hides the window; a left click shows it", async () => {
    await start();
    await click(1);
    // One listing, used as it was: the window manager takes the window in
    // between two, and a second listing may not show it yet.
    const [win] = await waitFor(async () => {
      const windows = await shown();
      return windows.length && windows;
    }, "the window");
    assert.ok(win);
    assert.deepEqual(await invoke("hide_window"), { ok: null, json: "null" });
    await waitFor(async () => !(await d.managed()).includes(win), "the window hidden");
    assert.deepEqual(await shown(), []);
    await click(1);
    await waitFor(async () => (await d.managed()).includes(win), "the window back");
  });

  // With the web UI the page answers the tray's quit: without a stream it
  // quits through quit_app; while live it asks first and the shell keeps
  // running.
  test("with the web UI, Quit ends the shell unless live", async () => {
    assert.ok(uiShellBinary && backendBinary, "ZD_SHELL_UITEST and ZD_BACKEND name the programs");
    for (const live of [false, true]) {
      await stopShell();
      const backend = await startBackend(d, backendBinary, { confirmQuitLive: true });
      try {
        shell = d.startShell(uiShellBinary);
        await d.waitForWindow(shell.pid);
        await findIcon();
        // A quit before the page listens, or knows of the stream, would end
        // the shell.
        if (live) await backend.goLive();
        const ready = `(store) => store.state !== null${live ? " && store.state.streaming === true" : ""}`;
        await pageSees(shell, ready, live ? "the page to see the stream" : "the page's state");
        await openMenu();
        await closeMenu("Up", "Return");
        const asked = performance.now();
        if (!live) {
          assert.equal(await exited(shell), 0, shell.output());
          continue;
        }
        await asksFirst(shell, asked);
        await d.screenshot("shell-tray-quit-while-live", shell);
      } finally {
        await backend.stop();
        d.writeConfig({ network: { httpPort: fb.port } });
      }
    }
    await stopShell();
  });
});
