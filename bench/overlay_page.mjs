// Prints what the overlay page for OBS costs the browser it shares with a
// game, at 1920×1080 against the real program, from chromium's Performance
// metrics: layouts and script milliseconds per idle minute (heartbeat
// states only), and layouts and badge text writes during one switch to
// DELAYED (popup, badge entrance and count-up). --smoke idles 5 s instead
// of a minute.
//
//   ZD_BINARY=build/backend/zentudelay ZD_CHROMIUM=$(which chromium) node bench/overlay_page.mjs
import { call, patchConfig, startStack, stopStack, until } from "../backend/web/test_support.mjs";

const smoke = process.argv.includes("--smoke");
const idleMs = smoke ? 5_000 : 60_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const stack = await startStack("zd-overlay-bench-");
try {
  await patchConfig(stack, { overlay: { hideWhileLive: false } });
  const page = await stack.browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await page.goto(`${stack.base}/overlay`);
  await until(() => page.evaluate(() => document.documentElement.dataset.shown === "live"), "the overlay");
  await sleep(1500); // the entrance ends
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));

  let a = await metrics();
  await sleep(idleMs);
  let b = await metrics();
  const perMinute = 60_000 / idleMs;
  console.log(`idle: ${((b.LayoutCount - a.LayoutCount) * perMinute).toFixed(1)} layouts/min, ${((b.ScriptDuration - a.ScriptDuration) * 1000 * perMinute).toFixed(2)} script ms/min, ${((b.RecalcStyleCount - a.RecalcStyleCount) * perMinute).toFixed(1)} style recalcs/min`);

  await page.evaluate(() => {
    window.__writes = 0;
    new MutationObserver((list) => (window.__writes += list.length)).observe(document.querySelector(".ov-text"), { childList: true, characterData: true, subtree: true });
  });
  a = await metrics();
  await call(stack, "POST", "/api/v1/delay", { action: "enable", seconds: 25 });
  await until(() => page.evaluate(() => document.documentElement.dataset.shown === "delayed"), "the switch");
  await sleep(1500); // exit, entrance and count-up
  b = await metrics();
  const writes = await page.evaluate(() => window.__writes);
  const text = await page.locator(".ov-text").textContent();
  console.log(`one switch: ${b.LayoutCount - a.LayoutCount} layouts, ${writes} badge text writes, ${((b.ScriptDuration - a.ScriptDuration) * 1000).toFixed(2)} script ms, badge "${text}"`);
} finally {
  await stopStack(stack);
}
