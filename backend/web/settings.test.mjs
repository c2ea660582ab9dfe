// The settings page in a real browser against the real program: one patch
// per field (bodies read off the page's requests, stored values read back
// from node), refused entries, routes, presets, the render rule while
// typing, hotkeys with the shell, the game file on a made-up Steam
// installation, OBS, Twitch servers, autostart and the language.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";
import {
  call,
  fakeSteam,
  openApp,
  patchConfig,
  ready,
  recordBodies,
  screenshot,
  startFakeObs,
  startStack,
  stopStack,
  toastWith,
  until,
} from "./test_support.mjs";

let s;

before(async () => {
  s = await startStack("zd-settings-");
});

after(() => stopStack(s));

const config = () => call(s, "GET", "/api/v1/config");

// Twitch's server list would be fetched from Twitch by the program, so the
// page's requests for it are answered here; probes lists every probe asked.
const INGESTS = [
  { id: "fra", name: "Frankfurt", server: "rtmp://fra.ingest.test/app" },
  { id: "waw", name: "Warsaw", server: "rtmp://waw.ingest.test/app" },
  { id: "ams", name: "Amsterdam", server: "rtmp://ams.ingest.test/app" },
];
const PROBED = [
  { id: "fra", name: "Frankfurt", server: "rtmp://fra.ingest.test/app", rttMs: 31 },
  { id: "waw", name: "Warsaw", server: "rtmp://waw.ingest.test/app", rttMs: 12 },
  { id: "ams", name: "Amsterdam", server: "rtmp://ams.ingest.test/app" },
];

// open opens the settings page with openApp's options (their setup runs
// after the stand-in for Twitch's list is in place) and waits until it is
// drawn with its loads back (drawn: false waits for the first drawing only).
async function open(opts = {}) {
  const probes = [];
  const app = await openApp(s, {
    ...opts,
    setup: async (context, sockets) => {
      await context.route(/\/api\/v1\/twitch\/ingests/, (route) => {
        const probe = new URL(route.request().url()).searchParams.get("probe") === "1";
        probes.push(probe);
        return route.fulfill({
          status: 200,
          contentType: "application/json",
          headers: { "Access-Control-Allow-Origin": "*" },
          body: JSON.stringify({ auto: "rtmp://live.twitch.tv/app", ingests: probe ? PROBED : INGESTS }),
        });
      });
      await opts.setup?.(context, sockets);
    },
  });
  app.probes = probes;
  app.bodies = recordBodies(app.page);
  await ready(app.page);
  await app.page.waitForSelector(".page-settings .sec");
  if (opts.drawn !== false) await drawn(app.page);
  return app;
}

// drawn waits until the tab's loads are back and drawn: a click while the
// tab is drawn again may be lost.
const drawn = (page) => page.waitForSelector(".page-settings:not([aria-busy])", { state: "attached" });

