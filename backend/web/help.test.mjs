// The stream-deck and help pages, the update notice and the what's-new
// note in chromium against the real program. The shell's update commands
// are answered by the bridge stub; nginx with the RTMP module and ffmpeg
// give the stream the logs and the install lock need.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  call,
  guardLoopback,
  openApp,
  patchConfig,
  ready,
  scaled,
  screenshot,
  startBackend,
  startNginx,
  startPublisher,
  startStack,
  state,
  stopBackend,
  stopStack,
  toastWith,
  until,
} from "./test_support.mjs";

const TOKEN = "a b&c/ü+1";
const ENC = "a%20b%26c%2F%C3%BC%2B1";
const NO_RELEASE = "No release information found online.";

let s, ng, enc;

before(async () => {
  ng = await startNginx();
  s = await startStack("zd-help-", {
    appVersion: "0.3.1",
    config: {
      api: { token: TOKEN },
      app: { setupDone: true, seenVersion: "0.3.1", language: "en" },
    },
  });
  await patchConfig(s, { routes: [{ id: "main", name: "Main", platform: "custom", enabled: true, server: ng.server("dest"), followDelay: true }] });
});

after(async () => {
  await enc?.stop();
  await stopStack(s);
  await ng?.stop();
});

const config = () => call(s, "GET", "/api/v1/config");

// open opens the control UI on hash with every request off loopback
// aborted; it gives openApp's record with outside.
async function open(hash, opts = {}) {
  const outside = [];
  const app = await openApp(s, {
    ...opts,
    hash,
    setup: async (context, sockets) => {
      await guardLoopback(context, outside);
      await opts.setup?.(context, sockets);
    },
  });
  app.outside = outside;
  return app;
}

async function stream() {
  enc = startPublisher(`rtmp://127.0.0.1:${s.rtmpPort}/main/k1`);
  await until(async () => (await state(s)).streaming, "the stream to arrive");
}

async function endStream() {
  await enc?.stop();
  enc = null;
  await until(async () => {
    const st = await state(s);
    return !st.streaming && !st.routes.some((r) => r.draining);
  }, "the stream to end");
}

test("stream deck: percent-encoded addresses that work, Streamer Mode, no token", async () => {
  const { page, outside } = await open("#streamdeck");
  await ready(page);
  await page.waitForSelector(".deck-row");
  assert.equal(await page.locator(".deck-row").count(), 9);
  const urls = [];
  for (const copy of await page.$$('.deck-row button[title="Copy"]')) {
    await copy.click();
    urls.push(await page.evaluate(() => navigator.clipboard.readText()));
  }
  const q = (path, extra = "") => `${s.base}/api/v1/quick/${path}?token=${ENC}${extra}`;
  assert.deepEqual(urls, [q("toggle"), q("cycle"), q("enable"), q("disable"), q("overlay"), q("clip"), q("enable", "&seconds=25"), q("enable", "&seconds=120"), q("enable", "&seconds=240")]);
  assert.deepEqual(await page.$$eval(".deck-row .secret-value", (els) => [...new Set(els.map((e) => e.textContent))]), ["••••••••"]);
  await screenshot(page, "deck");

  // Fetched by another program: each changes what it names.
  const fetchQuick = async (url) => {
    const res = await fetch(url);
    return { status: res.status, body: await res.text() };
  };
  const on = (await state(s)).delay.on;
  assert.equal((await fetchQuick(urls[0])).status, 200);
  assert.equal((await state(s)).delay.on, !on, "toggle");
  await call(s, "POST", "/api/v1/delay", { action: "select", seconds: 120 });
  assert.equal((await fetchQuick(urls[6])).status, 200);
  assert.equal((await state(s)).delay.seconds, 25, "enable with 25 s");
  const visible = (await config()).overlay.visible;
  assert.equal((await fetchQuick(urls[4])).status, 200);
  assert.equal((await config()).overlay.visible, !visible, "overlay");
  const clip = await fetchQuick(urls[5]);
  assert.equal(clip.status, 400);
  assert.equal(JSON.parse(clip.body).error, "clip_no_stream");

  // Streamer Mode locks them hidden; a click copies without showing.
  await patchConfig(s, { app: { streamerMode: true } });
  await page.waitForFunction(() => [...document.querySelectorAll(".deck-row .secret .btn:not([title='Copy'])")].every((b) => b.disabled));
  await page.click(".deck-row .secret-value");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), urls[0]);
  assert.deepEqual(await page.$$eval(".deck-row .secret-value", (els) => [...new Set(els.map((e) => e.textContent))]), ["••••••••"]);
  await patchConfig(s, { app: { streamerMode: false } });
  assert.deepEqual(outside, []);

  // A settings answer without a token: the note and no addresses.
  const empty = await open("#streamdeck", {
    setup: (context) =>
      context.route(/\/api\/v1\/config$/, async (route) => {
        if (route.request().method() !== "GET") return route.fallback();
        const res = await route.fetch();
        const body = await res.json();
        body.api.token = "";
        return route.fulfill({ response: res, json: body });
      }),
  });
  await ready(empty.page);
  await empty.page.waitForSelector(".deck-no-token");
  assert.equal(await empty.page.locator(".deck-row").count(), 0);
  assert.equal(await empty.page.textContent(".deck-no-token"), "No API token yet. Restart ZentuDelay to create one.");
});

