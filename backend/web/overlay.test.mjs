// The overlay page as OBS shows it: chromium at 1920×1080 against the real
// program, its transparent screenshots decoded pixel by pixel. Where the
// badge and the popup are opaque tells what a viewer sees; the timers of
// the popup run on page.clock.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { PNG } from "pngjs";
import { call, guardLoopback, patchConfig, pauseClock, shotPath, startBackend, startStack, stopBackend, stopStack, until } from "./test_support.mjs";

const W = 1920;
const H = 1080;
let stack, base;

before(async () => {
  stack = await startStack("zd-overlay-");
  ({ base } = stack);
});

after(() => stopStack(stack));

// openOverlay opens /overlay in a context of its own that aborts and
// records any request off loopback.
async function openOverlay(viewport = { width: W, height: H }) {
  const context = await stack.browser.newContext({ viewport });
  const outside = [];
  await guardLoopback(context, outside);
  const page = await context.newPage();
  const errors = [];
  const sent = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(f.payload)));
  await page.clock.install();
  await page.goto(`${base}/overlay`);
  await page.waitForSelector("html[data-ready=true]", { state: "attached" });
  return { context, page, errors, sent, outside };
}

// pixels takes a transparent screenshot after the animations and gives
// the opaque pixels' count, those near the centre and their bounding
// box.
async function pixels(page, name) {
  const png = await page.screenshot({ omitBackground: true, animations: "disabled", path: name ? shotPath(name) : undefined });
  const img = PNG.sync.read(png);
  const box = { count: 0, centre: 0, minX: Infinity, minY: Infinity, maxX: -1, maxY: -1 };
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      if (img.data[(y * img.width + x) * 4 + 3] === 0) continue;
      box.count++;
      if (Math.abs(x - img.width / 2) <= 20 && Math.abs(y - img.height / 2) <= 20) box.centre++;
      box.minX = Math.min(box.minX, x);
      box.maxX = Math.max(box.maxX, x);
      box.minY = Math.min(box.minY, y);
      box.maxY = Math.max(box.maxY, y);
    }
  }
  return box;
}

// centreOpaque tells whether pixels near the centre are opaque.
const centreOpaque = (b) => b.centre > 0;

const shown = (page, what, ms) => until(() => page.evaluate((w) => document.documentElement.dataset.shown === w, what), `the overlay shows ${what}`, ms);
const badge = (page) => page.locator(".ov-badge .ov-text").textContent();
const popupVisible = (page) => page.evaluate(() => !document.querySelector(".ov-popup").classList.contains("gone"));

// watchPopup records in the page whether the popup is ever shown from now.
const watchPopup = (page) =>
  page.evaluate(() => {
    window.__popupShown = false;
    const popup = document.querySelector(".ov-popup");
    new MutationObserver(() => {
      if (!popup.classList.contains("gone")) window.__popupShown = true;
    }).observe(popup, { attributes: true, attributeFilter: ["class"] });
  });
const popupWasShown = (page) => page.evaluate(() => window.__popupShown);

