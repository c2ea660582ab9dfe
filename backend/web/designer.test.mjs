// The overlay designer in chromium against the real program: debounced
// saves (one PATCH for a burst, one PATCH in flight, a save on leaving),
// the hex field, the corners slider, live data and outside edits, the
// label as text on both pages, the address copy and the mini monitor.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { call, guardLoopback, loopbackOnly, openApp, patchConfig, pauseClock, ready, shotPath, startStack, state, stopStack, until } from "./test_support.mjs";

let stack;

before(async () => {
  stack = await startStack("zd-designer-");
});

after(() => stopStack(stack));

const saved = () => JSON.parse(readFileSync(join(stack.dir, ".config", "ZentuDelay", "config.json"), "utf8")).overlay;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// openDesigner opens the overlay page and records its settings PATCHes;
// requests off loopback are aborted and recorded in outside.
async function openDesigner(opts = {}) {
  const outside = [];
  const app = await openApp(stack, { hash: "#overlay", setup: (context) => guardLoopback(context, outside), ...opts });
  app.outside = outside;
  await ready(app.page);
  await app.page.waitForSelector(".page-overlay .ov-main");
  app.patches = [];
  app.page.on("request", (r) => {
    if (r.method() === "PATCH" && r.url().endsWith("/api/v1/config")) app.patches.push(JSON.parse(r.postData()));
  });
  return app;
}

// flip clicks the switch of one behaviour row.
const flip = (page, field) => page.locator(`.orow[data-field="${field}"] .switch`).click();
const mainStage = (page) => page.locator(".ov-main");

test("a burst of edits is one PATCH; leaving the page saves a waiting edit", async () => {
  await patchConfig(stack, { overlay: { instantLive: false, liveGreen: false, softMotion: true } });
  const { page, context, patches, requests, errors, outside } = await openDesigner();
  // The three clicks in one turn of the page, so a slow machine cannot
  // spread them beyond the debounce.
  await page.evaluate((fields) => {
    for (const f of fields) document.querySelector(`.orow[data-field="${f}"] .switch`).click();
  }, ["instantLive", "liveGreen", "soft"]);
  await until(async () => patches.length === 1 && (await page.locator(".ov-sync[data-sync=synced]").count()) > 0, "the save");
  await sleep(500);
  assert.equal(patches.length, 1, "one PATCH for three switches");
  const o = saved();
  assert.deepEqual([o.instantLive, o.liveGreen, o.softMotion], [true, true, false]);

  // An edit, then another page 100 ms later: still saved.
  await flip(page, "minIcon");
  await sleep(100);
  await page.evaluate(() => (location.hash = "#settings"));
  await until(() => saved().dotMinimal === true, "the edit saved after leaving");

  // Hex: five digits do nothing; six select the palette entry.
  await page.evaluate(() => (location.hash = "#overlay"));
  await page.waitForSelector(".ov-hex");
  const before = patches.length;
  for (const bad of ["22c55", "GGGGGG", "#12345"]) await page.locator(".ov-hex").fill(bad);
  await sleep(600);
  assert.equal(patches.length, before, "invalid hex sends nothing");
  await page.locator(".ov-hex").fill("22c55e");
  await until(() => page.locator('.ov-accent[data-accent="green"].on').count(), "Green marked");
  await until(() => saved().accent === "#22C55E", "the green accent saved");
  assert.equal(await page.locator("#ov-sec-color .sec-cur").textContent(), "Green");

  // The label refuses a 33rd character.
  await page.locator(".ov-label").fill("x".repeat(40));
  assert.equal((await page.locator(".ov-label").inputValue()).length, 32);

  // A rail choice is a preview only: nothing is sent, and heartbeats do
  // not undo it until the next real switch.
  await until(() => saved().subtext === "x".repeat(32), "the label saved");
  const sent = patches.length;
  await page.locator('.ov-monitor .rail-btn[data-state="delayed"]').click();
  await until(() => page.evaluate(() => document.querySelector(".ov-main").classList.contains("s-delayed")), "the delayed preview");
  await sleep(1500);
  assert.ok(await page.evaluate(() => document.querySelector(".ov-main").classList.contains("s-delayed")), "the rail choice stays");
  // The badge counts up to the delay, a frame at a time: on a loaded
  // machine the frames come late.
  await until(async () => (await page.locator(".ov-main .ov-text").textContent()) === "DELAYED · 25s", "the count-up to 25 s");
  assert.equal(patches.length, sent, "a rail choice sends nothing");

  // The address copy puts the state's overlay address on the clipboard.
  await page.locator(".ov-copy").click();
  const url = (await state(stack)).overlayUrl;
  await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === url, "the address on the clipboard");
  assert.deepEqual(errors, []);
  assert.deepEqual(outside, []);
  loopbackOnly(requests);
  await context.close();
});

