// The dashboard in a real browser against the real program, with ffmpeg
// publishing into a route whose server is the test's nginx, all on
// loopback. Request bodies are read off the page's requests; what the
// program did is read back from node and from nginx's notices.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  call,
  fakeSteam,
  freePort,
  openApp,
  patchConfig,
  pauseClock,
  ready,
  recordBodies,
  screenshot,
  startNginx,
  startPublisher,
  startStack,
  state,
  stopStack,
  text,
  toastWith,
  until,
} from "./test_support.mjs";

let s, ng, enc, clips;
const ingest = (route = "main", key = "k1") => `rtmp://127.0.0.1:${s.rtmpPort}/${route}/${key}`;
const MAIN = () => ({ id: "main", name: "Main", platform: "custom", enabled: true, server: ng.server("dest"), followDelay: true });

before(async () => {
  ng = await startNginx();
  clips = mkdtempSync(join(tmpdir(), "zd-clips-"));
  s = await startStack("zd-dash-");
  await patchConfig(s, {
    routes: [MAIN()],
    app: { setupDone: true, language: "en" },
    clip: { enabled: true, folder: clips },
  });
  await call(s, "POST", "/api/v1/delay", { action: "disable" });
});

after(async () => {
  await enc?.stop();
  await stopStack(s);
  await ng?.stop();
  rmSync(clips, { recursive: true, force: true });
});

const DELAY = "/api/v1/delay";
const post = (action, seconds) => ({ method: "POST", path: DELAY, body: { action, seconds } });
const delayBodies = (bodies) => bodies.filter((b) => b.path === DELAY);

// open opens the dashboard with openApp's options and waits for it.
async function open(opts = {}) {
  const app = await openApp(s, { hash: "#dashboard", ...opts });
  app.bodies = recordBodies(app.page);
  await ready(app.page);
  await app.page.waitForSelector(".page-dashboard .tl .tk");
  return app;
}

const pageState = (page) => page.evaluate(async () => (await import("./js/store.js")).store.state);
// pageSees waits until the page's own state passes check (the source of
// a function of the state).
const pageSees = (page, check, what, ms) =>
  until(() => page.evaluate(async (src) => (0, eval)(`(${src})`)((await import("./js/store.js")).store.state), check), what ?? check, ms);
const clearToasts = (page) => page.evaluate(() => document.getElementById("toasts").replaceChildren());
const visible = (page, selector) => page.locator(selector).isVisible();
const info = (page) => text(page, ".dash-info");
const reels = (page) => text(page, ".reels-value");
const answered = (bodies, n, what) => until(() => bodies.length === n && bodies.every((b) => b.done), what);

// xFor is the page x of a value on the timeline, from the page's own
// arithmetic and the timeline's box.
function xFor(page, seconds) {
  return page.evaluate(async (v) => {
    const m = await import("./js/pages/dashboard.js");
    const tl = document.querySelector(".tl");
    const box = tl.getBoundingClientRect();
    const scale = Number(tl.getAttribute("aria-valuemax"));
    return box.left + tl.clientLeft + m.xAt(m.geometry(tl.clientWidth, scale), v);
  }, seconds);
}

async function dragTo(page, from, to, release = true) {
  const box = await page.locator(".tl").boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(await xFor(page, from), y);
  await page.mouse.down();
  await page.mouse.move(await xFor(page, to), y, { steps: 4 });
  if (release) await page.mouse.up();
}

async function setDelay(on, seconds) {
  if (seconds) await call(s, "POST", DELAY, { action: "select", seconds });
  await call(s, "POST", DELAY, { action: on ? "enable" : "disable" });
}

async function ensureStream() {
  if (enc && enc.proc.exitCode === null && enc.proc.signalCode === null && (await state(s)).streaming) return;
  enc = startPublisher(ingest());
  await until(async () => (await state(s)).streaming, "the stream");
}

// mainOutput is the state of the main route's connection to its server.
const mainOutput = async () => (await state(s)).routes?.find((r) => r.id === "main")?.output?.state;