// row finds an option row by its exact title.
const row = (page, title) => page.locator(".orow").filter({ has: page.locator(".orow-title", { hasText: new RegExp(`^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }) });
const tab = async (page, name) => {
  await page.evaluate((n) => (location.hash = `#settings/${n}`), name);
  await page.waitForFunction((n) => document.querySelector(".set-jump a.active")?.getAttribute("href") === `#settings/${n}`, name);
  await drawn(page);
};
// settled waits until the page's own settings document passes check (the
// source of a function of the document).
const settled = (page, check) =>
  until(() => page.evaluate(async (src) => (0, eval)(`(${src})`)((await import("./js/store.js")).store.config), check), "the page's settings");
// answered waits until the page sent n requests and each was answered.
const answered = (bodies, n, what) => until(() => bodies.length === n && bodies.every((b) => b.done), what);
// shot takes a screenshot without the toasts in front of the page.
async function shot(page, name) {
  await page.evaluate(() => document.getElementById("toasts").replaceChildren());
  await screenshot(page, name);
}
const PATCH = "/api/v1/config";
const patch = (body) => ({ method: "PATCH", path: PATCH, body });

async function fillEnter(locator, text) {
  await locator.fill(text);
  await locator.press("Enter");
}

const BASE = {
  app: { setupDone: true, language: "en" },
  network: { lan: false, bindAddress: "" },
};

test("one field, one patch; refused numbers revert and send nothing; every tab", async () => {
  await patchConfig(s, BASE);
  // The page is busy until the system's answer is back and drawn.
  let release;
  const held = new Promise((r) => (release = r));
  const busy = (page) => page.locator(".page-settings").getAttribute("aria-busy");
  const { page, bodies, context } = await open({
    hash: "#settings/delay",
    setup: (ctx) => ctx.route(/\/api\/v1\/system$/, async (route) => (await held, route.continue())),
    drawn: false,
  });
  const folder = row(page, "Folder").locator(".secret");
  await page.waitForSelector(".page-settings .sec");
  assert.equal(await busy(page), "true");
  assert.equal(await folder.count(), 0);
  release();
  await drawn(page);
  assert.equal(await busy(page), null);
  assert.equal(await folder.count(), 1);
  assert.equal(await page.locator(".set-jump a").count(), 7);

  await row(page, "Buffering").locator(".seg-btn", { hasText: "Eco" }).click();
  await answered(bodies, 1, "the strategy patch");
  assert.deepEqual(bodies[0], patch({ delay: { strategy: "eco" } }));
  await page.waitForSelector("text=Standby footage", { state: "detached" });

  await row(page, "Send the rest after OBS stops").locator("input").uncheck();
  await answered(bodies, 2, "the drain patch");
  assert.deepEqual(bodies[1], patch({ delay: { drainOnStop: false } }));
  const stored = await config();
  assert.equal(stored.delay.strategy, "eco");
  assert.equal(stored.delay.drainOnStop, false);

  // Refused numbers: a warning with the range, the field back, nothing sent.
  const refused = [
    ["delay", "Memory limit", ["100", "", "abc", "16385"], "256 to 16384", "1536"],
    ["delay", "Clip length", ["4", "601"], "5 to 600", "60"],
    ["network", "OBS port (RTMP input)", ["70000", "0"], "1 to 65535", String(s.rtmpPort)],
  ];
  for (const [name, title, entries, range, back] of refused) {
    await tab(page, name);
    const input = row(page, title).locator("input");
    for (const entry of entries) {
      await fillEnter(input, entry);
      await toastWith(page, range);
      assert.equal(await input.inputValue(), back, `${title} ${JSON.stringify(entry)}`);
    }
  }
  assert.equal(bodies.length, 2);

  // LAN: a restart hint, and the program keeps its RTMP input where it was.
  await row(page, "Accept streams from other computers").locator("input").check();
  await answered(bodies, 3, "the LAN patch");
  assert.deepEqual(bodies[2], patch({ network: { lan: true } }));
  await toastWith(page, "Other computers may send · takes effect after a restart");
  const still = await new Promise((resolve) => {
    const c = net.connect(s.rtmpPort, "127.0.0.1", () => (c.end(), resolve(true)));
    c.on("error", () => resolve(false));
  });
  assert.ok(still, "the RTMP input still listens on its old port");

  await fillEnter(row(page, "Listen address").locator("input"), "  10.0.0.5 ");
  await answered(bodies, 4, "the bind patch");
  assert.deepEqual(bodies[3], patch({ network: { bindAddress: "10.0.0.5" } }));
  assert.equal((await config()).network.bindAddress, "10.0.0.5");

  // The backend's refusal in the toast; the settings are read again.
  const http = row(page, "App port").locator("input");
  await fillEnter(http, String(s.rtmpPort));
  await toastWith(page, "rtmpPort and httpPort must differ");
  assert.deepEqual(bodies[4], patch({ network: { httpPort: s.rtmpPort } }));
  await until(async () => (await http.inputValue()) === String(s.httpPort), "the stored port back");
  assert.equal((await config()).network.httpPort, s.httpPort);

  // Outside the shell: no shell rows or folder buttons, the browser note.
  await tab(page, "delay");
  await page.waitForSelector(".secret-value");
  assert.equal(await page.getByRole("button", { name: /Choose folder|Open|Reset to default/ }).count(), 0);
  await tab(page, "app");
  for (const title of ["Close to tray", "Start with the computer", "Start minimised"]) assert.equal(await row(page, title).count(), 0, title);
  await page.waitForSelector("text=Tray, autostart and hotkeys are settings of the ZentuDelay desktop app.");
  assert.equal(await page.locator(".set-main .sec").count(), 2);

  await patchConfig(s, { delay: { strategy: "standby", drainOnStop: true }, network: { lan: false, bindAddress: "" } });
  for (const name of ["delay", "platforms", "network", "hotkeys", "cs2", "obs", "app"]) {
    await tab(page, name);
    await page.waitForTimeout(150);
    await shot(page, `settings-${name}`);
  }
  await context.close();
});

test("settings the page already holds draw nothing again when they come back", async () => {
  await patchConfig(s, BASE);
  const { page, context } = await open({ hash: "#settings/delay" });
  // Marks on the drawn tab and on the settings object the page holds.
  const marks = () =>
    page.evaluate(async () => [
      document.querySelector(".set-main .sec")?.dataset.mark ?? null,
      (await import("./js/store.js")).store.config.mark ?? null,
    ]);
  await page.evaluate(async () => {
    document.querySelector(".set-main .sec").dataset.mark = "drawn";
    Object.defineProperty((await import("./js/store.js")).store.config, "mark", { value: "held" });
  });
  // The same settings saved from elsewhere: a new revision, which the page loads.
  await patchConfig(s, BASE);
  await until(async () => (await marks())[1] === null, "the settings loaded again");
  assert.deepEqual(await marks(), ["drawn", null]);
  await context.close();
});

test("routes: add, switch to a platform that needs a server, bad server, names, remove", async () => {
  const youtube = "rtmps://a.rtmps.youtube.com:443/live2";
  const routes = [
    { id: "twitch", name: "Twitch", platform: "twitch", enabled: true, server: "", followDelay: true },
    { id: "youtube", name: "YouTube", platform: "youtube", enabled: true, server: youtube, followDelay: true },
    { id: "youtube-2", name: "Second", platform: "youtube", enabled: false, server: "", followDelay: false },
  ];
  await patchConfig(s, { ...BASE, routes });
  const { page, bodies, context } = await open({ hash: "#settings/platforms" });
  const add = page.locator(".set-add select");
  await add.waitFor();
  await add.selectOption("youtube");
  await page.getByRole("button", { name: "Add platform" }).click();
  await answered(bodies, 1, "the route list");
  const added = { id: "youtube-3", name: "YouTube", platform: "youtube", enabled: false, server: youtube, followDelay: true };
  assert.deepEqual(bodies[0], patch({ routes: [...routes, added] }));
  await page.waitForSelector('.rcard.open[data-route="youtube-3"]');
  await shot(page, "settings-route-open");
  assert.deepEqual((await config()).routes.at(-1), added);

  // Another platform that needs a server: the enabled route goes off in
  // the same save, and a warning says why.
  await page.locator('.rcard[data-route="youtube"] .rcard-name').click();
  await page.waitForSelector('.rcard.open[data-route="youtube"]');
  assert.equal(await page.locator(".rcard.open").count(), 1);
  await page.locator('.rcard.open select[aria-label="Platform"]').selectOption("custom");
  await answered(bodies, 2, "the platform change");
  const list = (await config()).routes;
  assert.deepEqual(bodies[1].body.routes[1], { ...routes[1], platform: "custom", server: "", enabled: false });
  assert.deepEqual(bodies[1].body.routes, list);
  await toastWith(page, "YouTube needs a server address.");
  await page.locator(".sec-head h2").click();

  // A server the backend refuses: its message, and the stored value back.
  const server = page.locator('.rcard.open input[aria-label="Server"]');
  await server.waitFor();
  await fillEnter(server, "http://example.com/app");
  await toastWith(page, 'route "youtube": server URL must start with rtmp:// or rtmps://');
  assert.equal(bodies[2].body.routes[1].server, "http://example.com/app");
  await until(async () => (await page.locator('.rcard.open input[aria-label="Server"]').inputValue()) === "", "the stored server back");

  // Names: an empty one reverts, a long one is held to 40.
  const name = () => page.locator('.rcard.open input[aria-label="Name"]');
  await fillEnter(name(), "   ");
  assert.equal(await name().inputValue(), "YouTube");
  assert.equal(bodies.length, 3);
  await fillEnter(name(), "x".repeat(41));
  await answered(bodies, 4, "the name patch");
  assert.equal(bodies[3].body.routes[1].name, "x".repeat(40));

  // Removing asks first.
  const trash = page.locator('.rcard[data-route="youtube-2"] .rcard-line button[aria-label="Remove"]');
  await trash.click();
  await page.getByRole("button", { name: "Cancel" }).click();
  await trash.click();
  await page.locator("#modal-root .modal-foot .btn.danger").click();
  await answered(bodies, 5, "the list without the route");
  assert.deepEqual(bodies[4].body.routes.map((r) => r.id), ["twitch", "youtube", "youtube-3"]);
  await page.waitForSelector('.rcard[data-route="youtube-2"]', { state: "detached" });

  // The tab and the open card outlast another page.
  await page.evaluate(() => (location.hash = "#dashboard"));
  await page.waitForSelector(".page-settings", { state: "detached" });
  await page.evaluate(() => (location.hash = "#settings"));
  await page.waitForSelector('.rcard.open[data-route="youtube"]');
  await context.close();
});

test("without the platform list: its failure is shown and Add platform adds a custom route", async () => {
  const routes = [{ id: "custom", name: "Mine", platform: "custom", enabled: false, server: "", followDelay: true }];
  await patchConfig(s, { ...BASE, routes });
  const { page, bodies, context } = await open({
    hash: "#settings/platforms",
    // As the program answers a route it does not have yet.
    setup: (ctx) => ctx.route(/\/api\/v1\/platforms$/, (route) => route.fulfill({ status: 501, contentType: "application/json", body: '{"error":"not_implemented"}' })),
  });
  await toastWith(page, "That did not worknot_implemented");
  assert.equal(await page.locator(".set-add select").count(), 0);
  await page.getByRole("button", { name: "Add platform" }).click();
  await answered(bodies, 1, "the route list");
  assert.deepEqual(bodies[0].body.routes[1], { id: "custom-2", name: "New platform", platform: "custom", enabled: false, server: "", followDelay: true });
  await page.locator('.rcard.open[data-route="custom-2"] select[aria-label="Platform"]').waitFor();
  assert.deepEqual(await page.locator('.rcard.open select[aria-label="Platform"] option').allTextContents(), ["Custom RTMP"]);
  await context.close();
});

test("presets: the add field, the built-ins, own names, the last preset; hotkeys reloaded", async () => {
  await patchConfig(s, { ...BASE, delay: { presets: [25], names: null }, hotkeys: { presets: null } });
  const { page, bodies, desktop, context } = await open({ shell: true, hash: "#settings/delay" });
  const reloads = () => desktop.calls("reload_hotkeys").length;
  const presetBodies = () => bodies.filter((b) => b.body?.delay?.presets);

  // The last preset cannot go.
  const faceit = row(page, "FACEIT").locator("input");
  await faceit.click();
  await toastWith(page, "Keep at least one preset");
  await until(() => faceit.isChecked(), "the switch back on");
  assert.equal(bodies.length, 0);

  const addField = page.locator(".preset-add");
  for (const [entry, text] of [
    ["0", "1 to 600"],
    ["601", "1 to 600"],
    ["25", "25 s is already a preset"],
  ]) {
    await fillEnter(addField, entry);
    await toastWith(page, text);
  }
  assert.equal(bodies.length, 0);

  // A built-in value switches that preset on, then the cursor is back in
  // the fresh add field.
  await fillEnter(addField, "120");
  await toastWith(page, "Tournament is back on");
  assert.deepEqual(presetBodies().at(-1), patch({ delay: { presets: [25, 120] } }));
  await page.waitForFunction(() => document.activeElement?.classList.contains("preset-add") && document.activeElement.value === "");
  await until(() => reloads() === 1, "the hotkeys reloaded");

  for (const entry of [45, 46, 47, 48, 49]) {
    await fillEnter(page.locator(".preset-add"), String(entry));
    await settled(page, `(c) => c.delay.presets.includes(${entry})`);
  }
  assert.equal(presetBodies().length, 6);
  assert.deepEqual(presetBodies().at(-1).body.delay.presets, [25, 45, 46, 47, 48, 49, 120]);
  // Five own presets: no add row.
  await page.waitForSelector("text=Five own presets is the most.");
  assert.equal(await page.locator(".preset-add").count(), 0);
  await until(() => reloads() >= 2, "the hotkeys reloaded again");

  // Own names: kept trimmed; the default name or blanks remove the name.
  const nameOf = (s) => row(page, `${s} s`).locator('input[aria-label="Name"]');
  assert.equal(await nameOf(45).inputValue(), "Own preset");
  const names = [];
  for (const [entry, want] of [
    ["  Warm-up ", "Warm-up"],
    ["Own preset", null],
    ["Warm-up", "Warm-up"],
    ["    ", null],
  ]) {
    const before = bodies.length;
    await fillEnter(nameOf(45), entry);
    await until(() => bodies.length === before + 1, `the name ${JSON.stringify(entry)}`);
    names.push(bodies.at(-1).body);
    await settled(page, `(c) => (c.delay.names["45"] ?? null) === ${JSON.stringify(want)}`);
    await until(async () => (await nameOf(45).inputValue()) === (want ?? "Own preset"), "the name shown");
  }
  assert.deepEqual(names, [
    { delay: { names: { 45: "Warm-up" } } },
    { delay: { names: { 45: null } } },
    { delay: { names: { 45: "Warm-up" } } },
    { delay: { names: { 45: null } } },
  ]);
  // The same name again sends nothing.
  const count = bodies.length;
  await fillEnter(nameOf(45), " Own preset ");
  await page.waitForTimeout(200);
  assert.equal(bodies.length, count);

  // Removing an own preset saves the list without it.
  await row(page, "49 s").getByRole("button", { name: "Remove preset" }).click();
  await until(() => presetBodies().at(-1).body.delay.presets.length === 6, "the list without 49");
  assert.deepEqual(presetBodies().at(-1).body.delay.presets, [25, 45, 46, 47, 48, 120]);
  await page.waitForSelector(".preset-add");
  await context.close();
});

test("typing in a field survives a change from elsewhere; the tab renders when the field is left", async () => {
  await patchConfig(s, { ...BASE, delay: { seconds: 25 }, network: { lan: true, bindAddress: "" } });
  const { page, bodies, context } = await open({ hash: "#settings/network" });
  await page.evaluate(() => (document.querySelector(".set-main .sec").dataset.mark = "before"));
  const bind = row(page, "Listen address").locator("input");
  await bind.click();
  await page.keyboard.type("10.0.0.7");
  await patchConfig(s, { delay: { seconds: 40 } });
  await settled(page, "(c) => c.delay.seconds === 40");
  await page.waitForTimeout(200);
  assert.equal(await bind.inputValue(), "10.0.0.7");
  assert.equal(await page.evaluate(() => document.querySelector(".set-main .sec").dataset.mark), "before");
  assert.equal(bodies.length, 0);

  await page.keyboard.press("Tab");
  await answered(bodies, 1, "the bind patch");
  assert.deepEqual(bodies[0], patch({ network: { bindAddress: "10.0.0.7" } }));
  await page.waitForFunction(() => !document.querySelector(".set-main .sec").dataset.mark);
  await page.locator('.set-jump a[href="#settings/delay"]').click();
  await page.waitForSelector("text=40 s default");
  await patchConfig(s, { network: { lan: false, bindAddress: "" } });
  await context.close();
});

test("hotkeys: recording with the shell's hotkeys suspended, a change from elsewhere ends it, reset", async () => {
  await patchConfig(s, { ...BASE, hotkeys: { cycle: "", toggle: "F8" } });
  const { page, bodies, desktop, context } = await open({ shell: true, hash: "#settings/hotkeys" });
  const log = () => desktop.log.filter((c) => ["suspend_hotkeys", "reload_hotkeys"].includes(c.cmd)).map((c) => `${c.cmd}:${c.args?.suspended ?? ""}`);

  await row(page, "Next preset").getByRole("button", { name: "Record" }).click();
  await until(() => log().length === 1, "the hotkeys suspended");
  await page.keyboard.press("ContextMenu");
  await toastWith(page, "This key cannot be used as a hotkey");
  assert.equal(await page.locator(".hotkey.recording").count(), 1);
  await page.keyboard.press("Control+Shift+KeyD");
  await until(() => log().length === 3, "the hotkeys reloaded");
  assert.deepEqual(log(), ["suspend_hotkeys:true", "suspend_hotkeys:false", "reload_hotkeys:"]);
  assert.deepEqual(bodies, [patch({ hotkeys: { cycle: "Ctrl+Shift+KeyD" } })]);
  assert.equal((await config()).hotkeys.cycle, "Ctrl+Shift+KeyD");
  await page.waitForSelector("text=Ctrl + Shift + D");

  // A change from elsewhere renders the tab: the recording ends with it.
  await row(page, "Toggle delay").getByRole("button", { name: "Record" }).click();
  await until(() => log().length === 4, "the hotkeys suspended again");
  await patchConfig(s, { delay: { seconds: 33 } });
  await until(() => log().length === 5, "the hotkeys back");
  assert.equal(log().at(-1), "suspend_hotkeys:false");
  assert.equal(await page.locator(".hotkey.recording").count(), 0);

  // Reset: asked first, then the section's defaults and a reload.
  await page.locator(".sec-head").getByRole("button", { name: "Reset" }).click();
  await page.locator("#modal-root .modal-foot .btn.danger").click();
  await until(() => log().length === 6, "the hotkeys reloaded after the reset");
  assert.deepEqual(bodies.at(-1), { method: "POST", path: "/api/v1/config/reset", body: { section: "hotkeys" } });
  await toastWith(page, "Back to defaults");
  assert.equal((await config()).hotkeys.cycle, "");
  await context.close();
});

test("games: the file spotlight, no Steam, a Steam installation, League of Legends", async () => {
  await patchConfig(s, { ...BASE, automation: { game: "dota2", dota2: { mode: "auto" }, cs2: { mode: "off" } } });
  const { page, bodies, context } = await open({ hash: "#settings/cs2/file", clock: "paused" });
  await page.waitForSelector(".seg-btn.on >> text=Dota 2");
  const spot = page.locator("[data-spot]");
  await spot.waitFor();
  // No Steam in the program's home folder.
  await page.waitForSelector("text=Steam was not found on this computer.");
  await page.waitForSelector(".schip >> text=Not found");
  await page.waitForSelector("[data-spot].spot");
  await shot(page, "settings-games-spotlight");
  await page.clock.fastForward(8100);
  await page.waitForSelector("[data-spot].spot", { state: "detached" });

  const cfg = fakeSteam(s.dir);
  await spot.click();
  const install = page.getByRole("button", { name: "Install", exact: true });
  await install.waitFor();
  await page.waitForSelector(".schip >> text=Not installed");
  await install.click();
  await toastWith(page, "Game file installed");
  const file = join(cfg.dota2, "gamestate_integration", "gamestate_integration_zentudelay.cfg");
  assert.ok(existsSync(file));
  assert.match(readFileSync(file, "utf8"), new RegExp(`http://127.0.0.1:${s.httpPort}/api/v1/gsi/dota2`));
  await page.waitForSelector(".schip >> text=Installed");
  await page.getByRole("button", { name: "Remove", exact: true }).click();
  await toastWith(page, "gamestate_integration_zentudelay.cfg");
  assert.equal(existsSync(file), false);

  await page.locator(".seg-btn", { hasText: "League of Legends" }).click();
  await page.waitForSelector("text=Nothing to install");
  assert.equal(await page.locator("[data-spot]").count(), 0);
  assert.equal(await page.getByRole("button", { name: /Install|Check again/ }).count(), 0);
  // The picker changes the view only.
  assert.deepEqual(
    bodies.map((b) => `${b.method} ${b.path}`),
    ["POST /api/v1/games/dota2/install", "POST /api/v1/games/dota2/uninstall"],
  );
  await context.close();
});

test("OBS: the password is never shown and can be removed", async () => {
  await patchConfig(s, { ...BASE, automation: { obs: { password: "", autoDetect: true } } });
  const { page, bodies, context } = await open({ hash: "#settings/obs" });
  const field = () => row(page, "Password").locator('input[type="password"]');
  assert.equal(await field().getAttribute("placeholder"), "No password");
  await fillEnter(field(), "secret");
  await answered(bodies, 1, "the password patch");
  assert.deepEqual(bodies[0], patch({ automation: { obs: { password: "secret" } } }));
  await until(async () => (await field().getAttribute("placeholder")) === "••••••••", "the stored placeholder");
  assert.equal(await field().inputValue(), "");
  assert.equal((await config()).automation.obs.password, "********");

  await row(page, "Password").getByRole("button", { name: "Remove the stored password" }).click();
  await answered(bodies, 2, "the clearing patch");
  assert.deepEqual(bodies[1], patch({ automation: { obs: { password: "" } } }));
  await until(async () => (await field().getAttribute("placeholder")) === "No password", "no password");
  assert.equal((await config()).automation.obs.password, "");
  assert.equal(await row(page, "Password").getByRole("button", { name: "Remove the stored password" }).count(), 0);
  await context.close();
});

test("OBS: Test connection turns each answer into its message", async () => {
  await patchConfig(s, BASE);
  const answers = [
    [{ running: true, connected: true, version: "30.1.2" }, "Connected to OBSOBS 30.1.2"],
    [{ running: true, connected: false, authFailed: true, error: "obs-websocket rejected the password" }, "No connection to OBSOBS rejected the password."],
    [{ running: false, connected: false }, "No connection to OBSOBS is not running"],
    [{ running: true, connected: false, error: "connection refused" }, "No connection to OBSconnection refused"],
    [{ running: true, connected: false }, "No connection to OBSSwitched off"],
    [null, "No connection to OBSbroken"],
  ];
  let next = 0;
  const { page, context } = await open({ hash: "#settings/obs" });
  // The program's own answer comes with the OBS routes; here the page's
  // mapping of every kind of answer is checked.
  await context.route(/\/api\/v1\/obs$/, (route) => {
    const [answer] = answers[next++];
    if (!answer) return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "x", detail: "broken" }) });
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
  });
  const test = page.getByRole("button", { name: "Test connection" });
  for (const [, text] of answers) {
    await test.click();
    await toastWith(page, text);
    await until(() => test.isEnabled(), "the button back");
  }
  await context.close();
});

