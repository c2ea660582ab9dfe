// The shell's global hotkeys on a real X server: keys pressed with xdotool
// (XTEST, as a keyboard would), grabs refused by openbox's own key
// bindings, and the requests the stand-in backend gets.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { sleep, startDisplay, waitFor } from "./testing/display.mjs";
import { startFakeBackend } from "./testing/fake_backend.mjs";
import { procOf, signal } from "./testing/procs.mjs";

const shellBinary = process.env.ZD_SHELL_BRIDGETEST;

// Every key code the page's hotkey recorder accepts.
const codes = [
  ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((c) => `Key${c}`),
  ...[...Array(10).keys()].map((n) => `Digit${n}`),
  ...[...Array(10).keys()].map((n) => `Numpad${n}`),
  ...[...Array(24).keys()].map((n) => `F${n + 1}`),
  ...("Backquote Backslash BracketLeft BracketRight Comma Equal Minus Period Quote Semicolon Slash Backspace " +
    "CapsLock Enter Space Tab Delete End Home Insert PageDown PageUp PrintScreen ScrollLock Pause ArrowDown " +
    "ArrowLeft ArrowRight ArrowUp NumLock NumpadAdd NumpadDecimal NumpadDivide NumpadEnter NumpadEqual " +
    "NumpadMultiply NumpadSubtract AudioVolumeDown AudioVolumeUp AudioVolumeMute MediaPlayPause MediaStop " +
    "MediaTrackNext MediaTrackPrevious").split(" "),
];

// webProcessOf finds the web process of the shell pid: a descendant (the
// sandbox may stand between) named WebKitWebProcess.
function webProcessOf(pid) {
  const procs = new Map();
  for (const e of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${e}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      procs.set(Number(e), { comm, ppid: Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) });
    } catch {
      // ended meanwhile
    }
  }
  const descends = (p) => {
    for (let q = procs.get(p)?.ppid; q; q = procs.get(q)?.ppid) if (q === pid) return true;
    return false;
  };
  return [...procs].find(([p, info]) => info.comm.startsWith("WebKitWebProces") && descends(p))?.[0];
}