test("help: logs with download, the bundle, About, the data folder, failures", async () => {
  const { page } = await open("#help");
  await ready(page);
  await page.waitForSelector(".help-logs .help-none");
  assert.equal(await page.textContent(".help-logs .help-none"), "No logs yet.");
  const sys = await call(s, "GET", "/api/v1/system");
  await page.waitForSelector(".help-tile");
  const tiles = await page.$$eval(".help-tile b", (els) => els.map((e) => e.textContent));
  assert.deepEqual(tiles.slice(0, 3), [sys.version, `${sys.os} · ${sys.cpus} CPU`, sys.runtimeVersion]);
  assert.equal(await page.textContent(".help-version"), "v0.3.1");
  assert.equal(await page.locator(".help-data").count(), 0, "the data folder needs the shell");

  // A session: its log is listed as active while it is written.
  await stream();
  await page.click(".help-refresh");
  await page.waitForSelector(".help-logs .help-active");
  const name = await page.$eval(".help-logs tbody tr", (tr) => tr.dataset.name);
  assert.match(name, /^session-\d{8}-\d{6}-main\.log$/);
  await screenshot(page, "help");
  await endStream();
  await page.click(".help-refresh");
  await page.waitForFunction(() => !document.querySelector(".help-logs .help-active"));
  const logFile = join(sys.logDir, name);
  const [download] = await Promise.all([page.waitForEvent("download"), page.click(`.help-logs tr[data-name="${name}"] a`)]);
  assert.equal(download.suggestedFilename(), name);
  assert.deepEqual(readFileSync(await download.path()), readFileSync(logFile));
  const [bundle] = await Promise.all([page.waitForEvent("download"), page.click(".help-bundle")]);
  const inside = JSON.parse(execFileSync("unzip", ["-p", await bundle.path(), "config.json"], { encoding: "utf8" }));
  assert.equal(inside.api.token, "<redacted>");

  // Inside the shell: the data folder; a failing system answer.
  const shell = await open("#help", {
    shell: true,
    setup: (context) => context.route(/\/api\/v1\/system$/, (route) => route.fulfill({ status: 500, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" }, body: '{"error":"boom"}' })),
  });
  await ready(shell.page);
  await toastWith(shell.page, "Could not load the system information");
  assert.equal(await shell.page.locator(".help-tiles .spinner").count(), 3, "the tiles keep their spinners");
  await shell.page.click(".help-data");
  await until(() => shell.desktop.calls("open_folder").length === 1, "open_folder");
  assert.deepEqual(shell.desktop.calls("open_folder"), [{ kind: "data" }]);
  await shell.page.click(".help-discord");
  await shell.page.click(".help-releases");
  await until(() => shell.desktop.calls("open_url").length === 2, "the outside links");
  // The shell saved a download, or could not: the page says where, or why.
  await shell.desktop.emit("download-finished", { name: "support-bundle (1).zip", path: "/home/me/Downloads/support-bundle (1).zip" });
  await toastWith(shell.page, "Download saved/home/me/Downloads/support-bundle (1).zip");
  await shell.desktop.emit("download-failed", { name: "session.log", error: "<b>No space left on device</b>" });
  await toastWith(shell.page, "The download could not be saved<b>No space left on device</b>");
  await screenshot(shell.page, "help-download-saved");
});

const INFO = { version: "0.4.0", currentVersion: "0.3.1", notes: "<b>Bold</b> & <script>window.__pwn=1</script>\nSecond line", date: null, required: false };

test("update checks: 15 s after start, then every 6 hours; off; late settings", async () => {
  await patchConfig(s, { app: { updateMode: "notify" } });
  const a = await open("#dashboard", { shell: true, clock: "paused", commands: { check_update: () => INFO } });
  await ready(a.page);
  await a.page.clock.fastForward(14_000);
  assert.equal(a.desktop.calls("check_update").length, 0);
  await a.page.clock.fastForward(1_000);
  await until(() => a.desktop.calls("check_update").length === 1, "the first check");
  await a.page.waitForSelector('.banner[data-id="update"]');
  await a.page.clock.fastForward(6 * 3600 * 1000 - 1000);
  assert.equal(a.desktop.calls("check_update").length, 1);
  await a.page.clock.fastForward(1000);
  await until(() => a.desktop.calls("check_update").length === 2, "the second check");

  // Update notices off: no background check and no banner; the manual
  // check still asks.
  await patchConfig(s, { app: { updateMode: "off" } });
  const answers = [() => null, () => {
    throw "Could not fetch a VALID release JSON";
  }, () => {
    throw "offline";
  }];
  const b = await open("#help", { shell: true, clock: "paused", commands: { check_update: () => answers.shift()() } });
  await ready(b.page);
  await b.page.clock.fastForward(20_000);
  assert.equal(b.desktop.calls("check_update").length, 0);
  await b.page.click(".help-update");
  await until(() => b.desktop.calls("check_update").length === 1, "the manual check");
  await toastWith(b.page, "ZentuDelay 0.3.1 is the newest version.");
  // Failures: no release published yet, and any other as it is.
  await b.page.click(".help-update:not([disabled])");
  await toastWith(b.page, NO_RELEASE);
  await b.page.click(".help-update:not([disabled])");
  await toastWith(b.page, "Update check failedoffline");
  assert.equal(await b.page.locator('.banner[data-id^="update"]').count(), 0);

  // Settings that arrive after 15 s: the first check is skipped.
  await patchConfig(s, { app: { updateMode: "notify" } });
  let release;
  const held = new Promise((r) => (release = r));
  const c = await open("#dashboard", {
    shell: true,
    clock: "paused",
    commands: { check_update: () => INFO },
    setup: (context) =>
      context.route(/\/api\/v1\/config$/, async (route) => {
        await held;
        return route.fallback();
      }),
  });
  await c.page.clock.fastForward(15_500);
  assert.equal(c.desktop.calls("check_update").length, 0);
  release();
  await patchConfig(s, { app: { updateMode: "notify", streamerMode: false } });
  await ready(c.page);
  await c.page.clock.fastForward(6 * 3600 * 1000);
  await until(() => c.desktop.calls("check_update").length === 1, "the check at 6 hours");
});

test("update dialog: locked while the tail drains, unlocks by itself, installs once; notes as text", async () => {
  // A tail long enough for a loaded machine's page to show the locked
  // dialog while it drains (it drains as long as the delay).
  const tail = 60;
  await patchConfig(s, { delay: { seconds: tail, drainOnStop: true } });
  const install = [];
  const app = await open("#help", {
    shell: true,
    commands: {
      check_update: () => INFO,
      install_update: () => {
        install.push(1);
        if (install.length > 1) throw "no update pending";
      },
    },
  });
  await ready(app.page);
  await stream();
  await call(s, "POST", "/api/v1/delay", { action: "enable", seconds: tail });
  await until(async () => (await state(s)).delay.phase === "delayed", "the delay", (tail + 60) * 1000);
  await enc.stop();
  enc = null;
  await until(async () => (await state(s)).routes.some((r) => r.draining), "the tail to drain");
  await app.page.click(".help-update");
  await app.page.waitForSelector(".modal .update-install");
  assert.equal(await app.page.textContent(".modal .update-install"), "Install after your stream");
  assert.equal(await app.page.isDisabled(".modal .update-install"), true);
  assert.equal(await app.page.isVisible(".modal .update-live"), true);
  assert.equal(await app.page.textContent(".modal .update-notes"), INFO.notes);
  assert.equal(await app.page.locator(".modal .update-notes *").count(), 0);
  await screenshot(app.page, "update-dialog");
  await app.page.waitForFunction(() => document.querySelector(".modal .update-install")?.textContent === "Install now", undefined, {
    timeout: scaled((tail + 60) * 1000),
  });
  assert.equal(await app.page.isDisabled(".modal .update-install"), false);
  await app.page.click(".modal .update-install");
  await until(() => app.desktop.calls("install_update").length === 1, "install_update");
  await app.page.waitForSelector(".modal", { state: "detached" });
  assert.equal(install.length, 1);
  assert.equal(await app.page.evaluate(() => window.__pwn), undefined);
  await endStream();
  // The shell has nothing to install: the failure is shown.
  await app.page.click(".help-update");
  await app.page.click(".modal .update-install:not([disabled])");
  assert.ok((await toastWith(app.page, "no update pending")).startsWith("Update failed"));
  await patchConfig(s, { delay: { seconds: 25 } });
});

test("what's new: three items after an update, Escape ends a recording first, shown once, unknown versions marked", async () => {
  await patchConfig(s, { app: { seenVersion: "0.3.0", setupDone: true } });
  const app = await open("#dashboard", { shell: true });
  await ready(app.page);
  await app.page.waitForSelector(".modal .news-item");
  assert.equal(await app.page.locator(".modal .news-item").count(), 3);
  assert.ok((await app.page.textContent(".modal")).includes("25 s → 120 s → 240 s → 25 s"));
  await screenshot(app.page, "whats-new");
  await app.page.click(".modal .hotkey .btn:not(.quiet)");
  await app.page.waitForSelector(".modal .hotkey.recording");
  await app.page.keyboard.press("Escape");
  await app.page.waitForSelector(".modal .hotkey:not(.recording)");
  assert.equal(await app.page.locator(".modal").count(), 1, "Escape ended only the recording");
  await app.page.keyboard.press("Escape");
  await app.page.waitForSelector(".modal", { state: "detached" });
  await until(async () => (await config()).app.seenVersion === "0.3.1", "the version marked seen");
  await app.page.reload();
  await ready(app.page);
  await app.page.waitForTimeout(500);
  assert.equal(await app.page.locator(".modal").count(), 0, "shown once");

  // A version without news is marked seen silently.
  await stopBackend(s);
  s.appVersion = "0.3.2";
  await startBackend(s);
  const next = await open("#dashboard", { shell: true });
  await ready(next.page);
  await until(async () => (await config()).app.seenVersion === "0.3.2", "0.3.2 marked seen");
  assert.equal(await next.page.locator(".modal").count(), 0);
});