test("the overlay on stream: quiet start, switches with the popup, hiding, position, backend restarts", async () => {
  const { context, page, errors, sent, outside } = await openOverlay();
  await shown(page, "live");
  assert.equal(await page.title(), "ZentuDelay Overlay");

  // Fresh settings hide the badge while live.
  assert.equal((await pixels(page)).count, 0, "fresh settings, delay off: nothing shows");

  await patchConfig(stack, { overlay: { hideWhileLive: false } });
  let b = await until(async () => {
    const p = await pixels(page);
    return p.count > 0 && p;
  }, "the LIVE badge");
  assert.equal(await badge(page), "LIVE");
  assert.ok(b.minX >= W / 2 && b.maxY < H / 2, `LIVE badge inside the top-right quarter: ${JSON.stringify(b)}`);
  assert.equal(await popupVisible(page), false, "no popup on the quiet start");

  // The popup stays for 3 s of the page's time: its clock stands still
  // while the test looks, and moves only with runFor.
  await pauseClock(page);
  await call(stack, "POST", "/api/v1/delay", { action: "enable", seconds: 25 });
  await shown(page, "delayed");
  await page.clock.runFor(500); // the entrance
  await until(async () => (await page.locator(".ov-title").textContent()) === "Delay on" && (await popupVisible(page)), "the popup");
  assert.equal(await page.locator(".ov-subtitle").textContent(), "25 s behind live");
  assert.ok(centreOpaque(await pixels(page)), "the popup shows in the centre");
  await page.clock.runFor(1000); // the count-up
  assert.equal(await badge(page), "DELAYED · 25s", "the count-up ends at 25");
  await pixels(page, "overlay-delayed-1920");
  await page.clock.runFor(3300);
  b = await pixels(page);
  assert.ok(!centreOpaque(b) && b.count > 0, `the popup left, the badge stays: ${JSON.stringify(b)}`);
  assert.ok(b.minX >= W / 2 && b.maxY < H / 2);
  await page.clock.resume();

  // Hidden: nothing shows; a switch while hidden plays no popup; shown
  // again, the badge pops in the new state without one.
  await call(stack, "POST", "/api/v1/overlay", { visible: false });
  await shown(page, "hidden");
  assert.equal((await pixels(page)).count, 0, "hidden");
  await watchPopup(page);
  await call(stack, "POST", "/api/v1/delay", { action: "disable" });
  await until(() => page.evaluate(() => document.querySelector(".ov-stage").classList.contains("s-live")), "the hidden switch to live");
  await page.clock.runFor(500);
  assert.equal((await pixels(page)).count, 0, "switching while hidden shows nothing");
  await call(stack, "POST", "/api/v1/overlay", { visible: true });
  await shown(page, "live");
  await page.clock.runFor(500);
  assert.equal(await badge(page), "LIVE");
  assert.ok((await pixels(page)).count > 0, "shown again");
  assert.equal(await popupWasShown(page), false, "no popup for a switch made while hidden");

  // A cut hides, resuming shows.
  await call(stack, "POST", "/api/v1/stream/cut");
  await shown(page, "hidden");
  assert.equal((await pixels(page)).count, 0, "cut");
  await call(stack, "POST", "/api/v1/stream/resume");
  await shown(page, "live");
  assert.ok((await pixels(page)).count > 0, "resumed");

  // A new position moves the badge without a reload.
  await patchConfig(stack, { overlay: { position: "bottom-left" } });
  b = await until(async () => {
    const p = await pixels(page);
    return p.count > 0 && p.maxX < W / 2 && p.minY >= H / 2 && p;
  }, "the badge at the bottom left");

  // The backend ends: hidden; back with the same data and ports: the badge
  // returns quietly.
  await stopBackend(stack);
  await shown(page, "none");
  assert.equal((await pixels(page)).count, 0, "hidden after the backend ended");
  await startBackend(stack);
  await until(async () => (await pixels(page)).count > 0, "the badge back");
  assert.equal(await popupWasShown(page), false, "no popup after the restart");

  assert.deepEqual(sent, [], "the overlay sends nothing");
  assert.deepEqual(errors, []);
  assert.deepEqual(outside, [], "requests off loopback");
  await context.close();
});

