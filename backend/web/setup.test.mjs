// The setup assistant in chromium against the real program, as a new user
// meets it: a fresh data folder, nginx with the RTMP module as the
// destination and ffmpeg as the encoder. Twitch's server list is answered
// by the test with loopback servers; the OBS step runs against the OBS
// WebSocket test peer when the program serves the OBS routes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  call,
  guardLoopback,
  openApp,
  patchConfig,
  ready,
  recordBodies,
  routeIngests,
  screenshot,
  startFakeObs,
  startNginx,
  startPublisher,
  startStack,
  stopStack,
  toastWith,
  until,
} from "./test_support.mjs";

const VERSION = "0.3.1";
const MARKUP = "<img src=x onerror=__pwn=1>";
const AUTO = "Automatic";
const GLOBAL = "Hotkeys work everywhere";

let s, ng, enc;

before(async () => {
  ng = await startNginx();
  s = await startStack("zd-setup-", { appVersion: VERSION });
});

after(async () => {
  await enc?.stop();
  await stopStack(s);
  await ng?.stop();
});

const config = () => call(s, "GET", "/api/v1/config");
const configFile = () => JSON.parse(readFileSync(join(s.dir, ".config", "ZentuDelay", "config.json"), "utf8"));
const hash = (page) => page.evaluate(() => location.hash);

// open opens the control UI with every request off loopback aborted and
// Twitch's list answered; it gives openApp's record with outside and probes.
async function open(opts = {}) {
  const outside = [];
  let probes;
  const app = await openApp(s, {
    ...opts,
    setup: async (context) => {
      await guardLoopback(context, outside);
      probes = await routeIngests(context, (probe) => ({
        auto: "rtmp://127.0.0.1:1/app",
        ingests: [
          { id: "a", name: "Near", server: "rtmp://127.0.0.1:11/app", rttMs: probe ? 4 : 0 },
          { id: "b", name: "Far", server: "rtmp://127.0.0.1:12/app", rttMs: probe ? 35 : 0 },
        ],
      }));
    },
  });
  app.outside = outside;
  app.probes = probes;
  await ready(app.page);
  return app;
}

async function step(page, n) {
  await page.waitForSelector(`.su-s${n}`);
  await until(async () => (await hash(page)) === `#setup/${n}`, `#setup/${n}`);
}