test("a refused or lost save shows not saved and retries; a failed visibility change reverts", async () => {
  const { page, context, patches } = await openDesigner();
  const toasts = () => page.locator(".toast.error").allTextContents();
  // The first save answered 400, the second never answered (the client's
  // time-out), the third goes through.
  let n = 0;
  await page.route("**/api/v1/config", async (route) => {
    if (route.request().method() !== "PATCH") return route.fallback();
    n++;
    if (n === 1) return route.fulfill({ status: 400, contentType: "application/json", body: '{"error":"invalid_config","detail":"no"}' });
    if (n === 2) return route.abort("timedout");
    return route.fallback();
  });
  for (const [look, round] of [["ember", 1], ["frost", 2]]) {
    await page.locator(`.ov-look[data-look="${look}"]`).click();
    await until(() => page.locator(".ov-sync[data-sync=failed]").count(), `not saved (${round})`);
    assert.equal(await page.locator(".ov-sync-text").textContent(), "Not saved");
    assert.ok((await toasts()).some((t) => t.includes("Overlay not saved")), (await toasts()).join("; "));
    assert.ok(await page.evaluate((l) => document.querySelector(".ov-main").classList.contains(`t-${l}`), look), "the preview keeps the edit");
    assert.notEqual(saved().look, look);
  }
  await page.locator('.ov-look[data-look="obsidian"]').click();
  await until(() => saved().look === "obsidian", "the next edit saves");
  assert.equal(patches.length, 3);
  await page.unroute("**/api/v1/config");

  // The visibility switch: a refused POST flips it back.
  await page.route("**/api/v1/overlay", (route) => route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"internal","detail":"boom"}' }));
  const sw = page.locator(".ov-monitor .switch input");
  assert.equal(await sw.isChecked(), true);
  await page.locator(".ov-monitor .switch").click();
  await until(async () => (await toasts()).some((t) => t.includes("boom")) && (await sw.isChecked()), "the switch back");
  assert.equal((await state(stack)).overlay.visible, true);
  await page.unroute("**/api/v1/overlay");
  await page.locator(".ov-monitor .switch").click();
  await until(async () => (await state(stack)).overlay.visible === false, "hidden in OBS");
  assert.equal(await sw.isChecked(), false);
  // Without the focus the switch follows the state.
  await sw.blur();
  await call(stack, "POST", "/api/v1/overlay", { visible: true });
  await until(() => sw.isChecked(), "the switch follows the state");
  await context.close();
});

test("the corners slider renders every step and plays the jelly once", async () => {
  const { page, context } = await openDesigner({ clock: true });
  // From here the page's time moves only with runFor.
  await pauseClock(page, 1000);
  await page.evaluate(() => {
    const badge = document.querySelector(".ov-main .ov-badge");
    const stage = document.querySelector(".ov-main");
    window.__radii = [];
    window.__jelly = 0;
    new MutationObserver(() => {
      const r = stage.style.getPropertyValue("--badge-r");
      if (r !== window.__radii.at(-1)) window.__radii.push(r);
    }).observe(stage, { attributes: true, attributeFilter: ["style"] });
    // A restart is two class changes (the old classes go, the new one
    // comes) in one batch: a batch that starts without the jelly and ends
    // with it is one jelly.
    new MutationObserver((list) => {
      if (badge.classList.contains("a-jelly") && !(list[0].oldValue ?? "").includes("a-jelly")) window.__jelly++;
    }).observe(badge, { attributes: true, attributeFilter: ["class"], attributeOldValue: true });
  });
  const drag = (v) =>
    page.evaluate((value) => {
      const r = document.querySelector(".ov-range");
      r.value = String(value);
      r.dispatchEvent(new Event("input", { bubbles: true }));
    }, v);
  for (const v of [0, 20, 40, 60, 80, 100]) {
    await drag(v);
    await page.clock.runFor(50);
  }
  const radii = await page.evaluate(() => window.__radii);
  assert.deepEqual(radii, ["3px", "7px", "12px", "16px", "21px", "25px"], "every step rendered");
  assert.equal(await page.evaluate(() => window.__jelly), 0, "no jelly while dragging");
  await page.clock.runFor(119);
  assert.equal(await page.evaluate(() => window.__jelly), 0, "no jelly before 170 ms");
  await page.clock.runFor(2);
  assert.equal(await page.evaluate(() => window.__jelly), 1, "one jelly 170 ms after the last move");
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => window.__jelly), 1);
  await context.close();
});

