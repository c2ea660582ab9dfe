// Narrow windows, measured in chromium against the real program: the top
// bar and the stream-deck page at 800, 960 and 1280 px in English, German
// and Polish. No element of the top bar overlaps another or leaves the
// window, and with the quick addresses shown every stream-deck label is at
// least as wide as its longest word. Screenshots go to <build>/web-shots.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openApp, patchConfig, ready, screenshot, startStack, stopStack } from "./test_support.mjs";

const WIDTHS = [800, 960, 1280];
const LANGUAGES = ["en", "de", "pl"];

let s;

before(async () => {
  s = await startStack("zd-layout-", { config: { api: { token: "layout-token-0123456789abcdef" } } });
  // Two targets for the longest chip text; a preset of the user's own.
  const route = (id) => ({ id, name: id, platform: "custom", enabled: true, server: "rtmp://127.0.0.1:9/x" });
  await patchConfig(s, { routes: [route("main"), route("backup")], delay: { presets: [25, 45, 120, 240], names: { 45: "Warm-up" } } });
});

after(() => stopStack(s));

// overlaps gives the pairs of boxes that share more than half a pixel, and
// the boxes that reach out of [0, width].
function overlaps(boxes, width) {
  const bad = [];
  for (const b of boxes) if (b.left < -0.5 || b.right > width + 0.5) bad.push(`${b.name} outside the window`);
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (x > 0.5 && y > 0.5) bad.push(`${a.name} overlaps ${b.name} by ${x.toFixed(1)} px`);
    }
  return bad;
}

// Boxes of the visible elements matching selector.
const boxesOf = (page, selector) =>
  page.$$eval(selector, (els) =>
    els
      .filter((e) => e.getClientRects().length > 0)
      .map((e) => {
        const r = e.getBoundingClientRect();
        return { name: e.id || e.textContent.trim(), left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      }),
  );

// Each label's width and the width of its longest word in its own font.
const labelWidths = (page) =>
  page.$$eval(".deck-label", (els) =>
    els.map((el) => {
      let word = 0;
      for (const w of el.textContent.split(/\s+/).filter(Boolean)) {
        const probe = document.createElement("span");
        probe.style.whiteSpace = "nowrap";
        probe.textContent = w;
        el.append(probe);
        word = Math.max(word, probe.getBoundingClientRect().width);
        probe.remove();
      }
      return { text: el.textContent, width: el.getBoundingClientRect().width, word };
    }),
  );

for (const language of LANGUAGES) {
  test(`${language}: the top bar and the stream deck at ${WIDTHS.join(", ")} px`, async () => {
    // Setup not done: the setup tab shows too, the longest navigation.
    await patchConfig(s, { app: { language, setupDone: false } });
    const { page, context } = await openApp(s, { viewport: { width: WIDTHS[0], height: 800 }, hash: "#dashboard" });
    await ready(page);
    await page.waitForFunction(() => document.getElementById("chip-targets-text").textContent !== "–");
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      assert.equal((await boxesOf(page, "#nav .tab")).length, 6, "every page's tab shows");
      const bar = await boxesOf(page, "#topbar .brand, #nav .tab, #topbar .chip");
      assert.deepEqual(overlaps(bar, width), [], `${language} ${width} px`);
      await screenshot(page, `layout-topbar-${language}-${width}`);
    }

    await page.evaluate(() => (location.hash = "#streamdeck"));
    await page.waitForSelector(".deck-row .secret");
    for (const eye of await page.locator(".deck-row .secret .icon-btn:first-of-type").all()) await eye.click();
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      const labels = await labelWidths(page);
      assert.ok(labels.length >= 10, JSON.stringify(labels));
      for (const l of labels) assert.ok(l.width + 0.5 >= l.word, `${language} ${width} px: "${l.text}" is ${l.width} px wide, its longest word ${l.word} px`);
      for (const row of await page.locator(".deck-row").all()) {
        const parts = await row.evaluate((r) =>
          [...r.children].map((e) => {
            const b = e.getBoundingClientRect();
            return { name: e.className, left: b.left, right: b.right, top: b.top, bottom: b.bottom };
          }),
        );
        assert.deepEqual(overlaps(parts, width), [], `${language} ${width} px: a stream-deck row`);
      }
      await screenshot(page, `layout-streamdeck-${language}-${width}`);
    }
    await context.close();
  });
}