test("a new user: multistream to Kick and a custom server, the first stream, Finish", async () => {
  const { page, outside } = await open();
  // A fresh data folder opens the assistant.
  await page.waitForSelector(".page-setup .su-s1");
  assert.equal(await hash(page), "#setup");
  await page.click('.su-choice[data-workflow="multistream"]');
  await until(async () => (await config()).app.workflow === "multistream", "the workflow saved");
  await page.waitForSelector('.su-choice.on[data-workflow="multistream"]');
  assert.equal(await page.textContent(".su-count"), "Step 1 of 6");
  await screenshot(page, "setup-1-workflow");
  await page.click(".su-next");

  await step(page, 2);
  await page.waitForSelector('.su-choice[data-platform="kick"]');
  // Twitch is chosen from the enabled route; swap it for Kick and custom.
  await page.click('.su-choice.on[data-platform="twitch"]');
  await page.click('.su-choice[data-platform="kick"]');
  await page.click('.su-choice[data-platform="custom"]');
  await page.fill('.su-server[data-platform="kick"]', ng.server("dest"));
  const before = await config();
  for (const bad of ["", "  ", "http://x", "rtmp://"]) {
    await page.fill('.su-server[data-platform="custom"]', bad);
    await page.click(".su-next");
    await toastWith(page, "Custom RTMP");
    assert.equal(await hash(page), "#setup/2", JSON.stringify(bad));
  }
  assert.deepEqual((await config()).routes, before.routes, "nothing saved");
  await page.fill('.su-server[data-platform="custom"]', ng.server("dest"));
  await screenshot(page, "setup-2-platform");
  await page.click(".su-next");

  await step(page, 3);
  const routes = (await config()).routes;
  const kick = routes.find((r) => r.platform === "kick");
  const custom = routes.find((r) => r.platform === "custom");
  assert.deepEqual([kick.enabled, kick.server, custom.id, custom.enabled, custom.server], [true, ng.server("dest"), "custom", true, ng.server("dest")]);
  // A name with markup shows as text.
  await patchConfig(s, { routes: routes.map((r) => (r.id === "custom" ? { ...r, name: MARKUP } : r)) });
  await page.waitForFunction((name) => [...document.querySelectorAll(".su-address-name")].some((e) => e.textContent === name), MARKUP);
  assert.deepEqual(await page.$$eval(".su-s3 .secret-value", (els) => els.map((e) => e.textContent)), ["••••••••", "••••••••"], "addresses hidden");
  assert.ok((await page.textContent(".su-s3 .su-line")).includes(MARKUP));
  await screenshot(page, "setup-3-address");
  await page.click('.su-address[data-route="custom"] .secret-value');
  const address = await page.textContent('.su-address[data-route="custom"] .secret-value');
  assert.equal(address, `rtmp://127.0.0.1:${s.rtmpPort}/custom`);

  // The OBS step waits for OBS; the summary is one address away.
  await page.click(".su-next");
  await step(page, 4);
  assert.equal(await page.isDisabled(".su-next"), true, "Next waits for OBS");
  await page.waitForSelector(".page-setup:not([aria-busy]) .su-check");
  await screenshot(page, "setup-4-obs");
  await page.click(".su-back");
  await step(page, 3);
  // The step is drawn again when its look at OBS comes back (marked busy
  // till then): a press on Back that this answer lands in still goes back.
  let answer;
  const held = new Promise((resolve) => (answer = resolve));
  let asked = false;
  await page.route("**/api/v1/obs", async (route) => {
    asked = true;
    await held;
    await route.continue();
  });
  await page.click(".su-next");
  await step(page, 4);
  await until(() => asked, "the look at OBS");
  assert.equal(await page.getAttribute(".page-setup", "aria-busy"), "true");
  const back = await page.locator(".su-back").boundingBox();
  await page.mouse.move(back.x + back.width / 2, back.y + back.height / 2);
  await page.mouse.down();
  answer();
  await page.waitForSelector(".page-setup:not([aria-busy])");
  await page.mouse.up();
  await step(page, 3);
  await page.unroute("**/api/v1/obs");
  await page.evaluate(() => (location.hash = "#setup/5"));
  await step(page, 5);
  await screenshot(page, "setup-5-delay");
  await page.evaluate(() => (location.hash = "#setup/6"));
  await step(page, 6);
  assert.equal(await page.locator(".su-s6 .su-stream .su-line").count(), 0, "no stream yet");
  enc = startPublisher(`${address}/k1`, { size: "1280x720" });
  await page.waitForSelector(".su-s6 .su-stream .su-line.ok");
  const received = await page.textContent(".su-s6 .su-stream .su-line.ok");
  assert.match(received, /^Receiving H\.264 1280×720 30 fps, AAC 44\.1 kHz, .+ for <img src=x onerror=__pwn=1>$/);
  await until(() => ng.count("publish", "k1") >= 1, "nginx to see the publish");
  assert.ok((await page.textContent(".su-s6 .su-summary")).includes(MARKUP));
  await screenshot(page, "setup-6-stream");

  await page.click(".su-next");
  await until(async () => (await hash(page)) === "#dashboard", "the dashboard");
  const file = configFile();
  assert.equal(file.app.setupDone, true);
  assert.equal(file.app.seenVersion, VERSION);
  assert.equal(file.app.workflow, "multistream");
  assert.deepEqual(
    file.routes.filter((r) => r.enabled).map((r) => [r.id, r.platform]),
    [
      ["twitch", "twitch"],
      ["kick", "kick"],
      ["custom", "custom"],
    ],
  );
  await page.evaluate(() => (location.hash = "#help"));
  await page.waitForSelector(".page-help .help-guides");
  assert.equal(await page.evaluate(() => window.__pwn), undefined);
  await enc.stop();
  enc = null;
  assert.deepEqual(outside, []);
});

test("Twitch: the list loads once, Measure saves nothing, a row saves; odd step addresses; Skip", async () => {
  await patchConfig(s, { app: { setupDone: false, workflow: "obs" }, routes: [{ id: "twitch", name: "Twitch", platform: "twitch", enabled: true, server: "", followDelay: true }] });
  const { page, probes } = await open({ hash: "#setup/3" });
  const bodies = recordBodies(page);
  // The hidden address step opens step 2; other numbers are ignored.
  await page.waitForSelector(".su-s2 .su-ingest-row");
  assert.equal(await page.locator(".su-node").count(), 5);
  await page.evaluate(() => (location.hash = "#setup/x"));
  await page.evaluate(() => (location.hash = "#setup/7"));
  await page.evaluate(() => (location.hash = "#setup/0"));
  assert.ok(await page.isVisible(".su-s2"));
  assert.deepEqual(await page.$$eval(".su-ingest-row .su-ingest-name", (els) => els.map((e) => e.textContent)), [AUTO, "Near", "Far"]);
  await page.click(".su-measure");
  await page.waitForFunction(() => document.querySelector(".su-ingest-row .su-ingest-time.slow")?.textContent === "35 ms");
  await toastWith(page, "Near · 4 ms");
  assert.deepEqual(probes, [false, true]);
  assert.equal((await config()).twitch.ingest, "auto");
  assert.deepEqual(bodies, [], "measuring saves nothing");
  await page.click('.su-ingest-row[data-value="rtmp://127.0.0.1:11/app"]');
  await until(async () => (await config()).twitch.ingest === "rtmp://127.0.0.1:11/app", "the server saved");
  await page.waitForSelector('.su-ingest-row.on[data-value="rtmp://127.0.0.1:11/app"]');
  assert.deepEqual(probes, [false, true], "the list is not loaded again");
  await page.evaluate(() => (location.hash = "#setup/1"));
  await step(page, 1);
  await page.click(".su-skip");
  await until(async () => (await hash(page)) === "#dashboard", "the dashboard");
  const app = (await config()).app;
  assert.deepEqual([app.setupDone, app.seenVersion], [true, VERSION]);
});

