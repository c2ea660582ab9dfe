// The web UI's frame in a real browser against the real program: routing,
// the setup redirect, the base address in the shell's window and in a
// browser, the shell's events and commands, the language switch, the top
// bar at three widths and the reload keys.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  freePort,
  loopbackOnly,
  openApp,
  patchConfig,
  ready,
  screenshot,
  startStack,
  stopBackend,
  stopStack,
  text,
  toastWith,
  until,
} from "./test_support.mjs";

let s;

before(async () => {
  s = await startStack("zd-frame-");
});

after(() => stopStack(s));

const page = (o) => openApp(s, o).then((r) => r.page);
const bodyPage = (p) => p.evaluate(() => document.body.dataset.page);

// noteBackendBanner has the page note the texts of the engine banner's
// buttons as it comes: the next state may clear it before a busy test
// looks. backendBanner waits until it came and gives them.
const noteBackendBanner = (p) =>
  p.evaluate(() => {
    window.__backendBanner = null;
    new MutationObserver(() => {
      const b = document.querySelector('.banner[data-id="backend"]');
      if (b && !window.__backendBanner) window.__backendBanner = [...b.querySelectorAll("button")].map((x) => x.textContent);
    }).observe(document.getElementById("banners"), { childList: true, subtree: true });
  });
const backendBanner = async (p) => (await p.waitForFunction(() => window.__backendBanner)).jsonValue();

test("a fresh install lands in setup, a named or unknown page stays, the dock is the dashboard", async () => {
  const fresh = await page();
  await ready(fresh);
  assert.equal(await bodyPage(fresh), "setup");
  assert.equal(await fresh.evaluate(() => location.hash), "#setup");

  const named = await page({ hash: "#dashboard" });
  await ready(named);
  assert.equal(await bodyPage(named), "dashboard");
  assert.equal(await named.evaluate(() => location.hash), "#dashboard");
  // The setup tab shows until setup is done.
  assert.equal(await named.locator('#nav [data-page="setup"]').isVisible(), true);

  await patchConfig(s, { app: { setupDone: true } });
  for (const [hash, path, want] of [
    ["", "/app/", "dashboard"],
    ["#unknown", "/app/", "dashboard"],
    ["#settings", "/app/?view=dock", "dashboard"],
    ["#help/x/y", "/app/", "help"],
  ]) {
    const p = await page({ hash, path });
    await ready(p);
    assert.equal(await bodyPage(p), want, `${path}${hash}`);
    if (path.includes("dock")) {
      assert.equal(await p.evaluate(() => document.body.classList.contains("dock")), true);
      assert.equal(await p.locator("#nav").isVisible(), false);
    }
    await p.context().close();
  }
  await named.waitForFunction(() => document.querySelector('#nav [data-page="setup"]').hidden);

  // A sub-route of the current page is handed to it; the page stays mounted.
  await named.evaluate(() => (location.hash = "#settings"));
  await named.waitForFunction(() => document.body.dataset.page === "settings");
  await named.evaluate(() => (document.querySelector("#content > section").dataset.mark = "first mount"));
  await named.evaluate(() => (location.hash = "#settings/network"));
  await named.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal(await named.evaluate(() => document.querySelector("#content > section")?.dataset.mark), "first mount");
  assert.equal(await named.evaluate(() => document.querySelector("#nav .active")?.dataset.page), "settings");
  await fresh.context().close();
  await named.context().close();
});

