// The one shared record of the web UI: the last State from the backend, the
// settings document, the connection and the update information. Listeners
// learn why it changed: "state", "config", "connection" or "update".
export const store = {
  state: null,
  config: null,
  connected: false,
  // The shell reported that the backend process ended; cleared by the
  // next state message or a successful restart.
  backendDown: false,
  updateInfo: null,
};

const listeners = new Set();

export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// emit calls every listener; one that throws is logged and the others
// still run.
export function emit(reason) {
  for (const fn of [...listeners]) {
    try {
      fn(reason);
    } catch (err) {
      console.error("[store] listener failed", err);
    }
  }
}

export function setState(state) {
  store.state = state;
  emit("state");
}

// setConfig takes the settings and tells the pages. With onlyChanged,
// settings equal to those held tell nobody: the reload that follows the
// page's own save would otherwise draw every page again for nothing, and a
// click landing while a page is drawn again is lost. (A save's own answer
// always tells: a field the program refused or changed must show its
// value again.)
export function setConfig(config, { onlyChanged = false } = {}) {
  const same = onlyChanged && store.config != null && JSON.stringify(config) === JSON.stringify(store.config);
  store.config = config;
  if (!same) emit("config");
}

export function updateRequired() {
  return store.updateInfo?.required === true;
}