test("idle, then drag to 45 s with the delay off: select 45, then enable; the reels end at 45; delayed", async () => {
  const { page, bodies, context, errors } = await open();
  assert.equal(await text(page, ".dash-pill"), "Disconnected");
  assert.equal(await visible(page, ".dash-cut"), false, "no cut while not streaming");
  assert.equal(await visible(page, ".dash-clip"), false, "no clip while not streaming");
  assert.equal(await visible(page, ".dash-skip"), false, "no jump to live while off");
  assert.equal(await reels(page), "0");
  await page.waitForTimeout(300);
  await screenshot(page, "dashboard-idle");

  await ensureStream();
  await pageSees(page, "(s) => s.streaming", "the page to see the stream");
  assert.equal(await text(page, ".dash-pill"), "Connected");
  await dragTo(page, 10, 45);
  assert.equal(await reels(page), "45");
  assert.equal(await text(page, ".tl-bubble"), "45 s");
  assert.equal(bodies.length, 0, "a drag sends nothing");
  await page.getByRole("button", { name: "Set delay" }).click();
  await answered(bodies, 2, "select and enable");
  assert.deepEqual(bodies, [post("select", 45), post("enable", 0)]);
  await until(async () => (await reels(page)) === "45" && !(await visible(page, ".dash-confirm")), "the reels at 45 without a preview");
  const reelState = await page.$$eval(".reel", (els) => els.map((e) => [e.classList.contains("off"), e.firstChild.style.transform]));
  assert.deepEqual(reelState.map((r) => r[0]), [true, false, false]);
  assert.deepEqual(reelState.slice(1).map((r) => r[1]), ["translateY(-40%)", "translateY(-50%)"]);

  const phase = (await pageState(page)).delay.phase;
  if (phase === "arming") {
    assert.match(await info(page), /^Building up the delay/);
    await screenshot(page, "dashboard-arming");
  }
  await pageSees(page, "(s) => s.delay.phase === 'delayed'", "phase delayed", 70_000);
  await until(async () => (await info(page)).startsWith("Delayed by 45 s"), "the delayed line");
  assert.equal(await visible(page, ".dash-skip"), true);
  // A preview bubble over the running delay.
  await page.focus(".tl");
  for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+ArrowLeft");
  assert.equal(await text(page, ".tl-bubble"), "65 s");
  await page.mouse.move(0, 0);
  await page.waitForTimeout(700); // the reels roll
  await screenshot(page, "dashboard-delayed");
  await page.keyboard.press("Escape");
  assert.equal(await visible(page, ".dash-confirm"), false);
  assert.equal(delayBodies(bodies).length, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test("staging sends nothing; Shift+Arrow and Enter; Jump to Live; the number field", async () => {
  await ensureStream();
  await setDelay(true, 20);
  const { page, bodies, context } = await open();
  await pageSees(page, "(s) => s.delay.on && s.delay.seconds === 20");

  // Releasing on the running value stages nothing.
  await dragTo(page, 20, 20);
  assert.equal(await visible(page, ".dash-confirm"), false);
  // A preset stages its value and sends nothing.
  const preset = page.locator('.preset[data-seconds="25"]');
  await preset.click();
  assert.equal(await visible(page, ".dash-confirm"), true);
  assert.equal(await reels(page), "25");
  assert.equal(await preset.evaluate((b) => b.classList.contains("active")), true);
  await page.focus(".tl");
  await page.keyboard.press("Escape");
  assert.equal(await visible(page, ".dash-confirm"), false);
  assert.equal(await reels(page), "20");
  // Home, End and the wheel stage values too.
  for (const [key, want] of [["End", "120"], ["Home", "0"]]) {
    await page.keyboard.press(key);
    assert.equal(await reels(page), want, key);
  }
  await page.keyboard.press("Escape");
  const box = await page.locator(".tl").boundingBox();
  await page.mouse.move(box.x + 40, box.y + 20);
  await page.mouse.wheel(0, -100);
  await until(async () => (await reels(page)) === "21", "the wheel to add a second");
  await page.keyboard.press("Escape");
  assert.equal(bodies.length, 0);

  for (let i = 0; i < 3; i++) await page.keyboard.press("Shift+ArrowLeft");
  await page.keyboard.press("Enter");
  await answered(bodies, 1, "select 35");
  assert.deepEqual(bodies, [post("select", 35)]);

  await page.getByRole("button", { name: "Jump to live" }).click();
  await answered(bodies, 2, "disable");
  assert.deepEqual(bodies[1], post("disable", 0));
  await pageSees(page, "(s) => !s.delay.on");

  // The number field: 700 applies the maximum; the delay was off, so it
  // is switched on too.
  const field = page.locator(".dash-num-input");
  await page.locator(".dash-num").click();
  assert.equal(await field.inputValue(), "0");
  await field.fill("700");
  await field.press("Enter");
  await answered(bodies, 4, "select 600 and enable");
  assert.deepEqual(bodies.slice(2), [post("select", 600), post("enable", 0)]);
  await pageSees(page, "(s) => s.delay.on && s.delay.seconds === 600");
  // An empty field, Escape and leaving with the mouse send nothing.
  await page.locator(".dash-num").click();
  await field.fill("");
  await field.press("Enter");
  await page.locator(".dash-num").click();
  await field.fill("33");
  await field.press("Escape");
  await page.locator(".dash-num").click();
  await field.fill("44");
  await page.locator(".plat-head h2").click();
  assert.equal(await field.count(), 0);
  await page.waitForTimeout(300);
  assert.equal(bodies.length, 4);
  // -5 applies 0, which switches the delay off while it is on.
  await page.locator(".dash-num").click();
  await field.fill("-5");
  await field.press("Enter");
  await answered(bodies, 5, "disable");
  assert.deepEqual(bodies[4], post("disable", 0));
  await pageSees(page, "(s) => !s.delay.on");
  // With the delay off, 0 has nothing to do.
  await page.locator(".dash-num").click();
  await field.fill("0");
  await field.press("Enter");
  await page.waitForTimeout(300);
  assert.equal(bodies.length, 5);
  await context.close();
});

test("three quick applies while the first is held: the first and the last go out", async () => {
  await ensureStream();
  await setDelay(true, 20);
  const { page, bodies, context } = await open();
  await pageSees(page, "(s) => s.delay.on && s.delay.seconds === 20");
  // The first answer waits until all three applies are in.
  let release;
  const held = new Promise((r) => (release = r));
  let first = true;
  await page.route("**/api/v1/delay", async (route) => {
    if (first) {
      first = false;
      await held;
    }
    await route.continue();
  });
  await page.focus(".tl");
  for (const _ of [21, 22, 23]) {
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
  }
  release();
  await answered(bodies, 2, "two requests");
  await page.waitForTimeout(500);
  assert.deepEqual(bodies, [post("select", 21), post("select", 23)]);
  await pageSees(page, "(s) => s.delay.seconds === 23");
  await until(async () => !(await visible(page, ".dash-confirm")), "the preview cleared");
  assert.equal(await reels(page), "23");
  await context.close();
});

test("ten states while streaming keep every element; a drag and a typed number survive them", async () => {
  await ensureStream();
  const { page, context, errors } = await open();
  const count = () => page.evaluate(() => window.__states ?? 0);
  await page.evaluate(async () => {
    const { subscribe } = await import("./js/store.js");
    window.__states = 0;
    subscribe((r) => r === "state" && window.__states++);
    const all = (sel) => [...document.querySelectorAll(sel)];
    window.__kept = [".reel", ".reel-col", ".preset", ".tk", ".plat-card", ".tl-viewers", ".dash-info"].map(all);
  });
  const stillKept = () =>
    page.evaluate(() =>
      [".reel", ".reel-col", ".preset", ".tk", ".plat-card", ".tl-viewers", ".dash-info"].every((sel, i) => {
        const now = [...document.querySelectorAll(sel)];
        return now.length === window.__kept[i].length && now.every((el, j) => el === window.__kept[i][j]);
      }),
    );
  await until(async () => (await count()) >= 10, "ten states");
  assert.equal(await stillKept(), true);
  assert.ok((await page.$$(".plat-card")).length > 0 && (await page.$$(".tk")).length > 0);

  // A drag held across three states.
  await dragTo(page, 5, 33, false);
  let at = await count();
  await until(async () => (await count()) >= at + 3, "three states during the drag");
  assert.equal(await reels(page), "33");
  assert.equal(await text(page, ".tl-bubble"), "33 s");
  await page.mouse.move(await xFor(page, 37), (await page.locator(".tl").boundingBox()).y + 40);
  await page.mouse.up();
  assert.equal(await reels(page), "37");
  await page.focus(".tl");
  await page.keyboard.press("Escape");

  // A number being typed across three states.
  await page.locator(".dash-num").click();
  const field = page.locator(".dash-num-input");
  await field.pressSequentially("77");
  at = await count();
  await until(async () => (await count()) >= at + 3, "three states while typing");
  assert.equal(await field.inputValue(), "77");
  assert.equal(await field.evaluate((el) => el === document.activeElement), true);
  await field.press("Escape");
  assert.equal(await stillKept(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test("states with missing parts, unknown phases and outputs draw what they have", async () => {
  const { page, context, errors } = await open();
  await page.evaluate(async () => {
    const { setState, store } = await import("./js/store.js");
    const real = store.state;
    const odd = [
      {},
      { delay: { on: true, seconds: 30, phase: "sideways" }, streaming: true },
      { ...real, routes: undefined, controls: undefined, automation: undefined },
      { ...real, routes: [{ id: "x", name: "X", enabled: true, output: { state: "exploded" } }, null], delay: { phase: 7 } },
      real,
    ];
    for (const st of odd) setState(st);
  });
  assert.deepEqual(errors, []);
  assert.ok((await page.$$(".page-dashboard .tl")).length === 1);
  await context.close();
});

test("cut needs a 1.1 s hold; Resume sends one request on a double click", async () => {
  await ensureStream();
  await setDelay(false);
  const { page, bodies, context } = await open({ clock: true });
  await pageSees(page, "(s) => s.streaming && !s.cut");
  // From here the page's timers run only when the test says so.
  await pauseClock(page);
  const cut = page.locator(".dash-cut");
  await cut.waitFor();
  const box = await cut.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(1000);
  await page.mouse.up();
  await page.waitForTimeout(200);
  assert.equal(bodies.length, 0, "a 1.0 s hold sends nothing");

  const [published, ended] = [ng.count("publish", "k1"), ng.count("publish_done", "k1")];
  await page.mouse.down();
  await page.clock.runFor(1100);
  await page.mouse.up();
  await answered(bodies, 1, "the cut");
  assert.deepEqual(bodies, [{ method: "POST", path: "/api/v1/stream/cut", body: null }]);
  await toastWith(page, "Stream cut");
  await until(() => ng.count("publish_done", "k1") > ended, "nginx to see the publish end");
  await page.locator(".dash-resume").waitFor();
  assert.equal(await visible(page, ".dash-cut"), false);
  assert.equal(await text(page, ".dash-pill"), "Emergency stop");
  assert.equal(await info(page), "Emergency cut: nothing goes out");
  await clearToasts(page);
  await screenshot(page, "dashboard-cut");

  // The answer waits until both clicks are in.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/api/v1/stream/resume", async (route) => {
    await held;
    await route.continue();
  });
  await page.locator(".dash-resume").dblclick();
  release();
  await answered(bodies, 2, "the resume");
  await toastWith(page, "Stream resumed");
  await page.waitForTimeout(300);
  assert.equal(bodies.filter((b) => b.path === "/api/v1/stream/resume").length, 1);
  await until(() => ng.count("publish", "k1") > published, "nginx to see the stream again");
  await context.close();
});

test("clip: the toast names the file; refusals in their words; clips off hide the button", async () => {
  await ensureStream();
  const { page, bodies, context } = await open();
  await page.locator(".dash-clip").click();
  await answered(bodies, 1, "the clip");
  assert.deepEqual(bodies, [{ method: "POST", path: "/api/v1/clip", body: { seconds: 0 } }]);
  const shown = await toastWith(page, "Clip saved");
  const name = /saved as (\S+\.mp4)/.exec(shown)?.[1];
  assert.ok(name && existsSync(join(clips, name)), shown);

  // Refusals the program gives when the buffer or the writer is not ready.
  for (const [code, words] of [
    ["clip_disabled", "Clips are switched off."],
    ["clip_no_stream", "No stream is running."],
    ["clip_busy", "A clip is still being written."],
    ["clip_no_footage", "The buffer is still empty."],
  ]) {
    await page.route("**/api/v1/clip", (route) =>
      route.fulfill({ status: 409, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" }, body: JSON.stringify({ error: code }) }),
    );
    await clearToasts(page);
    await page.locator(".dash-clip").click();
    assert.ok((await toastWith(page, words)).startsWith("That did not work"), code);
    await page.unroute("**/api/v1/clip");
  }
  await patchConfig(s, { clip: { enabled: false } });
  await page.locator(".dash-clip").waitFor({ state: "hidden" });
  await patchConfig(s, { clip: { enabled: true } });
  await context.close();
});

test("automatic mode: the long-delay check, the wait field, the game's state", async (t) => {
  await ensureStream();
  await setDelay(true, 20);
  await patchConfig(s, { automation: { game: "cs2", cs2: { mode: "auto", offGraceSeconds: 10 } } });
  let { page, bodies, context } = await open();
  await page.locator(".modebar.auto").waitFor();
  assert.equal(await text(page, ".mode-title"), "Automatic mode");
  // No Steam here: the game file is missing.
  await until(async () => (await text(page, ".mode-sub")) === "The Counter-Strike 2 game file is not installed · Set it up", "the missing file");
  assert.equal(await page.locator(".mode-sub a").getAttribute("href"), "#settings/cs2/file");
  const dialog = page.locator("#modal-root .modal");
  const typeDelay = async (v) => {
    await page.locator(".dash-num").click();
    await page.locator(".dash-num-input").fill(String(v));
    await page.locator(".dash-num-input").press("Enter");
  };

  await typeDelay(90);
  await dialog.waitFor();
  assert.equal(await dialog.locator("h2").textContent(), "Set the wait after the match first");
  await screenshot(page, "dashboard-grace-dialog");
  await dialog.getByRole("button", { name: "Keep 10 s" }).click();
  await answered(bodies, 1, "select 90");
  assert.deepEqual(bodies, [post("select", 90)]);
  await typeDelay(90);
  await answered(bodies, 2, "select 90 again, without asking");
  assert.equal(await dialog.count(), 0);

  // A new wait asks again; Cancel sends nothing.
  const wait = page.locator(".grace-num");
  await wait.fill("20");
  await wait.press("Enter");
  await answered(bodies, 3, "the wait");
  assert.deepEqual(bodies[2], { method: "PATCH", path: "/api/v1/config", body: { automation: { cs2: { offGraceSeconds: 20 } } } });
  await until(async () => (await text(page, ".grace-hint")).includes("70"), "the warning with 70 s cut off");
  await typeDelay(90);
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await page.waitForTimeout(300);
  assert.equal(bodies.length, 3);
  // Bad waits: a warning and nothing sent.
  for (const bad of ["601", ""]) {
    await wait.fill(bad);
    await wait.press("Enter");
    await toastWith(page, "Out of range");
  }
  assert.equal(bodies.length, 3);
  // 59 s never asks.
  await typeDelay(59);
  await answered(bodies, 4, "select 59");
  assert.deepEqual(bodies[3], post("select", 59));
  // "Wait 90 s" saves the wait, then applies.
  await typeDelay(90);
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Wait 90 s" }).click();
  await answered(bodies, 6, "the wait and select 90");
  assert.deepEqual(bodies.slice(4), [{ method: "PATCH", path: "/api/v1/config", body: { automation: { cs2: { offGraceSeconds: 90 } } } }, post("select", 90)]);

  // The game's state: a live round in the mode bar, once the file is in.
  await context.close();
  fakeSteam(s.dir);
  assert.equal((await call(s, "POST", "/api/v1/games/cs2/install")).installed, true);
  ({ page, bodies, context } = await open());
  const live = {
    provider: { name: "Counter-Strike 2", appid: 730, steamid: "76561198000000001", timestamp: 1717171717 },
    map: { mode: "competitive", name: "de_dust2", phase: "live", round: 7 },
    round: { phase: "live" },
    player: { steamid: "76561198000000001", activity: "playing" },
    // The API never shows the game's token; the settings file holds it.
    auth: { token: JSON.parse(readFileSync(join(s.dir, ".config", "ZentuDelay", "config.json"), "utf8")).automation.cs2.token },
  };
  const gsi = () => fetch(`${s.base}/api/v1/gsi/cs2`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(live) });
  assert.equal((await gsi()).status, 200);
  await until(async () => /^de_dust2 · Match live · round \d+/.test(await text(page, ".mode-sub")), "the live round in the mode bar");
  await screenshot(page, "dashboard-auto");

  // The suggestion line comes with the game automation.
  await patchConfig(s, { automation: { cs2: { mode: "hint" } } });
  await setDelay(false);
  // A hint comes with a change of phase: the match goes back to the menu
  // (a post without a map), then goes live again.
  const { map, round, ...menu } = live;
  assert.equal((await fetch(`${s.base}/api/v1/gsi/cs2`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(menu) })).status, 200);
  await until(async () => (await state(s)).automation?.cs2?.game?.phase === "menu", "the menu");
  await gsi();
  await until(async () => (await state(s)).automation?.cs2?.hint === "on", "the hint");
  await page.locator(".dash-suggest").waitFor();
  // The menu's grace showed for a moment; the page may draw it before the
  // hint's state reaches it.
  await until(async () => (await text(page, ".suggest-text")) === "A match is live. Switch the delay on?", "the hint on the page");
  const n = bodies.length;
  await page.locator(".dash-suggest button").click();
  await answered(bodies, n + 1, "enable");
  assert.deepEqual(bodies[n], post("enable", 0));
  await patchConfig(s, { automation: { cs2: { mode: "off" } } });
  await context.close();
});

test("mode bar: the game picker and the switch send their patches and load the game's set-up", async () => {
  await patchConfig(s, { automation: { game: "cs2", cs2: { mode: "off" }, dota2: { mode: "off" }, lol: { mode: "off" } } });
  const { page, bodies, requests, context } = await open();
  assert.equal(await text(page, ".mode-title"), "Manual mode");
  const patch = (automation) => ({ method: "PATCH", path: "/api/v1/config", body: { automation } });
  const games = (g) => requests.filter((u) => u.endsWith(`/api/v1/games/${g}`)).length;
  assert.equal(games("cs2"), 1, "the set-up of the selected game on mount");

  await page.locator(".mode-game").selectOption("dota2");
  await answered(bodies, 1, "the game");
  assert.deepEqual(bodies[0], patch({ game: "dota2" }));
  await until(() => games("dota2") === 1, "the new game's set-up");
  await until(async () => (await text(page, ".mode-sub")).includes("Dota 2"), "the manual text naming the game");

  await page.locator(".modebar .switch").click();
  await answered(bodies, 2, "automatic on");
  assert.deepEqual(bodies[1], patch({ game: "dota2", dota2: { mode: "auto" } }));
  await page.locator(".modebar.auto").waitFor();
  await until(() => games("dota2") === 2, "the set-up again after switching on");
  assert.equal(await visible(page, ".mode-grace"), true);

  // In automatic mode another game takes the mode along.
  await page.locator(".mode-game").selectOption("cs2");
  await answered(bodies, 3, "the game in automatic mode");
  assert.deepEqual(bodies[2], patch({ game: "cs2", cs2: { mode: "auto" }, dota2: { mode: "off" } }));
  await page.locator(".modebar .switch").click();
  await answered(bodies, 4, "automatic off");
  assert.deepEqual(bodies[3], patch({ game: "cs2", cs2: { mode: "off" } }));
  await until(async () => (await text(page, ".mode-title")) === "Manual mode", "manual mode");
  await context.close();
});

test("platform cards: reconnecting, a name with markup as text, none enabled", async () => {
  await ensureStream();
  // Live, so the second route dials its server at once; the main route is
  // connected before (a new stream's route may still be connecting).
  await setDelay(false);
  await until(async () => (await mainOutput()) === "live", "the main route connected");
  const closed = await freePort();
  const odd = "<img src=x onerror=alert(1)>";
  await patchConfig(s, {
    routes: [MAIN(), { id: "second", name: odd, platform: "youtube", enabled: true, server: `rtmp://127.0.0.1:${closed}/app`, followDelay: true }],
  });
  const second = startPublisher(ingest("second", "k2"));
  try {
    const { page, context } = await open();
    const card = page.locator('.plat-card[data-route="second"]');
    await until(async () => (await card.locator(".plat-status").textContent()) === "Reconnecting", "the second card to reconnect");
    assert.equal(await card.locator(".plat-name").textContent(), odd);
    assert.equal(await card.locator("img").count(), 0);
    assert.equal(await text(page, ".plat-hint"), "1 of 2 live");
    await clearToasts(page);
    await screenshot(page, "dashboard-platforms");
    await patchConfig(s, { routes: [{ ...MAIN(), enabled: false }, { id: "second", name: odd, platform: "youtube", enabled: false, server: "", followDelay: true }] });
    await page.locator(".plat-none").waitFor();
    assert.equal(await text(page, ".plat-none span"), "No platform is switched on.");
    assert.equal(await page.locator(".plat-none a").getAttribute("href"), "#settings/platforms");
    await context.close();
  } finally {
    await second.stop();
    await patchConfig(s, { routes: [MAIN()] });
  }
});

test("the dock, a narrow window, German and Polish", async () => {
  await ensureStream();
  await setDelay(true, 20);
  const dock = await open({ path: "/dock", hash: "", viewport: { width: 420, height: 760 } });
  const fit = await dock.page.evaluate(() => ({
    page: document.body.dataset.page,
    nav: getComputedStyle(document.getElementById("nav")).display,
    bar: Math.round(document.getElementById("topbar").getBoundingClientRect().height),
    scroll: document.scrollingElement.scrollHeight,
    inner: window.innerHeight,
    bottom: Math.round(document.querySelector(".dash-credit").getBoundingClientRect().bottom),
  }));
  await screenshot(dock.page, "dashboard-dock");
  assert.equal(fit.page, "dashboard");
  assert.equal(fit.nav, "none");
  assert.equal(fit.bar, 46);
  assert.ok(fit.scroll <= fit.inner, `the dock scrolls: ${fit.scroll} > ${fit.inner}`);
  assert.ok(fit.bottom <= fit.inner, `the credit line is below the window: ${fit.bottom}`);
  await dock.context.close();

  const narrow = await open({ viewport: { width: 999, height: 900 } });
  const cols = await narrow.page.$eval(".plat-cards", (el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
  assert.equal(cols, 1);
  await screenshot(narrow.page, "dashboard-999");
  await narrow.context.close();

  for (const lang of ["de", "pl"]) {
    await patchConfig(s, { app: { language: lang } });
    const app = await open();
    await until(async () => (await text(app.page, ".dash-skip span")) !== "Jump to live", `the ${lang} texts`);
    await screenshot(app.page, `dashboard-${lang}`);
    await app.context.close();
  }
  await patchConfig(s, { app: { language: "en" } });
});

test("the encoder stops with a 10 s delay: draining", async () => {
  await ensureStream();
  await patchConfig(s, { delay: { drainOnStop: true } });
  await setDelay(true, 10);
  await until(async () => (await state(s)).delay.phase === "delayed", "the delay to apply");
  // A new publish takes the drain setting as it begins.
  await enc.stop("SIGKILL");
  enc = startPublisher(ingest());
  await until(async () => (await state(s)).streaming, "the stream again");
  await until(async () => (await state(s)).delay.phase === "delayed", "the delay again");
  // The destination is connected again before the encoder stops, or the
  // card would rightly say it is still connecting.
  await until(async () => (await mainOutput()) === "live", "the destination connected again");
  const { page, context } = await open();
  await enc.stop("SIGKILL");
  await until(async () => (await text(page, ".dash-pill")) === "Draining", "the draining pill");
  assert.equal(await text(page, '.plat-card[data-route="main"] .plat-status'), "Finishing");
  assert.equal(await info(page), "OBS stopped. The rest of the delayed footage is still going out.");
  assert.equal(await visible(page, ".dash-cut"), false, "no cut while not streaming");
  await screenshot(page, "dashboard-draining");
  await context.close();
});