test("a failing or empty backend_status gives port 3333; the connecting screen stays", async () => {
  const closed = await freePort();
  const cases = [
    { name: "failing", answer: () => { throw "backend not started"; }, want: 3333 },
    { name: "port 0", answer: () => ({ running: false, httpPort: 0 }), want: 3333 },
    { name: "no port", answer: () => ({ running: false }), want: 3333 },
    { name: "a port", answer: () => ({ running: true, httpPort: closed }), want: closed },
  ];
  for (const c of cases) {
    const { page: p, context } = await openApp(s, {
      shell: true,
      commands: { backend_status: c.answer },
      // Nothing may reach a real program on these ports: the sockets are
      // answered here.
      setup: (ctx, sockets) => ctx.routeWebSocket(/^ws:\/\/127\.0\.0\.1:\d+\//, (ws) => (sockets.push(ws.url()), ws.close())),
    });
    await until(() => context.sockets.length, `${c.name}: a live socket`);
    assert.equal(context.sockets[0], `ws://127.0.0.1:${c.want}/api/v1/live`, c.name);
    assert.equal(await p.locator("#content .connecting").isVisible(), true, c.name);
    if (c.name === "failing") await screenshot(p, "connecting");
    await context.close();
  }
});

test("the shell's window: base address, tray texts, reload keys, language, backend loss and restart", async () => {
  await patchConfig(s, { app: { setupDone: true, language: "" } });
  const app = await openApp(s, { shell: true, hash: "#dashboard" });
  const { page: p, desktop } = app;
  await ready(p);
  await until(() => desktop.calls("set_tray_status").length > 0, "the tray tooltip");

  // Every request goes to loopback; the API to 127.0.0.1 on the port the
  // shell named.
  const api = app.requests.filter((u) => u.includes("/api/"));
  assert.ok(api.length > 0 && api.every((u) => u.startsWith(`http://127.0.0.1:${s.httpPort}/api/`)), api.join(" "));
  assert.deepEqual(desktop.calls("set_tray_menu"), [{ toggle: "Toggle delay", live: "Go live now", show: "Open", quit: "Quit" }]);
  // The three fonts are used by the top bar and load from the app's assets.
  const fonts = await p.evaluate(async () => {
    await document.fonts.ready;
    return [...new Set([...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replaceAll('"', "")))].sort();
  });
  assert.deepEqual(fonts, ["Chakra Petch", "JetBrains Mono", "Manrope"]);

  // The tooltip is sent only when it changes: states keep coming.
  await p.waitForTimeout(2500);
  assert.deepEqual(desktop.calls("set_tray_status"), [{ tooltip: "ZentuDelay" }]);

  // F5 and Ctrl+R do not reload the window. Headless chromium leaves those
  // keys to the page anyway, so the page must cancel them itself: a
  // listener after the app's sees them cancelled.
  let loads = 0;
  p.on("load", () => loads++);
  await p.evaluate(() => {
    window.marker = "still here";
    window.cancelled = [];
    window.addEventListener("keydown", (e) => window.cancelled.push(`${e.key}:${e.defaultPrevented}`));
  });
  for (const key of ["F5", "Control+r", "Control+Shift+R", "Meta+r", "r"]) await p.keyboard.press(key);
  await p.waitForTimeout(500);
  assert.equal(loads, 0);
  assert.equal(await p.evaluate(() => window.marker), "still here");
  const keys = await p.evaluate(() => window.cancelled.filter((k) => !/^(Control|Shift|Meta)/.test(k)));
  assert.deepEqual(keys, ["F5:true", "r:true", "R:true", "r:true", "r:false"]);

  // The language follows the settings at once, without a reload.
  for (const [lang, nav, chip, menu] of [
    ["pl", "Panel", "1 cel · 0 na żywo", "Przełącz opóźnienie"],
    ["de", "Einstellungen", "1 Ziel · 0 live", "Verzögerung umschalten"],
  ]) {
    await patchConfig(s, { app: { language: lang } });
    await p.waitForFunction((want) => [...document.querySelectorAll("#nav .tab")].some((a) => a.textContent === want), nav);
    await p.waitForFunction((want) => document.getElementById("chip-targets-text").textContent === want, chip);
    assert.equal(await p.evaluate(() => document.documentElement.lang), lang);
    assert.equal(desktop.calls("set_tray_menu").at(-1).toggle, menu);
    await screenshot(p, `topbar-${lang}`);
  }
  assert.equal(await p.evaluate(() => window.marker), "still here");
  await patchConfig(s, { app: { language: "en" } });
  await p.waitForFunction(() => document.documentElement.lang === "en");

  // The shell reports an end while the program still runs: the next state
  // clears the danger banner.
  await noteBackendBanner(p);
  await desktop.emit("backend-exited", null);
  assert.equal((await backendBanner(p)).length, 1);
  await p.waitForSelector('.banner[data-id="backend"]', { state: "detached" });

  // The backend ends: the last state stays under the "link" banner.
  const chipBefore = await text(p, "#chip-targets-text");
  await stopBackend(s);
  await p.waitForSelector('.banner[data-id="link"]');
  assert.equal(await text(p, "#chip-targets-text"), chipBefore);
  assert.equal(await text(p, '.banner[data-id="link"] .banner-title'), "Reconnecting");
  await screenshot(p, "banner-link");

  // The shell reports the end: the danger banner with its restart button.
  await desktop.emit("backend-exited", 1);
  await p.waitForSelector('.banner[data-id="backend"]');
  assert.equal(await p.locator('.banner[data-id="link"]').count(), 0);
  assert.equal(await text(p, "#uptime"), "––:––:––");
  assert.equal(await text(p, "#chip-targets-text"), "–");
  assert.equal(await text(p, "#buf-val"), "–");
  await screenshot(p, "banner-backend");
  await p.locator('.banner[data-id="backend"] button').click();
  await p.waitForSelector('.banner[data-id="backend"]', { state: "detached" });
  assert.equal(desktop.calls("restart_backend").length, 1);
  assert.ok((await toastWith(p, "Engine restarted")).startsWith("Engine restarted"));
  // Back on the same port: the live socket returns and the banners go.
  await p.waitForSelector("#banners .banner", { state: "detached" });
  assert.equal(await text(p, "#uptime"), "00:00:00");
  loopbackOnly(app.requests);
  assert.deepEqual(app.errors, []);
  await app.context.close();
});

test("a page served at localhost uses its own origin; the top bar at three widths", async () => {
  const app = await openApp(s, { origin: `http://localhost:${s.httpPort}`, hash: "#help" });
  await ready(app.page);
  const api = app.requests.filter((u) => u.includes("/api/"));
  assert.ok(api.length > 0 && api.every((u) => u.startsWith(`http://localhost:${s.httpPort}/api/`)), api.join(" "));
  // Outside the shell the engine banner has no restart button: only the
  // shell can restart the program.
  await noteBackendBanner(app.page);
  await app.page.evaluate(async () => {
    const m = await import("./js/store.js");
    m.store.backendDown = true;
    m.emit("connection");
  });
  assert.deepEqual(await backendBanner(app.page), []);
  await app.context.close();

  // With the setup tab shown, and in German, the longest navigation.
  await patchConfig(s, { app: { setupDone: false } });
  for (const [width, bar, chips, language] of [
    [1280, true, true, "en"],
    [1100, false, true, "en"],
    [560, false, false, "en"],
    [1100, false, true, "de"],
  ]) {
    await patchConfig(s, { app: { language } });
    const { page: p, context } = await openApp(s, { viewport: { width, height: 720 }, hash: "#dashboard" });
    await ready(p);
    assert.equal(await p.locator("#chip-buffer .bar").isVisible(), bar, `${width}: buffer bar`);
    assert.equal(await p.locator("#chip-targets").isVisible(), chips, `${width}: targets chip`);
    assert.equal(await p.locator("#uptime").isVisible(), true);
    if (width >= 1100) {
      const height = await p.evaluate(() => document.getElementById("topbar").getBoundingClientRect().height);
      assert.ok(height <= 64, `${width}: the top bar wrapped (${height} px)`);
    }
    if (language === "en") await screenshot(p, `topbar-${width}`);
    await context.close();
  }
  await patchConfig(s, { app: { setupDone: true, language: "" } });
});