test("live data: the delay switch, outside edits, one PATCH in flight", async () => {
  const { page, context, patches } = await openDesigner();
  await call(stack, "POST", "/api/v1/delay", { action: "enable", seconds: 25 });
  await until(() => page.evaluate(() => document.querySelector(".ov-main").classList.contains("s-delayed")), "the preview DELAYED");
  await call(stack, "POST", "/api/v1/delay", { action: "disable" });

  // An outside edit is adopted.
  await patchConfig(stack, { overlay: { look: "ember" } });
  await until(() => page.evaluate(() => document.querySelector(".ov-main").classList.contains("t-ember")), "the outside edit adopted");

  // Not while a local save waits: the local edit wins.
  await page.route("**/api/v1/config", async (route) => {
    if (route.request().method() === "PATCH" && patches.length === 1) await sleep(1000);
    await route.continue();
  });
  await page.locator('.ov-look[data-look="frost"]').click();
  await patchConfig(stack, { overlay: { look: "obsidian" } });
  await sleep(150);
  assert.ok(await page.evaluate(() => document.querySelector(".ov-main").classList.contains("t-frost")), "the local edit stays");
  await until(() => saved().look === "frost", "the local edit saved");

  // The first PATCH held for 1 s, a second edit meanwhile: the second lands last.
  patches.length = 0;
  await page.locator('.ov-look[data-look="tactical"]').click();
  await until(() => patches.length === 1, "the first PATCH");
  await page.locator('.ov-look[data-look="ghost"]').click();
  await sleep(2000);
  await until(() => saved().look === "ghost" && patches.length === 2, "the second edit saved last");
  assert.deepEqual(patches.map((p) => p.overlay.look), ["tactical", "ghost"]);
  await sleep(300);
  assert.equal(saved().look, "ghost");
  await page.unroute("**/api/v1/config");
  await context.close();
});

test("the label is text on the preview and on the overlay page", async () => {
  await patchConfig(stack, { overlay: { look: "stone", hideWhileLive: false } });
  const { page, context } = await openDesigner({ viewport: { width: 1440, height: 900 } });
  const label = "<img src=x onerror=__pwn=1>";
  await page.locator(".ov-label").fill(label);
  await page.locator(".ov-label").blur();
  const shownText = (p) => p.evaluate(() => document.querySelector(".ov-sub").textContent.replace(/\u00a0/g, " "));
  assert.equal(await shownText(page), label);
  await until(() => saved().subtext === label, "the label saved");
  const obs = await context.newPage();
  await obs.goto(`${stack.base}/overlay`);
  await until(async () => (await shownText(obs)) === label, "the label on the overlay page");
  for (const p of [page, obs]) {
    assert.equal(await p.evaluate(() => window.__pwn), undefined);
    assert.equal(await p.locator(".ov-sub img").count(), 0);
  }
  await obs.close();
  await page.evaluate(() => window.scrollTo(0, 0));
  await sleep(800);
  await page.screenshot({ path: shotPath("overlay-designer-1440"), animations: "disabled" });
  await context.close();
});

test("at 800 px the mini monitor docks and undocks on scroll", async () => {
  const { page, context } = await openDesigner({ viewport: { width: 800, height: 900 } });
  const mini = page.locator(".ov-mini");
  assert.equal(await mini.isVisible(), false);
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await until(() => mini.isVisible(), "docked");
  assert.ok(await page.evaluate(() => document.querySelector(".ov-main").classList.contains("docked")));
  await sleep(700);
  await page.screenshot({ path: shotPath("overlay-designer-docked-800"), animations: "disabled" });
  await page.evaluate(() => window.scrollTo(0, 0));
  await until(async () => !(await mini.isVisible()), "undocked");
  assert.ok(!(await page.evaluate(() => document.querySelector(".ov-main").classList.contains("docked"))));
  await context.close();
});
