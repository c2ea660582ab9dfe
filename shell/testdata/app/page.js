// The bridge test page of the shell's display tests. It greets the test
// driver (shell/testing/fake_backend.mjs) at each load, then carries out
// the driver's actions one by one and reports their results.
const desktop = window.__DESKTOP__;
const status = document.getElementById("status");
let driver = "";

const report = (what, data) =>
  fetch(`${driver}/page/report`, { method: "POST", body: JSON.stringify({ what, ...data }) });

// reportResult reports an action's result. A navigation that the window
// starts and then refuses ends the page's requests of that moment, so a
// report that failed is sent again: the driver takes an action's first
// result and ignores the rest.
async function reportResult(id, result) {
  for (let tries = 1; ; tries++) {
    try {
      return await report("result", { id, result });
    } catch (e) {
      if (tries >= 100) throw e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

// settle gives a promise's outcome as data: {ok} or {error, type}.
async function settle(promise) {
  try {
    const value = await promise;
    return { ok: value, json: JSON.stringify(value) };
  } catch (e) {
    return { error: typeof e === "string" ? e : String(e), type: typeof e };
  }
}

function shape() {
  if (!desktop) return null;
  const kinds = (o) => Object.fromEntries(Object.keys(o).map((k) => [k, typeof o[k]]));
  return {
    keys: Object.keys(desktop),
    core: kinds(desktop.core),
    event: kinds(desktop.event),
    shell: kinds(desktop.shell),
    frozen: Object.isFrozen(desktop),
  };
}

const stops = new Map();
// Reports may overtake each other: events carry the order they came in.
let eventSeq = 0;
// The clicks on the links of "blank", by address, and the keys pressed.
const clicks = new Map();
const keys = [];
addEventListener("keydown", (e) => keys.push(e.key));

const actions = {
  invoke: (a) => settle(desktop.core.invoke(a.cmd, a.args)),
  listen: (a) =>
    settle(
      desktop.event.listen(a.name, (payload) => report("event", { name: a.name, payload, seq: eventSeq++ })).then((stop) => {
        stops.set(a.name, [...(stops.get(a.name) ?? []), stop]);
        return null;
      }),
    ),
  unlisten: async (a) => {
    for (const stop of stops.get(a.name) ?? []) stop();
    stops.delete(a.name);
    return { ok: null };
  },
  open: (a) => settle(desktop.shell.open(a.url)),
  // A message posted straight to the shell, without the bridge's secret.
  raw: (a) => settle(window.webkit.messageHandlers.zentu.postMessage(a.message)),
  csp: async () => {
    let evalRuns = false;
    try {
      evalRuns = eval("1 + 1") === 2;
    } catch {
      evalRuns = false;
    }
    const reach = async (url) => {
      try {
        return (await fetch(url)).status;
      } catch (e) {
        return String(e);
      }
    };
    return {
      inlineRan: window.inlineRan === true,
      evalRuns,
      loopback: await reach(`${driver}/ping`),
      localhost: await reach(driver.replace("127.0.0.1", "localhost") + "/ping-localhost"),
    };
  },
  iframe: async () => {
    const f = document.createElement("iframe");
    f.src = `${driver}/frame.html`;
    document.body.append(f);
    await new Promise((r) => f.addEventListener("load", r, { once: true }));
    return { loaded: true };
  },
  fetch: (a) =>
    settle(
      fetch(a.url, { method: a.method ?? "GET", headers: a.headers, body: a.body }).then(async (r) => ({
        status: r.status,
        body: await r.text(),
      })),
    ),
  socket: (a) =>
    new Promise((resolve) => {
      const ws = new WebSocket(a.url);
      const done = (r) => {
        ws.close();
        resolve(r);
      };
      ws.onmessage = (m) => done({ opened: true, first: String(m.data).slice(0, 200) });
      ws.onerror = () => done({ opened: false });
      setTimeout(() => done({ opened: ws.readyState === WebSocket.OPEN, first: null }), 5000);
    }),
  // Several invocations at once; their answers in the order they came.
  race: async (a) => {
    const order = [];
    await Promise.all(
      a.calls.map((c, i) => settle(desktop.core.invoke(c.cmd, c.args)).then((r) => order.push({ i, ...r }))),
    );
    return order;
  },
  // A link with target "_blank" over the top left corner of the page, for
  // the test to click (a click by a script would open nothing).
  blank: async (a) => {
    document.getElementById("blank")?.remove();
    const link = document.createElement("a");
    link.id = "blank";
    link.href = a.url;
    link.target = "_blank";
    link.textContent = "link";
    link.addEventListener("click", () => clicks.set(a.url, (clicks.get(a.url) ?? 0) + 1));
    document.body.append(link);
    return { ok: null };
  },
  // How often the links of "blank" to an address were clicked.
  blankClicks: async (a) => ({ ok: clicks.get(a.url) ?? 0 }),
  // The keys pressed on the page so far (their key values).
  keys: async () => ({ ok: keys }),
  // A download link of the page, clicked (as the help page's are).
  download: async (a) => {
    const link = document.createElement("a");
    link.href = a.url;
    link.download = "";
    document.body.append(link);
    link.click();
    link.remove();
    return { ok: null };
  },
  // The window asked to go to another address; where it is a moment later.
  navigate: async (a) => {
    location.href = a.url;
    await new Promise((r) => setTimeout(r, 500));
    return { ok: location.href };
  },
  reload: async () => {
    setTimeout(() => location.reload(), 50);
    return { ok: null };
  },
};

async function main() {
  if (!desktop) {
    status.textContent = "No bridge.";
    return;
  }
  // The first command, as the web UI's: when it answered (for the start-up
  // benchmark).
  await desktop.core.invoke("backend_status");
  const statusAt = Date.now();
  const { port } = await desktop.core.invoke("test_driver");
  driver = `http://127.0.0.1:${port}`;
  await report("hello", {
    statusAt,
    shape: shape(),
    origin: location.origin,
    secure: window.isSecureContext,
    inlineRan: window.inlineRan === true,
  });
  status.textContent = "Ready.";
  for (;;) {
    let action;
    try {
      const res = await fetch(`${driver}/page/next`);
      action = await res.json();
    } catch {
      await new Promise((r) => setTimeout(r, 200));
      continue;
    }
    const run = actions[action.op] ?? (async () => ({ error: `unknown action ${action.op}` }));
    const result = await run(action);
    await reportResult(action.id, result);
  }
}

main();
