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

export function setConfig(config) {
  store.config = config;
  emit("config");
}

export function updateRequired() {
  return store.updateInfo?.required === true;
}
