// The shell's page commands through the bridge test page: folders, the
// folder picker, the window, the tray's texts, autostart and quitting. A
// stand-in backend runs beside the shell; the display's xdg-open writes
// down what it was asked to open.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readlinkSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { exited, startDisplay, waitFor } from "./testing/display.mjs";
import { fakeBackendLog, installFakeBackend, startFakeBackend } from "./testing/fake_backend.mjs";

const shellBinary = process.env.ZD_SHELL_BRIDGETEST;
// The program lives in a folder whose name an Exec line must escape.
const folder = "app 100% $HOME";

const gone = (pid) => {
  try {
    process.kill(pid, 0);
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].startsWith("Z");
  } catch {
    return true;
  }
};

describe("page commands", () => {
  let d, fb, shell, log;
  before(async () => {
    assert.ok(shellBinary, "ZD_SHELL_BRIDGETEST names the program");
    d = await startDisplay("zd-commands-");
    installFakeBackend(dirname(d.install(shellBinary, folder)));
    fb = await startFakeBackend();
    // No settings file yet: the data folder is fresh.
    log = join(d.dir, "fake.log");
    shell = d.startShell(shellBinary, [], { ZD_TEST_DRIVER: String(fb.port), ZD_FAKE_LOG: log }, folder);
    await fb.loaded();
  });
  after(async () => {
    await fb?.close();
    await d?.stop();
  });

  // invoke gives {ok: result} or {error: text}.
  const invoke = async (cmd, args, ms) => {
    const r = await fb.act({ op: "invoke", cmd, args }, ms);
    return "error" in r ? { error: r.error } : { ok: r.ok };
  };

  test("open_folder creates the folder and hands xdg-open its absolute path", async () => {
    assert.equal(existsSync(join(d.dataDir, "logs")), false);
    assert.deepEqual(await invoke("open_folder", { kind: "logs" }), { ok: null });
    assert.ok(statSync(join(d.dataDir, "logs")).isDirectory());
    assert.deepEqual(await invoke("open_folder", { kind: "path", path: "-new/sub" }), { ok: null });
    // The shell's working folder is the display's folder.
    assert.ok(statSync(join(d.dir, "-new/sub")).isDirectory());
    await waitFor(() => d.opened().length === 2, "two folders opened");
    assert.deepEqual(d.opened(), [join(d.dataDir, "logs"), join(d.dir, "-new/sub")]);

    assert.deepEqual(await invoke("open_folder", { kind: "LOGS" }), { error: "unknown folder" });
    assert.deepEqual(await invoke("open_folder", { kind: "path" }), { error: "missing path" });
    assert.deepEqual(await invoke("open_folder", { kind: "path", path: null }), { error: "missing path" });
    const bad = await invoke("open_folder", { kind: 1 });
    assert.match(bad.error, /kind/);
    assert.equal(d.opened().length, 2);
  });

  test("the tray's texts and tooltip change without a tray host", async () => {
    const texts = { toggle: "Verzögerung", live: "Live", show: "Öffnen", quit: "Beenden" };
    assert.deepEqual(await invoke("set_tray_menu", texts), { ok: null });
    assert.deepEqual(await invoke("set_tray_status", { tooltip: "ZentuDelay · 30 s" }), { ok: null });
    const s = (await invoke("test_tray")).ok;
    assert.deepEqual([s.embedded, s.tooltip, s.items], [false, "ZentuDelay · 30 s", ["Verzögerung", "Live", "-", "Öffnen", "Beenden"]]);
    const bad = await invoke("set_tray_menu", { toggle: "a", live: "b", show: "c" });
    assert.match(bad.error, /quit/);
  });

  test("set_autostart writes and removes the entry that the launchers start; get_autostart follows", async () => {
    const file = join(d.env.XDG_CONFIG_HOME, "autostart/ZentuDelay.desktop");
    assert.deepEqual(await invoke("get_autostart"), { ok: false });
    assert.deepEqual(await invoke("set_autostart", { enabled: true }), { ok: true });
    // Started through a link whose path needs no escape.
    const link = join(d.env.XDG_DATA_HOME, "ZentuDelay", "zentu_delay");
    assert.ok(readFileSync(file, "utf8").split("\n").includes(`Exec="${link}" --minimized`), readFileSync(file, "utf8"));
    assert.equal(readlinkSync(link), join(d.dir, folder, "zentu_delay_bridgetest"));
    assert.deepEqual(await invoke("get_autostart"), { ok: true });
    // The entry as GLib's launcher and dex start it: a second copy, which
    // brings the hidden window back.
    for (const launcher of [["gio", "launch"], ["dex"]]) {
      await invoke("hide_window");
      await waitFor(async () => (await d.windows(shell.pid)).length === 0, "the window hidden");
      await d.x(...launcher, file);
      await d.waitForWindow(shell.pid);
    }
    assert.match((await invoke("set_autostart", { enabled: 1 })).error, /enabled/);
    assert.ok(existsSync(file));
    assert.deepEqual(await invoke("set_autostart", { enabled: false }), { ok: false });
    assert.deepEqual(await invoke("set_autostart", { enabled: false }), { ok: false });
    assert.equal(existsSync(file), false);
    assert.equal(existsSync(link), false);
  });

  // picker waits for the folder picker's window and gives it the focus.
  async function picker() {
    const main = await d.waitForWindow(shell.pid);
    const id = await waitFor(async () => {
      const out = await d.x("xdotool", "search", "--onlyvisible", "--pid", String(shell.pid), "--name", ".*");
      return out.split("\n").filter(Boolean).map(Number).find((w) => w !== main);
    }, "the folder picker");
    await d.x("xdotool", "windowactivate", "--sync", String(id));
    return id;
  }

  test("pick_folder answers null on Escape and the typed folder otherwise", async () => {
    let answer = invoke("pick_folder", { initial: "/no/such/folder" });
    await picker();
    await d.x("xdotool", "key", "Escape");
    assert.deepEqual(await answer, { ok: null });

    const chosen = join(d.dir, "picked folder");
    mkdirSync(chosen);
    answer = invoke("pick_folder", { initial: d.dir });
    await picker();
    await d.x("xdotool", "key", "ctrl+l");
    await d.x("xdotool", "type", "--delay", "20", chosen + "/");
    await d.x("xdotool", "key", "--delay", "300", "Return");
    const got = await answer;
    assert.deepEqual(got, { ok: chosen });
  });

  test("hide_window without a tray minimises the window; quit_app ends the shell with 0 and the backend with it", async () => {
    const win = await d.waitForWindow(shell.pid);
    assert.deepEqual(await invoke("hide_window"), { ok: null });
    await waitFor(async () => (await d.windows(shell.pid)).length === 0, "the window unmapped");
    assert.match(await d.property(win, "_NET_WM_STATE"), /_NET_WM_STATE_HIDDEN/);
    assert.ok((await d.managed()).includes(win), "still on the taskbar");
    const [backend] = await waitFor(() => fakeBackendLog(log).length && fakeBackendLog(log), "the backend");
    fb.act({ op: "invoke", cmd: "quit_app" }).catch(() => {});
    assert.equal(await exited(shell), 0);
    await waitFor(() => gone(backend.pid), "the backend's end");
  });
});
