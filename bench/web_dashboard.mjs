// Prints what the dashboard costs while a stream runs with the delay on:
// the DOM mutation records per state message (the page is meant to write
// only what changed) and the main thread's script time per second, over
// 60 s (5 s with --smoke). Real program, ffmpeg into it, nginx as the
// destination, chromium through playwright-core; all on loopback.
import assert from "node:assert/strict";
import {
  call,
  openApp,
  patchConfig,
  ready,
  startNginx,
  startPublisher,
  startStack,
  state,
  stopStack,
  until,
} from "../backend/web/test_support.mjs";

const smoke = process.argv.includes("--smoke");
const seconds = smoke ? 5 : 60;

const ng = await startNginx();
const s = await startStack("zd-bench-dash-");
let enc;
try {
  await patchConfig(s, {
    routes: [{ id: "main", name: "Main", platform: "custom", enabled: true, server: ng.server("dest"), followDelay: true }],
    app: { setupDone: true, language: "en" },
  });
  enc = startPublisher(`rtmp://127.0.0.1:${s.rtmpPort}/main/k1`);
  await until(async () => (await state(s)).streaming, "the stream");
  await call(s, "POST", "/api/v1/delay", { action: "enable", seconds: 5 });
  // Measured once the delay stands; while it builds up the marks move.
  await until(async () => (await state(s)).delay.phase === "delayed", "the delay to stand", 30_000);

  const { page, errors } = await openApp(s, { hash: "#dashboard" });
  await ready(page);
  await page.waitForSelector(".page-dashboard .tl .tk");
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const scriptSeconds = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ScriptDuration")?.value ?? 0;

  await page.evaluate(async () => {
    const { subscribe } = await import("./js/store.js");
    window.__bench = { states: 0, records: 0 };
    subscribe((r) => r === "state" && window.__bench.states++);
    new MutationObserver((list) => (window.__bench.records += list.length)).observe(document.getElementById("content"), {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
  const scriptBefore = await scriptSeconds();
  const started = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const elapsed = (Date.now() - started) / 1000;
  const scriptMs = ((await scriptSeconds()) - scriptBefore) * 1000;
  const { states, records } = await page.evaluate(() => window.__bench);
  assert.ok(states > 0, "no state arrived");
  assert.deepEqual(errors, []);
  const phase = (await state(s)).delay.phase;
  console.log(`dashboard, stream running, delay on (${phase}), ${elapsed.toFixed(1)} s:`);
  console.log(`  state messages:              ${states}`);
  console.log(`  DOM mutation records:        ${records} (${(records / states).toFixed(2)} per state)`);
  console.log(`  main-thread script:          ${(scriptMs / elapsed).toFixed(2)} ms per second`);
} finally {
  await enc?.stop();
  await stopStack(s);
  await ng.stop();
}