test("OBS: Test connection against the OBS test peer", async (t) => {
  const peer = await startFakeObs("pw");
  if (!peer) return t.skip("no OBS test peer (ZD_FAKE_OBS)");
  try {
    await patchConfig(s, { ...BASE, automation: { obs: { autoDetect: false, host: "127.0.0.1", port: peer.port, password: "pw" } } });
    const { page, context } = await open({ hash: "#settings/obs" });
    await page.getByRole("button", { name: "Test connection" }).click();
    await toastWith(page, "Connected to OBSOBS 29.0.2");
    await fillEnter(row(page, "Password").locator("input"), "wrong");
    await settled(page, "(c) => c.automation.obs.password === '********'");
    await page.getByRole("button", { name: "Test connection" }).click();
    await toastWith(page, "OBS rejected the password.");
    await context.close();
  } finally {
    await peer.stop();
    await patchConfig(s, { automation: { obs: { autoDetect: true, password: "" } } });
  }
});

test("Twitch servers: the list once, Measure saves the closest", async () => {
  await patchConfig(s, {
    ...BASE,
    twitch: { ingest: "auto" },
    routes: [{ id: "twitch", name: "Twitch", platform: "twitch", enabled: true, server: "", followDelay: true }],
  });
  const { page, bodies, probes, context } = await open({ hash: "#settings/platforms" });
  await page.locator('.rcard[data-route="twitch"] .rcard-name').click();
  const pick = page.locator('select[aria-label="Twitch server"]');
  await until(async () => (await pick.locator("option").count()) === 4, "the server list");
  assert.deepEqual(probes, [false]);
  await pick.selectOption("rtmp://ams.ingest.test/app");
  await answered(bodies, 1, "the server choice");
  assert.deepEqual(bodies[0], patch({ twitch: { ingest: "rtmp://ams.ingest.test/app" } }));
  await page.locator(".sec-head h2").click();

  await page.getByRole("button", { name: "Measure" }).click();
  await toastWith(page, "Closest server: Warsaw · 12 ms");
  assert.deepEqual(probes, [false, true]);
  assert.deepEqual(bodies[1], patch({ twitch: { ingest: "rtmp://waw.ingest.test/app" } }));
  assert.equal((await config()).twitch.ingest, "rtmp://waw.ingest.test/app");
  const labels = await page.locator('select[aria-label="Twitch server"] option').allTextContents();
  assert.deepEqual(labels, ["Automatic", "Warsaw · 12 ms", "Frankfurt · 31 ms", "Amsterdam"]);
  await context.close();
});