test("step 5: a preset and the toggle hotkey; a recording ends with its step body or the page", async () => {
  await patchConfig(s, { app: { setupDone: false, workflow: "obs" } });
  const { page, desktop } = await open({ hash: "#setup/5", shell: true });
  await page.waitForSelector(".su-s5 .hotkey");
  assert.ok((await page.textContent(".su-s5")).includes(GLOBAL));
  await page.click('.su-preset[data-seconds="120"]');
  await page.waitForSelector('.su-preset.on[data-seconds="120"]');
  assert.equal((await call(s, "GET", "/api/v1/state")).delay.seconds, 120);
  const suspends = () => desktop.calls("suspend_hotkeys").map((a) => a.suspended);
  const record = () => page.click(".su-s5 .hotkey .btn:not(.quiet)");
  await record();
  await page.keyboard.press("F9");
  await until(async () => (await config()).hotkeys.toggle === "F9", "the hotkey saved");
  await until(() => desktop.calls("reload_hotkeys").length === 1, "reload_hotkeys");
  assert.deepEqual(suspends(), [true, false]);
  // The saved hotkey comes back as a settings change that draws the step
  // anew; a click before that would land on a button on its way out.
  await until(
    () => page.evaluate(async () => (await import("./js/store.js")).store.config?.hotkeys?.toggle === "F9"),
    "the page to have the saved hotkey",
  );
  await page.waitForSelector(".su-s5 .hotkey:not(.recording)");
  // The step body is replaced by a settings change: the recording ends.
  await record();
  await until(() => suspends().length === 3, "suspended");
  await patchConfig(s, { overlay: { subtext: "x" } });
  await until(() => suspends().length === 4, "the recording to end with its step body");
  assert.equal(suspends()[3], false);
  // The page unmounts: the recording ends, and a later key is the page's.
  await page.waitForSelector(".su-s5 .hotkey:not(.recording)");
  await record();
  await until(() => suspends().length === 5, "suspended");
  await page.evaluate(() => (location.hash = "#dashboard"));
  await until(() => suspends().length === 6, "the recording to end with the page");
  assert.equal(suspends()[5], false);
  await page.keyboard.press("F10");
  await page.waitForTimeout(300);
  assert.equal((await config()).hotkeys.toggle, "F9");
  await patchConfig(s, { delay: { seconds: 25 }, overlay: { subtext: "" } });
});

// OBS's WebSocket settings file in the program's HOME.
function obsFile(port, enabled) {
  const dir = join(s.dir, ".config", "obs-studio", "plugin_config", "obs-websocket");
  mkdirSync(dir, { recursive: true });
  const file = join(dir, "config.json");
  if (port !== undefined) writeFileSync(file, JSON.stringify({ alerts_enabled: false, auth_required: false, first_load: false, server_enabled: enabled, server_password: "", server_port: port }));
  return file;
}

test("the OBS step: enable the WebSocket with OBS closed, then apply and revert", async (t) => {
  let peer = await startFakeObs();
  if (!peer) return t.skip("no OBS test peer in this build");
  const port = peer.port;
  try {
    obsFile(port, false);
    await patchConfig(s, { app: { setupDone: false, workflow: "obs" }, automation: { obs: { host: "127.0.0.1", port, password: "", autoDetect: true } } });
    const { page } = await open({ hash: "#setup/4", clock: true });
    await page.waitForSelector(".su-s4 .su-check");
    // OBS runs with its WebSocket off: close OBS first.
    assert.equal(await page.isDisabled(".su-obs-enable"), true);
    assert.match(await page.textContent(".su-instruction"), /^Close OBS first/);
    assert.match(await page.getAttribute(".su-instruction", "class"), /\bwarn\b/);
    await peer.stop();
    peer = null;
    await page.clock.runFor(2500);
    await page.waitForSelector(".su-obs-enable.primary:not([disabled])");
    await page.click(".su-obs-enable");
    // Read until it parses: the program may be writing it right then.
    const enabled = () => {
      try {
        return JSON.parse(readFileSync(obsFile(), "utf8")).server_enabled === true;
      } catch {
        return false;
      }
    };
    await until(enabled, "server_enabled in OBS's file");
    peer = await startFakeObs(undefined, { port });
    await page.clock.runFor(2500);
    await page.waitForSelector(".su-obs-apply.primary:not([disabled])");
    await page.click(".su-obs-apply");
    await page.waitForSelector('.su-check-row.ok[data-id="points"]');
    assert.equal(await page.isDisabled(".su-next"), false);
    await page.click(".su-obs-revert");
    await page.waitForSelector('.su-check-row.warn[data-id="points"]');
  } finally {
    await peer?.stop();
  }
});
