// The frame with a real stream: ffmpeg publishes to the program, which
// forwards to nginx, all on loopback. The top bar, the uptime clock, the
// cut, recovery and port banners, and the window's close cases.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fmtDuration } from "./app/js/ui.js";
import {
  call,
  holdPort,
  openApp,
  patchConfig,
  pauseClock,
  ready,
  screenshot,
  startNginx,
  startPublisher,
  startStack,
  state,
  stopStack,
  text,
  toastWith,
  toastsLeft,
  until,
} from "./test_support.mjs";

let s, ng, enc;
let shell; // the shell's window, open through the stream

// The delay in the recovery test: the recovery lasts as long as the delay,
// which leaves a machine running three tests per core (where each of the
// page's steps may take seconds) room to show its banner and start ffmpeg
// again.
const DELAY = 60;
const ingest = () => `rtmp://127.0.0.1:${s.rtmpPort}/main/k1`;

before(async () => {
  ng = await startNginx();
  s = await startStack("zd-stream-");
  // One route, to the local nginx only.
  await patchConfig(s, {
    routes: [{ id: "main", name: "Main", platform: "custom", enabled: true, server: ng.server("dest"), followDelay: true }],
    app: { setupDone: true },
    automation: { recover: { mode: "hint" } },
  });
  shell = await openApp(s, { shell: true, hash: "#dashboard" });
  await ready(shell.page);
});

after(async () => {
  await enc?.stop();
  await stopStack(s);
  await ng?.stop();
});

const banner = (page, id) => page.locator(`.banner[data-id="${id}"]`);

test("one live target; the uptime ticks between states", async () => {
  const { page } = await openApp(s, { hash: "#dashboard", clock: true });
  await ready(page);
  enc = startPublisher(ingest());
  await page.waitForFunction(() => document.getElementById("chip-targets-text").textContent === "1 target · 1 live");
  await until(() => ng.count("publish", "k1") >= 1, "nginx to see the publish");
  await screenshot(page, "stream-live");

  // The page's clock stands still; states keep coming over the socket.
  await pauseClock(page);
  // seen gives the last state's sessionMs and the uptime shown.
  const seen = () =>
    page.evaluate(async () => {
      const { store } = await import("./js/store.js");
      return [store.state.sessionMs, document.getElementById("uptime").textContent];
    });
  const seconds = (shown) => shown.split(":").reduce((sum, part) => sum * 60 + Number(part), 0);
  let ticked = false;
  for (let i = 0; i < 5 && !ticked; i++) {
    const [before, shownBefore] = await seen();
    await page.clock.runFor(5000);
    const [after, shown] = await seen();
    // Without a state in between, the chip ran on by itself from the
    // state's time, by the 5 s the clock moved, give or take the second it
    // shows.
    if (after === before) {
      assert.ok(seconds(shownBefore) >= Math.floor(before / 1000), `uptime ${shownBefore} before the state's ${before} ms`);
      assert.ok([4, 5, 6].includes(seconds(shown) - seconds(shownBefore)), `uptime ${shownBefore}, then ${shown} 5 s later`);
      ticked = true;
    }
  }
  assert.ok(ticked, "a state arrived during every try");
  await page.context().close();
});

test("the cut banner; two quick Resume clicks send one request", async () => {
  const app = await openApp(s, { hash: "#dashboard" });
  const { page } = app;
  await ready(page);
  const [published, ended] = [ng.count("publish", "k1"), ng.count("publish_done", "k1")];
  await call(s, "POST", "/api/v1/stream/cut");
  await banner(page, "cut").waitFor();
  await until(() => ng.count("publish_done", "k1") > ended, "nginx to see the publish end");
  assert.equal(await text(page, '.banner[data-id="cut"] .banner-title'), "Emergency cut active");
  await screenshot(page, "banner-cut");

  // The answer waits until both clicks are in, so that they fall into one
  // request.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/api/v1/stream/resume", async (route) => {
    await held;
    await route.continue();
  });
  const resume = banner(page, "cut").locator("button");
  await resume.click();
  await resume.click();
  release();
  await banner(page, "cut").waitFor({ state: "detached" });
  assert.equal(app.requests.filter((u) => u.endsWith("/api/v1/stream/resume")).length, 1);
  await until(() => ng.count("publish", "k1") > published, "nginx to see the stream again");
  await page.context().close();
});