test("in the shell: autostart asked once, a refused change flips back; the language at once", async () => {
  await patchConfig(s, { ...BASE, app: { ...BASE.app, autostart: false }, delay: { presets: [25, 60, 120, 240], names: { 60: "Scrims" } }, clip: { folder: "" } });
  let refuse = true;
  const { page, bodies, desktop, context } = await open({
    shell: true,
    hash: "#settings/app",
    commands: {
      get_autostart: () => true,
      set_autostart: ({ enabled }) => {
        if (refuse) throw "access denied";
        return enabled;
      },
      pick_folder: () => "/clips/picked",
      open_folder: () => {
        throw "no such folder";
      },
    },
  });
  const sw = row(page, "Start with the computer").locator("input");
  await until(() => sw.isChecked(), "the shell's answer");
  for (const title of ["Close to tray", "Start minimised"]) assert.equal(await row(page, title).count(), 1, title);
  assert.equal(await page.locator("text=Tray, autostart and hotkeys are settings").count(), 0);

  await sw.click();
  await toastWith(page, "That did not workaccess denied");
  assert.equal(await sw.isChecked(), true);
  assert.equal(bodies.length, 0);
  refuse = false;
  await sw.uncheck();
  await answered(bodies, 1, "the mirror saved");
  assert.deepEqual(bodies[0], patch({ app: { autostart: false } }));
  assert.deepEqual(desktop.calls("set_autostart"), [{ enabled: false }, { enabled: false }]);

  // The clip folder: the picker starts at the default folder, a picked
  // folder is saved, reset saves the empty text; a failing open is shown.
  await tab(page, "delay");
  const folder = row(page, "Folder");
  await folder.getByRole("button", { name: "Choose folder…" }).click();
  await answered(bodies, 2, "the picked folder");
  assert.deepEqual(bodies[1], patch({ clip: { folder: "/clips/picked" } }));
  const system = await call(s, "GET", "/api/v1/system");
  assert.deepEqual(desktop.calls("pick_folder"), [{ initial: system.clipDefaultFolder }]);
  await folder.getByRole("button", { name: "Open" }).click();
  await toastWith(page, "That did not workno such folder");
  assert.deepEqual(desktop.calls("open_folder"), [{ kind: "path", path: "/clips/picked" }]);
  await folder.getByRole("button", { name: "Reset to default" }).click();
  await answered(bodies, 3, "the folder reset");
  assert.deepEqual(bodies[2], patch({ clip: { folder: "" } }));
  await tab(page, "app");

  // Other pages and renders do not ask again.
  await page.evaluate(() => (location.hash = "#dashboard"));
  await page.evaluate(() => (location.hash = "#settings/app"));
  await page.waitForSelector(".set-jump");
  assert.equal(desktop.calls("get_autostart").length, 1);

  // The language: the page follows at once, on the same tab.
  await page.locator('select[aria-label="Language"]').selectOption("pl");
  await page.waitForSelector('.set-jump a.active >> text="Aplikacja"');
  await tab(page, "delay");
  await shot(page, "settings-delay-pl");
  await patchConfig(s, { app: { language: "de" } });
  await page.waitForSelector('.set-jump a.active >> text="Verzögerung"');
  await shot(page, "settings-delay-de");
  await patchConfig(s, { app: { language: "en" } });
  await page.waitForSelector('.set-jump a.active >> text="Delay"');
  await page.setViewportSize({ width: 999, height: 800 });
  await shot(page, "settings-delay-999");
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= 999), true, "no sideways scrolling");
  await context.close();
});