test("unchanged heartbeats touch nothing; the badge scales with the width", async () => {
  await patchConfig(stack, { overlay: { hideWhileLive: false, position: "top-right" } });
  const { context, page, sent, errors } = await openOverlay();
  await shown(page, "live");
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((list) => (window.__mutations += list.length)).observe(document.getElementById("stage"), {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
  await new Promise((r) => setTimeout(r, 10_000));
  assert.equal(await page.evaluate(() => window.__mutations), 0, "mutations under the stage");
  assert.deepEqual(sent, []);

  const fontSize = () => page.evaluate(() => getComputedStyle(document.querySelector(".ov-badge")).fontSize);
  assert.equal(await fontSize(), "26px");
  await page.setViewportSize({ width: 400, height: 225 });
  await until(async () => (await fontSize()) === "6.5px", "the badge at 400 px wide");
  assert.deepEqual(errors, []);
  await context.close();
});

test("one screenshot per look", async () => {
  const { context, page } = await openOverlay();
  for (const look of ["stone", "ghost", "ember", "tactical", "obsidian", "frost"]) {
    await patchConfig(stack, { overlay: { look, hideWhileLive: false, subtext: "zentu" } });
    await until(() => page.evaluate((l) => document.querySelector(".ov-stage").classList.contains(`t-${l}`), look), look);
    await pixels(page, `overlay-look-${look}`);
  }
  await context.close();
});

test("the stage's entrance: exit, popup, badge after 280 ms, count-up; hide while live; snap back", async () => {
  const context = await stack.browser.newContext({ viewport: { width: 960, height: 540 } });
  const page = await context.newPage();
  await page.clock.install();
  await page.goto(`${base}/overlay`);
  await page.waitForSelector("html[data-ready=true]", { state: "attached" });
  // From here the page's time moves only with runFor; the stage under test
  // is one of the test's own beside the page's.
  await pauseClock(page, 1000);
  const setup = (over) =>
    page.evaluate(async (o) => {
      const m = await import("/app/js/overlay/stage.js");
      document.getElementById("own")?.remove();
      const host = Object.assign(document.createElement("div"), { id: "own" });
      document.body.append(host);
      window.__s = Object.assign(m.defaultSettings(), o);
      window.__kit = m.stageKit(window.__s);
      window.__st = window.__kit.createStage(host, 1);
      window.__kit.renderStage(window.__st);
    }, over);
  const enter = (to) =>
    page.evaluate((state) => {
      window.__s.state = state;
      window.__kit.enterStage(window.__st, { exit: true, fx: true });
    }, to);
  const look = () =>
    page.evaluate(() => {
      const has = (el, c) => el.classList.contains(c);
      const b = window.__st.badge;
      return `${has(b, "gone") ? "gone" : has(b, "in") ? "in" : has(b, "out") ? "out" : "-"} ${has(window.__st.popup, "in") ? "in" : "out"} ${window.__st.text.textContent}`;
    });
  const cases = [
    {
      name: "to delayed",
      settings: {},
      to: "delayed",
      // [ms since the last row, badge popup text]
      steps: [[0, "out out LIVE"], [209, "out out LIVE"], [1, "out in DELAYED · 25s"], [279, "out in DELAYED · 25s"], [1, "in in DELAYED · 0s"], [760, "in in DELAYED · 25s"]],
    },
    { name: "hidden while live, back when delayed", settings: { removeLive: true }, to: "delayed", steps: [[0, "gone out LIVE"], [210, "gone in DELAYED · 25s"], [280, "in in DELAYED · 0s"]] },
    { name: "hidden again when live", settings: { removeLive: true, state: "delayed" }, to: "live", steps: [[0, "out out DELAYED · 25s"], [210, "out in LIVE"], [280, "gone in LIVE"]] },
    { name: "back to live after 280 ms", settings: { state: "delayed" }, to: "live", steps: [[210, "out in LIVE"], [279, "out in LIVE"], [1, "in in LIVE"]] },
    { name: "snap back to LIVE", settings: { state: "delayed", instantLive: true }, to: "live", steps: [[210, "out in LIVE"], [1, "in in LIVE"]] },
  ];
  for (const c of cases) {
    await setup(c.settings);
    await enter(c.to);
    for (const [ms, want] of c.steps) {
      if (ms) await page.clock.runFor(ms);
      assert.equal(await look(), want, `${c.name} after +${ms} ms`);
    }
  }
  await context.close();
});
