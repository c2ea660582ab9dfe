// Page actions in node, with a stand-in for the shell's bridge: hotkey
// reloads coalesce and control actions never overlap.
import { test } from "node:test";
import assert from "node:assert/strict";

// The bridge is there before the modules load, as in the shell's window.
const calls = [];
let answer = () => [];
globalThis.__DESKTOP__ = {
  core: {
    invoke: (cmd, args) => {
      calls.push({ cmd, args });
      return new Promise((resolve, reject) =>
        setTimeout(() => {
          try {
            resolve(answer(cmd));
          } catch (err) {
            reject(err);
          }
        }, 5),
      );
    },
  },
};
const { control, reloadHotkeys } = await import("../app/js/actions.js");
const { invoke, isDesktop } = await import("../app/js/desktop.js");

test("three quick hotkey reloads run the shell's reload twice", async () => {
  assert.ok(isDesktop);
  calls.length = 0;
  const all = [reloadHotkeys(), reloadHotkeys(), reloadHotkeys()];
  await Promise.all(all);
  // The second and third arrived while the first ran: one more reload.
  await new Promise((r) => setTimeout(r, 30));
  assert.deepEqual(
    calls.map((c) => c.cmd),
    ["reload_hotkeys", "reload_hotkeys"],
  );
  // A later request starts afresh.
  await reloadHotkeys();
  assert.equal(calls.length, 3);
});

test("a failing reload ends quietly and the next one runs", async () => {
  calls.length = 0;
  answer = () => {
    throw "hotkeys not ready";
  };
  await reloadHotkeys();
  answer = () => [{ action: "toggle", key: "F8", ok: true, error: "" }];
  await reloadHotkeys();
  assert.equal(calls.length, 2);
});

test("the shell's error text reaches the caller as the message", async () => {
  answer = () => {
    throw "tray not ready";
  };
  await assert.rejects(invoke("set_tray_menu", {}), { message: "tray not ready" });
  answer = () => [];
});

test("a control action started while one runs is dropped", async () => {
  let runs = 0;
  let release;
  const slow = () =>
    new Promise((r) => {
      runs++;
      release = r;
    });
  const first = control(slow);
  await control(slow);
  assert.equal(runs, 1);
  release();
  await first;
  await control(async () => runs++);
  assert.equal(runs, 2);
});

test("a revision change during a settings reload loads once more", async () => {
  const { configReloader } = await import("../app/js/main.js");
  let rev = 5;
  let loads = 0;
  let finish;
  const reload = configReloader(
    () =>
      new Promise((resolve) => {
        loads++;
        finish = resolve;
      }),
    () => rev,
  );
  const first = reload();
  // Changes during the flight start no second load at once...
  rev = 6;
  await reload();
  rev = 7;
  await reload();
  assert.equal(loads, 1);
  finish();
  // ...but the flight ends with one more load, of the newest revision.
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(loads, 2);
  finish();
  await first;
  assert.equal(loads, 2);
  // Without a change, one load.
  const again = reload();
  finish();
  await again;
  assert.equal(loads, 3);
  // A failed load ends the reload; the next one starts afresh.
  const failing = configReloader(() => Promise.reject(new Error("offline")), () => rev);
  await failing();
});