test("the recovery banner counts down with the same button; a returning encoder ends it with one toast", async () => {
  const app = await openApp(s, { hash: "#dashboard" });
  const { page } = app;
  await ready(page);
  await call(s, "POST", "/api/v1/delay", { action: "enable", seconds: DELAY });
  await until(async () => (await state(s)).delay.phase === "delayed", "the delay to apply", (DELAY + 60) * 1000);
  await enc.stop("SIGKILL");
  await banner(page, "recover").waitFor();
  // The banner is kept by key: each state rewrites its text in place, so
  // its element and its button stay while the time left runs down.
  const seen = () =>
    page.evaluate(async () => {
      const { store } = await import("./js/store.js");
      const el = document.querySelector('.banner[data-id="recover"]');
      return { left: store.state.recovery?.remainingMs, stage: store.state.recovery?.stage, body: el.querySelector(".banner-body").textContent };
    });
  await page.locator('.banner[data-id="recover"]').evaluate((b) => (b.querySelector("button").dataset.mark = "kept"));
  const first = await seen();
  const later = await until(async () => {
    const now = await seen();
    return now.left < first.left - 1500 && now;
  }, "the time left to run down");
  assert.equal(await page.locator('.banner[data-id="recover"] button').evaluate((b) => b.dataset.mark), "kept");
  for (const v of [first, later]) {
    // Watching says what happens; waiting and ready count down.
    if (v.stage === "watching") assert.equal(v.body, "Checking whether OBS crashed or was stopped.");
    else assert.ok(v.body.includes(fmtDuration(v.left)), v.body);
  }
  await screenshot(page, "banner-recover");

  enc = startPublisher(ingest());
  await banner(page, "recover").waitFor({ state: "detached" });
  await toastWith(page, "Stream recovered");
  await page.waitForTimeout(2000);
  assert.deepEqual((await toastsLeft(page)).filter((t) => t.includes("Stream recovered")), [], "a second toast");
  await page.context().close();
});

test("closing the shell's window: to the tray, asking, or quitting at once", async () => {
  const { page, desktop } = shell;
  await until(async () => (await state(s)).streaming, "the stream");
  const quits = () => desktop.calls("quit_app").length;
  const dialog = page.locator("#modal-root .modal");
  // applied waits until the page holds the app settings patched in.
  const applied = (app) =>
    until(
      () =>
        page.evaluate(async (want) => {
          const { store } = await import("./js/store.js");
          return Object.entries(want).every(([k, v]) => store.config?.app?.[k] === v);
        }, app),
      "the page to hold the settings",
    );

  await desktop.emit("close-requested");
  await until(() => desktop.calls("hide_window").length === 1, "hide_window");
  assert.equal(await dialog.count(), 0);

  await patchConfig(s, { app: { closeToTray: false } });
  await applied({ closeToTray: false });
  await desktop.emit("close-requested");
  await dialog.waitFor();
  assert.equal(await dialog.locator("h2").textContent(), "You are still live");
  await screenshot(page, "quit-dialog");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(quits(), 0);
  await desktop.emit("quit-requested");
  await dialog.getByRole("button", { name: "Quit anyway" }).click();
  await until(() => quits() === 1, "quit_app after the confirmation");

  await patchConfig(s, { app: { confirmQuitLive: false } });
  await applied({ confirmQuitLive: false });
  await desktop.emit("close-requested");
  await until(() => quits() === 2, "quit_app at once");
  assert.equal(await dialog.count(), 0);

  await patchConfig(s, { app: { confirmQuitLive: true }, delay: { drainOnStop: false } });
  await enc.stop("SIGKILL");
  await until(async () => !(await state(s)).streaming, "the stream to end");
  const streaming = () => page.evaluate(async () => (await import("./js/store.js")).store.state.streaming);
  await until(async () => !(await streaming()), "the page to see the end");
  await desktop.emit("close-requested");
  await until(() => quits() === 3, "quit_app when not streaming");
  assert.equal(await dialog.count(), 0);

  // The tooltip followed the stream, sent only when it changed.
  const tips = desktop.calls("set_tray_status").map((c) => c.tooltip);
  // (The returning encoder took its outage off the delay.)
  const delayed = tips.map((tip) => /^ZentuDelay · (\d+) s delay$/.exec(tip)?.[1]).filter(Boolean).map(Number);
  assert.ok(tips.includes("ZentuDelay · live") && delayed.length > 0 && delayed.every((d) => d >= 1 && d <= DELAY), tips.join(" | "));
  assert.ok(tips.every((tip, i) => i === 0 || tip !== tips[i - 1]), tips.join(" | "));
});

test("the RTMP port taken: who holds it, shown as text; Retry once it is free", async () => {
  let holder = await holdPort(0, "<b>x");
  const port = holder.port;
  const other = await startStack("zd-port-", { rtmpPort: port });
  try {
    const app = await openApp(other, { hash: "#dashboard" });
    const { page } = app;
    await ready(page);
    const body = '.banner[data-id="port"] .banner-body';
    await banner(page, "port").waitFor();
    assert.equal(await text(page, '.banner[data-id="port"] .banner-title'), `OBS port ${port} is taken`);
    assert.equal(await text(page, body), `<b>x (PID ${holder.pid}) is using the port. Close it or pick another OBS port in Settings, then try again.`);
    assert.equal(await page.locator("#banners b").count(), 1, "only the banner's own title is bold");
    await screenshot(page, "banner-port");

    await holder.close();
    holder = await holdPort(port);
    const retry = banner(page, "port").getByRole("button", { name: "Try again" });
    await retry.click();
    await page.waitForFunction((want) => document.querySelector('.banner[data-id="port"] .banner-body')?.textContent.startsWith(want), `node (PID ${process.pid})`);

    await holder.close();
    holder = null;
    await banner(page, "port").getByRole("button", { name: "Try again" }).click();
    await banner(page, "port").waitFor({ state: "detached" });
    assert.deepEqual(app.dialogs, []);
    assert.deepEqual(app.errors, []);
  } finally {
    await holder?.close();
    await stopStack(other);
  }
});
