// The live socket in a real browser: headless chromium, driven by
// playwright-core, against the zentudelay program on loopback ports. The
// control UI's own page receives state messages; a page of another origin
// is refused. CTest passes the program (ZD_BINARY) and the browser
// (ZD_CHROMIUM).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startStack, stopStack } from "./test_support.mjs";

let stack, base, other, browser;

before(async () => {
  stack = await startStack("zd-live-");
  ({ base, other, browser } = stack);
});

after(() => stopStack(stack));

// listen runs in the page: it opens the live socket and gives the types of
// the messages seen within 2.5 s, or "refused" when the socket failed
// before opening.
function listen(api) {
  return new Promise((resolve) => {
    const seen = [];
    let opened = false;
    const ws = new WebSocket(`${api.replace("http", "ws")}/api/v1/live`);
    ws.onopen = () => (opened = true);
    ws.onmessage = (e) => seen.push(JSON.parse(e.data).type);
    ws.onerror = () => resolve(opened ? seen : "refused");
    setTimeout(() => {
      ws.close();
      resolve(seen);
    }, 2500);
  });
}

test("the control UI's page gets states; another origin is refused", async () => {
  const cases = [
    { name: "the control UI", url: `${base}/app/`, refused: false },
    { name: "another origin", url: `http://127.0.0.1:${other.address().port}/`, refused: true },
  ];
  for (const c of cases) {
    const page = await browser.newPage();
    const statuses = [];
    page.on("websocket", (ws) => ws.on("socketerror", (text) => statuses.push(text)));
    await page.goto(c.url);
    const seen = await page.evaluate(listen, base);
    if (c.refused) {
      assert.equal(seen, "refused", c.name);
      assert.ok(statuses.some((s) => /403/.test(s)), `${c.name}: ${statuses.join("; ")}`);
    } else {
      assert.ok(Array.isArray(seen), `${c.name}: ${seen}`);
      // One at once and at least one heartbeat.
      assert.ok(seen.filter((t) => t === "state").length >= 2, `${c.name}: ${seen.join(",")}`);
    }
    await page.close();
  }
});
