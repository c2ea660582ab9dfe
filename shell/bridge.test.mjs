// The bridge between the page and the shell, seen from the bridge test page
// (shell/testdata/app) in the shell's real window: the shell variant
// zentu_delay_bridgetest (ZD_SHELL_BRIDGETEST) driven through the fake
// backend, and the real backend (ZD_BACKEND) for the page's own requests.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { exited, freePort, sleep, sockets, startDisplay, waitFor } from "./testing/display.mjs";
import { startFakeBackend } from "./testing/fake_backend.mjs";

const shellBinary = process.env.ZD_SHELL_BRIDGETEST;
const backendBinary = process.env.ZD_BACKEND;

describe("page bridge", () => {
  let d, fb, shell, win, hello;
  before(async () => {
    assert.ok(shellBinary && backendBinary, "ZD_SHELL_BRIDGETEST and ZD_BACKEND name the programs");
    d = await startDisplay("zd-bridge-");
    fb = await startFakeBackend();
    d.writeConfig({ network: { httpPort: fb.port } });
    shell = d.startShell(shellBinary, [], { ZD_TEST_DRIVER: String(fb.port) });
    win = await d.waitForWindow(shell.pid);
    hello = await fb.loaded();
  });
  after(async () => {
    await fb?.close();
    await d?.stop();
  });

  const invoke = (cmd, args) => fb.act({ op: "invoke", cmd, args });

  test("the shell's page gets the bridge, in a secure context", () => {
    assert.deepEqual(hello.shape, {
      keys: ["core", "event", "shell"],
      core: { invoke: "function" },
      event: { listen: "function" },
      shell: { open: "function" },
      frozen: true,
    });
    assert.equal(hello.origin, "zentu://localhost");
    assert.equal(hello.secure, true);
    const page = fb.requests.filter((r) => r.path.startsWith("/page/"));
    assert.ok(page.length > 0);
    for (const r of page) assert.equal(r.headers.origin, "zentu://localhost", r.raw);
  });

  test("backend_status answers its members in order", async () => {
    const r = await invoke("backend_status");
    assert.equal(
      r.json,
      JSON.stringify({ running: false, httpPort: fb.port, lastExit: null, restarts: 0, dataDir: d.dataDir }),
    );
  });

  test("bad commands are rejected with a text", async () => {
    const cases = [
      [["nope"], "command nope not found"],
      [[42], "bridge: cmd is not a string"],
      [["backend_status", [1]], "invalid args for command `backend_status`: expected an object"],
      [["test_args", {}], "invalid args `text` for command `test_args`: missing required key text"],
      [["test_args", { text: 1, flag: true }], "invalid args `text` for command `test_args`: invalid type: number, expected a string"],
      [["test_args", { text: "a", flag: "yes" }], "invalid args `flag` for command `test_args`: invalid type: string, expected a boolean"],
    ];
    for (const [[cmd, args], error] of cases) assert.deepEqual(await invoke(cmd, args), { error, type: "string" }, error);
    assert.deepEqual((await invoke("test_args", { text: "a", flag: false })).ok, { text: "a", flag: false, maybe: null });
    // Straight to the shell, without the bridge script's secret.
    const raw = [
      [JSON.stringify({ kind: "invoke", cmd: "backend_status" }), "bridge: message refused"],
      [{ not: "text" }, "bridge: message is not a JSON object"],
    ];
    for (const [message, error] of raw)
      assert.deepEqual(JSON.parse((await fb.act({ op: "raw", message })).ok), { error });
  });

  test("task commands run on the pool and do not hold up the main thread", async () => {
    const order = await fb.act({
      op: "race",
      calls: [{ cmd: "test_task", args: { ms: 1500 } }, { cmd: "backend_status" }],
    });
    assert.deepEqual(order.map((o) => o.i), [1, 0]);
    assert.deepEqual(order[1].ok, { mainThread: false });
  });

  test("the content-security policy holds", async () => {
    const r = await fb.act({ op: "csp" });
    assert.equal(hello.inlineRan, false);
    assert.equal(r.inlineRan, false);
    assert.equal(r.evalRuns, false);
    assert.equal(r.loopback, 200);
    assert.match(String(r.localhost), /Error/);
    assert.ok(!fb.requests.some((q) => q.path === "/ping-localhost"));
  });

  test("a frame from 127.0.0.1 gets no bridge and cannot speak for the page", async () => {
    await fb.act({ op: "iframe" });
    const frame = await fb.until(() => fb.frames[0], "the frame's report");
    assert.equal(frame.desktop, "undefined");
    assert.ok(frame.forged === "no handler" || frame.forged.includes("bridge: message refused"), frame.forged);
  });

  test("allowed addresses open in the default handler", async () => {
    assert.deepEqual(await fb.act({ op: "open", url: "https://example.com/a?b=c" }), { ok: null, json: "null" });
    assert.deepEqual(await fb.act({ op: "open", url: "javascript:alert(1)" }), {
      error: "address not allowed",
      type: "string",
    });
    const clicks = (url) => fb.act({ op: "blankClicks", url }).then((r) => r.ok);
    for (const url of ["https://example.com/blank", "file:///etc/passwd"]) {
      await fb.act({ op: "blank", url });
      // A click that reached the window before the link was laid out is
      // lost; one more goes only after the page has seen none for a while
      // (a slow page may then see both: each click counts below).
      await waitFor(async () => {
        await d.click(win, 50, 50);
        for (let i = 0; i < 10; i++) {
          if ((await clicks(url)) > 0) return true;
          await sleep(500);
        }
        return false;
      }, "the link clicked");
    }
    // Each click on the allowed link opens it once; the other never opens.
    const blank = "https://example.com/blank";
    const expected = async () => ["https://example.com/a?b=c", ...Array(await clicks(blank)).fill(blank)];
    const n = (await expected()).length;
    await waitFor(() => d.opened().length >= n, "xdg-open");
    await sleep(300);
    assert.deepEqual(d.opened(), await expected());
  });

  test("F5 and ctrl+r do not reload the page", async () => {
    await d.key(win, "F5", "ctrl+r", "ctrl+shift+r");
    // The page has had the keys; a reload they started would come now.
    await waitFor(async () => {
      const keys = (await fb.act({ op: "keys" })).ok;
      return ["F5", "r", "R"].every((k) => keys.includes(k));
    }, "the keys at the page");
    await sleep(1000);
    assert.equal(fb.hellos.length, 1);
  });

  test("with the real backend the page's requests and live socket work", async () => {
    const [httpPort, rtmpPort] = [await freePort(), await freePort()];
    const backend = spawn(backendBinary, ["-data", d.dataDir, "-http-port", String(httpPort), "-rtmp-port", String(rtmpPort)], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    let stderr = "";
    backend.stderr.on("data", (b) => (stderr += b));
    try {
      // The backend writes its port into config.json; the shell reads it anew.
      const status = await waitFor(async () => {
        const r = await invoke("backend_status");
        return r.ok?.httpPort === httpPort && r.ok;
      }, "the backend's port in backend_status");
      // The port is in the settings before the backend listens on it.
      await waitFor(() => sockets(httpPort, "0A") > 0, "the backend's HTTP port");
      const base = `http://127.0.0.1:${status.httpPort}`;
      const post = await fb.act({
        op: "fetch",
        url: `${base}/api/v1/delay`,
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ action: "toggle" }),
      });
      assert.equal(post.ok?.status, 200, JSON.stringify(post) + stderr);
      const live = await fb.act({ op: "socket", url: `ws://127.0.0.1:${status.httpPort}/api/v1/live` });
      assert.equal(live.opened, true, stderr);
    } finally {
      backend.kill("SIGTERM");
      await exited(backend);
      d.writeConfig({ network: { httpPort: fb.port } });
    }
  });

  test("events wait for the page's first listener; a new document starts afresh", async () => {
    for (let i = 1; i <= 40; i++) await invoke("test_emit", { name: "tick", payload: i });
    await fb.act({ op: "listen", name: "tick" });
    // The newest 32 held, then one sent while the page listens.
    const held = Array.from({ length: 32 }, (_, i) => i + 9);
    assert.deepEqual((await fb.settled("tick", { now: [1, "two"] })).map((e) => e.payload), [...held, { now: [1, "two"] }]);

    // Held for this document, then the document goes: nothing reaches the next.
    await invoke("test_emit", { name: "stale", payload: 1 });
    await fb.act({ op: "reload" });
    await fb.loaded(2);
    await invoke("test_emit", { name: "tick", payload: "after" }); // the old listener went with its document
    await fb.act({ op: "listen", name: "stale" });
    await fb.act({ op: "listen", name: "tick" });
    const got = await fb.settled("tick", "last");
    assert.deepEqual(got.map((e) => [e.name, e.payload]), [["tick", "after"], ["tick", "last"]]);
  });

  test("the window stays on the page: addresses are checked parsed, not by their text", async () => {
    const base = `http://127.0.0.1:${fb.port}`;
    const loads = fb.hellos.length;
    const urls = [
      `http://127.0.0.1:1@localhost:${fb.port}/ping?userinfo`,
      `http://127.0.0.1:1@127.0.0.1:${fb.port}/ping?userinfo-loopback`,
      "http://127.0.0.1.evil.test/",
      `http://[::ffff:127.0.0.1]:${fb.port}/ping?mapped`,
      "javascript:void(0)",
      "file:///etc/passwd",
      // A page of 127.0.0.1 that is no download: the window does not show it.
      `${base}/ping?plain`,
      `${base}/frame.html`,
    ];
    for (const url of urls) {
      assert.deepEqual(await fb.act({ op: "navigate", url }), { ok: "zentu://localhost/" }, url);
      // Still the same document, answering.
      assert.equal((await invoke("backend_status")).ok?.httpPort, fb.port, url);
      assert.equal(fb.hellos.length, loads, url);
    }
    for (const query of ["userinfo", "userinfo-loopback", "mapped"])
      assert.ok(!fb.requests.some((r) => r.raw.startsWith(`GET /ping?${query} `)), query);
    await d.screenshot("shell-navigation-refused");
  });

  test("downloads go to the download folder, numbered, never overwriting; the page hears where", async () => {
    for (const name of ["download-finished", "download-failed"]) await fb.act({ op: "listen", name });
    const home = d.env.HOME;
    const loads = fb.hellos.length;
    const saved = () => fb.events.filter((e) => e.name.startsWith("download-")).map((e) => [e.name, e.payload]);
    // The backend's two kinds, as the help page links them.
    const base = `http://127.0.0.1:${fb.port}/api/v1`;
    const urls = { zip: (name) => `${base}/support-bundle?name=${encodeURIComponent(name)}`, log: (name) => `${base}/logs/${encodeURIComponent(name)}` };
    const download = async (name, kind) => {
      const n = saved().length;
      await fb.act({ op: "download", url: urls[kind](name) });
      await fb.until(() => saved().length > n, `the download of ${name}`);
      return saved().at(-1);
    };
    const rows = [
      ["support-bundle.zip", "zip", "support-bundle.zip"],
      ["support-bundle.zip", "zip", "support-bundle (1).zip"],
      ["session 1.log", "log", "session 1.log"],
      ["session 1.log", "log", "session 1 (1).log"],
    ];
    for (const [name, kind, as] of rows) {
      const path = join(home, "Downloads", as);
      assert.deepEqual(await download(name, kind), ["download-finished", { name: as, path }], name);
      assert.equal(readFileSync(path, "utf8"), name);
    }
    // The folder the user's settings name.
    mkdirSync(join(d.env.XDG_CONFIG_HOME), { recursive: true });
    writeFileSync(join(d.env.XDG_CONFIG_HOME, "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Saved files"\n');
    assert.deepEqual(await download("support-bundle.zip", "zip"), [
      "download-finished",
      { name: "support-bundle.zip", path: join(home, "Saved files", "support-bundle.zip") },
    ]);
    // Nothing else: no part file left, nothing in the home folder itself.
    assert.deepEqual(readdirSync(join(home, "Downloads")).sort(), ["session 1 (1).log", "session 1.log", "support-bundle (1).zip", "support-bundle.zip"]);
    assert.deepEqual(readdirSync(join(home, "Saved files")), ["support-bundle.zip"]);
    assert.ok(!readdirSync(home).some((f) => f.includes("support") || f.includes("session")), readdirSync(home).join());
    assert.equal(fb.hellos.length, loads, "the page stayed");
  });

  test("close: a listening page hears it and the window stays; otherwise the program quits", async () => {
    await fb.act({ op: "listen", name: "close-requested" });
    await d.close(win);
    await fb.until(() => fb.events.some((e) => e.name === "close-requested"), "close-requested");
    assert.deepEqual([fb.events.at(-1).name, fb.events.at(-1).payload], ["close-requested", null]);
    // Still running then, and answering after: a quit of the shell's own
    // would have come before the answer.
    await sleep(500);
    await invoke("backend_status");
    assert.equal(shell.exitCode, null);
    assert.ok((await d.geometry(win)).viewable);
    await d.screenshot("shell-bridge");

    await fb.act({ op: "unlisten", name: "close-requested" });
    await d.close(win);
    assert.equal(await exited(shell), 0);
  });
});
