// The web UI in a real browser: headless chromium, driven by playwright-core,
// against the zentudelay program on loopback ports. CTest passes the
// program (ZD_BINARY) and the browser (ZD_CHROMIUM).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { scaled, startStack, stopStack } from "./test_support.mjs";

let stack, base, other, browser;

before(async () => {
  stack = await startStack("zd-browser-");
  ({ base, other, browser } = stack);
});

after(() => stopStack(stack));

// watch records what the page's console says and the status of every
// HTTP answer and WebSocket handshake, including answers that the
// browser's origin rules hide from the page's own script.
async function watch(page) {
  const requests = new Map(); // request id -> "METHOD /path"
  const codes = new Map(); // request id -> status; may arrive before the request's own event
  const seen = {
    console: [],
    sockets: new Map(),
    status(name) {
      for (const [id, req] of requests) if (req === name && codes.has(id)) return codes.get(id);
      return undefined;
    },
  };
  page.on("console", (m) => seen.console.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => seen.console.push(`pageerror: ${e.message}`));
  page.on("websocket", (ws) => {
    ws.on("socketerror", (text) => {
      const code = /response code: (\d+)/.exec(text);
      seen.sockets.set(new URL(ws.url()).pathname, code ? Number(code[1]) : text);
    });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  cdp.on("Network.requestWillBeSent", (e) => requests.set(e.requestId, `${e.request.method} ${new URL(e.request.url).pathname}`));
  // The raw answer's status, also for answers the page may not read.
  cdp.on("Network.responseReceivedExtraInfo", (e) => codes.set(e.requestId, e.statusCode));
  cdp.on("Network.responseReceived", (e) => codes.set(e.requestId, e.response.status));
  return seen;
}

// probe is the script both pages run: a state change and the live socket.
// It says whether the socket opened.
async function probe(api) {
  try {
    await fetch(`${api}/api/v1/delay`, { method: "POST", body: "{}", headers: { "Content-Type": "text/plain" } });
  } catch {
    // Refused answers reach the page as a network error; the test reads the status.
  }
  return new Promise((resolve) => {
    const ws = new WebSocket(`${api.replace("http", "ws")}/api/v1/live`);
    ws.onopen = () => {
      ws.close();
      resolve(true);
    };
    ws.onerror = () => resolve(false);
  });
}

async function until(check) {
  for (const end = performance.now() + scaled(30_000); performance.now() < end && !check(); ) await new Promise((r) => setTimeout(r, 20));
}

test("the control UI and the overlay load with the right types", async () => {
  for (const path of ["/app/", "/overlay", "/overlay/", "/dock"]) {
    const page = await browser.newPage();
    const seen = await watch(page);
    const res = await page.goto(base + path);
    assert.equal(res.status(), 200, path);
    // The control UI marks the page it shows; the overlay marks itself loaded.
    const loaded = path.startsWith("/overlay") ? "html[data-ready=true]" : "body[data-page]";
    await page.waitForSelector(loaded, { state: "attached" });
    const mime = seen.console.filter((line) => /MIME type/i.test(line));
    assert.deepEqual(mime, [], `${path}: ${seen.console.join("\n")}`);
    assert.deepEqual(seen.console.filter((line) => line.startsWith("pageerror")), [], path);
    await page.close();
  }
});

test("the guard refuses changes from another origin and lets the UI's own through", async () => {
  const cases = [
    { name: "another origin", url: `http://127.0.0.1:${other.address().port}/`, refused: true },
    { name: "the control UI", url: `${base}/app/`, refused: false },
  ];
  for (const c of cases) {
    const page = await browser.newPage();
    const seen = await watch(page);
    await page.goto(c.url);
    const opened = await page.evaluate(probe, base);
    await until(() => seen.status("POST /api/v1/delay") !== undefined && (opened || seen.sockets.has("/api/v1/live")));
    const post = seen.status("POST /api/v1/delay");
    const live = opened ? 101 : seen.sockets.get("/api/v1/live");
    assert.ok(post !== undefined, `${c.name}: the POST was not sent`);
    if (c.refused) {
      assert.equal(post, 403, c.name);
      assert.equal(live, 403, c.name);
    } else {
      assert.notEqual(post, 403, c.name);
      assert.notEqual(live, 403, c.name);
    }
    await page.close();
  }
});