describe("global hotkeys", () => {
  let d, fb, shell;
  before(async () => {
    assert.ok(shellBinary, "ZD_SHELL_BRIDGETEST names the program");
    d = await startDisplay("zd-hotkeys-");
    fb = await startFakeBackend();
    // No settings file at the start: toggle is on F8.
    shell = d.startShell(shellBinary, ["--minimized"], { ZD_TEST_DRIVER: String(fb.port) });
    await fb.loaded();
  });
  after(async () => {
    await fb?.close();
    await d?.stop();
  });

  const invoke = async (cmd, args) => {
    const r = await fb.act({ op: "invoke", cmd, args });
    return "error" in r ? { error: r.error } : { ok: r.ok };
  };
  const posts = () => fb.requests.filter((r) => r.path.startsWith("/api/v1/")).map((r) => `${r.path} ${r.body}`);
  const toggle = '/api/v1/delay {"action":"toggle","source":"hotkey"}';
  // press presses keys and gives the requests they caused: it waits for
  // the count it is told to expect, then a while for one that should not
  // come.
  async function press(keys, count = 0) {
    const before = posts().length;
    await d.x("xdotool", "key", "--delay", "100", ...keys);
    await waitFor(() => posts().length >= before + count, "the hotkeys' requests");
    await sleep(700);
    return posts().slice(before);
  }
  const reload = async (hotkeys, delay) => {
    d.writeConfig({ network: { httpPort: fb.port }, hotkeys, ...(delay ? { delay } : {}) });
    return (await invoke("reload_hotkeys")).ok;
  };

  test("without settings F8 toggles once per press, also with Caps Lock and Num Lock on and when held", async () => {
    // The port comes from the settings at the press; the binding from the start.
    d.writeConfig({ network: { httpPort: fb.port } });
    await waitFor(async () => (await press(["F8"])).length === 1, "the start-up registration");
    assert.deepEqual(await press(["F8"], 1), [toggle]);
    assert.deepEqual(await press(["Caps_Lock", "Num_Lock", "F8"], 1), [toggle]);
    await press(["Caps_Lock", "Num_Lock"]);
    await d.x("xset", "r", "rate", "200", "30");
    const before = posts().length;
    await d.x("xdotool", "keydown", "F8");
    await sleep(1500);
    await d.x("xdotool", "keyup", "F8");
    await waitFor(() => posts().length > before, "the held key's request");
    await sleep(700);
    assert.deepEqual(posts().slice(before), [toggle]);
  });

  test("a preset binding counts only with its seconds among the delay presets", async () => {
    const presets = [{ key: "F10", seconds: 120 }];
    assert.deepEqual(await reload({ toggle: "", presets }, { presets: [25, 120, 240] }), [
      { action: "preset:120", key: "F10", ok: true, error: null },
    ]);
    assert.deepEqual(await press(["F10"], 1), ['/api/v1/delay {"action":"toggle","seconds":120,"source":"hotkey"}']);
    assert.deepEqual(await reload({ toggle: "", presets }, { presets: [25, 240] }), []);
    assert.deepEqual(await press(["F10"]), []);
  });

  test("bad texts and taken keys fail alone; suspend stops and resumes the presses", async () => {
    const results = await reload({ toggle: "F9", enable: "F9", live: "win+F9", overlay: "Ctrl + KeyD", clip: "Meta+F9", cycle: "F25" });
    assert.deepEqual(results.map((r) => [r.action, r.key, r.ok]), [
      ["toggle", "F9", true],
      ["enable", "F9", false],
      ["live", "win+F9", false],
      ["overlay", "Ctrl + KeyD", true],
      ["clip", "Meta+F9", true],
      ["cycle", "F25", false],
    ]);
    for (const r of results) assert.equal(r.error === null, r.ok, JSON.stringify(r));
    // Each press is a request of its own, so their order at the backend
    // is not fixed.
    assert.deepEqual((await press(["F9", "ctrl+d", "super+F9"], 3)).sort(), [
      toggle,
      '/api/v1/overlay {"toggle":true}',
      "/api/v1/clip {}",
    ].sort());
    assert.deepEqual(await invoke("suspend_hotkeys", { suspended: true }), { ok: null });
    assert.deepEqual(await press(["F9"]), []);
    assert.match((await invoke("suspend_hotkeys", {})).error, /suspended/);
    assert.deepEqual(await press(["F9"]), []);
    assert.deepEqual(await invoke("suspend_hotkeys", { suspended: false }), { ok: null });
    assert.deepEqual(await press(["F9"], 1), [toggle]);
  });

  test("suspensions apply in the order sent and end with the document that sent them", async () => {
    await reload({ toggle: "F8" });
    // 100 rounds of true then false, sent in one tick, five times.
    const rounds = Array.from({ length: 200 }, (_, i) => ({ cmd: "suspend_hotkeys", args: { suspended: i % 2 === 0 } }));
    for (let n = 0; n < 5; n++) {
      await fb.act({ op: "race", calls: rounds });
      assert.deepEqual(await press(["F8"], 1), [toggle], `round ${n}`);
    }
    // Suspended, then the page reloads, or its web process ends.
    const ends = [
      ["a reload", () => fb.act({ op: "reload" })],
      ["the web process killed", async () => {
        const web = procOf(await waitFor(() => webProcessOf(shell.pid), "the web process"));
        assert.ok(signal(web, "SIGKILL"), "the web process killed");
      }],
    ];
    for (const [what, end] of ends) {
      assert.deepEqual(await invoke("suspend_hotkeys", { suspended: true }), { ok: null });
      assert.deepEqual(await press(["F8"]), [], what);
      const loads = fb.hellos.length;
      await end();
      await fb.loaded(loads + 1);
      assert.deepEqual(await press(["F8"], 1), [toggle], what);
    }
  });

  test("a key the window manager holds is refused", async () => {
    const rc = join(d.env.XDG_CONFIG_HOME, "openbox");
    const ran = join(d.dir, "openbox-key");
    mkdirSync(rc, { recursive: true });
    writeFileSync(join(rc, "rc.xml"), `<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard>
<keybind key="W-F10"><action name="Execute"><command>touch '${ran}'</command></action></keybind>
</keyboard></openbox_config>`);
    await d.x("openbox", "--reconfigure");
    // openbox holds the key once a press runs its command.
    await waitFor(async () => {
      await d.x("xdotool", "key", "super+F10");
      return existsSync(ran);
    }, "openbox's binding");
    const [r] = await reload({ toggle: "Super+F10" });
    assert.deepEqual([r.ok, r.error], [false, "\"Super+F10\": taken by another program"]);
  });

  test("every recorder code registers; with nothing bound nothing is sent", async () => {
    // Debian's keymaps give the keys F13 to F24 launcher keysyms; a
    // keyboard that sends F13 to F24 maps them so.
    const fkeys = [...Array(12).keys()].map((i) => `keycode ${191 + i} = F${13 + i}`);
    await d.x("xmodmap", ...fkeys.flatMap((e) => ["-e", e]));
    const presets = codes.map((key, i) => ({ key, seconds: i + 1 }));
    const results = await reload({ toggle: "", presets });
    assert.equal(results.length, codes.length);
    assert.deepEqual(results.filter((r) => !r.ok), []);
    assert.deepEqual(await reload({ toggle: "" }), []);
    assert.deepEqual(await press(["F8", "F9", "F10"]), []);
  });
});
