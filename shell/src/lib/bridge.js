// The page's side of the bridge to the desktop shell. The shell runs it at
// the start of every document of its own page, in the top frame only. It
// keeps the run's secret in its closure: scripts of other frames cannot
// read it, and the shell refuses messages without it.
(() => {
  "use strict";
  const secret = "@SECRET@";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zentu;
  if (!channel || window.top !== window || window.location.origin !== "zentu://localhost") return;
  const post = channel.postMessage.bind(channel);

  // call sends one message; the answer is {"ok": value} or {"error": text}.
  const call = async (message) => {
    let answer;
    try {
      answer = JSON.parse(await post(JSON.stringify({ ...message, secret })));
    } catch (e) {
      throw typeof e === "string" ? e : String((e && e.message) || e);
    }
    if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
    return answer.ok;
  };

  // Event handlers by name; the shell calls deliver for each event.
  const listeners = new Map();
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__zentu_event_@EVENT@", { value: deliver });

  const listen = async (name, handler) => {
    if (typeof name !== "string" || typeof handler !== "function") {
      throw "listen needs an event name and a handler function";
    }
    // A new function per call, so the same handler can listen twice.
    const entry = (payload) => handler(payload);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    try {
      await call({ kind: "listen", name });
    } catch (e) {
      listeners.get(name).delete(entry);
      throw e;
    }
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      listeners.get(name)?.delete(entry);
      call({ kind: "unlisten", name }).catch(() => {});
    };
  };

  const desktop = Object.freeze({
    core: Object.freeze({ invoke: (cmd, args) => call({ kind: "invoke", cmd, args }) }),
    event: Object.freeze({ listen }),
    shell: Object.freeze({ open: (url) => call({ kind: "open", url }) }),
  });
  Object.defineProperty(window, "__DESKTOP__", { value: desktop, enumerable: true });
})();
