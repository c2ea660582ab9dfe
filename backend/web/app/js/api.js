// The web UI's only road to the backend: the base address, JSON requests
// with time-outs and one error shape, the table of API calls, download
// addresses and the live socket with its reconnect rule.
import { invoke, isDesktop } from "./desktop.js";

// apiBase is the resolved base address, e.g. http://127.0.0.1:3333, without
// a trailing slash; empty until resolveBase settles.
export let apiBase = "";
let resolving = null;

const DEFAULT_PORT = 3333;
const DEFAULT_TIMEOUT_MS = 15_000;

// resolveBase settles the base address once. A page the backend served
// itself (a browser or an OBS dock on 127.0.0.1 or localhost) uses its own
// origin; the shell's window asks the shell for the backend's port.
export function resolveBase() {
  resolving ??= (async () => {
    const loc = globalThis.location;
    if (loc?.protocol === "http:" && (loc.hostname === "127.0.0.1" || loc.hostname === "localhost")) {
      apiBase = loc.origin;
      return apiBase;
    }
    let port = DEFAULT_PORT;
    if (isDesktop) {
      try {
        const status = await invoke("backend_status");
        const p = status?.httpPort;
        if (Number.isInteger(p) && p > 0 && p < 65536) port = p;
      } catch {
        // the default port it is
      }
    }
    apiBase = `http://127.0.0.1:${port}`;
    return apiBase;
  })();
  return resolving;
}

export function downloadUrl(path) {
  return apiBase + path;
}

// ApiError is a request the backend answered outside 200 to 299.
export class ApiError extends Error {
  constructor(status, code, detail) {
    super(detail || code || `HTTP ${status}`);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.detail = detail ?? "";
  }
}

// request sends one call and gives the parsed JSON answer (null for an
// empty body, the text itself for a body that is not JSON).
async function request(method, path, body, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    const init = { method, signal: abort.signal, cache: "no-store" };
    if (body !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(body);
    }
    const res = await fetch(apiBase + path, init);
    const text = await res.text();
    let data = null;
    let json = true;
    if (text !== "") {
      try {
        data = JSON.parse(text);
      } catch {
        data = text;
        json = false;
      }
    }
    if (res.status < 200 || res.status > 299) {
      const rec = json && data !== null && typeof data === "object" ? data : {};
      const code = typeof rec.error === "string" && rec.error !== "" ? rec.error : undefined;
      const detail = json ? (typeof rec.detail === "string" ? rec.detail : "") : text;
      throw new ApiError(res.status, code, detail);
    }
    return data;
  } finally {
    clearTimeout(timer);
  }
}

const games = (g) => `/api/v1/games/${encodeURIComponent(g)}`;

export const api = {
  system: () => request("GET", "/api/v1/system"),
  config: () => request("GET", "/api/v1/config"),
  patchConfig: (patch) => request("PATCH", "/api/v1/config", patch),
  resetSection: (section) => request("POST", "/api/v1/config/reset", { section }),
  delay: (action, seconds) => request("POST", "/api/v1/delay", { action, seconds: seconds ?? 0 }),
  overlay: (body) => request("POST", "/api/v1/overlay", body),
  clip: (seconds) => request("POST", "/api/v1/clip", { seconds: seconds ?? 0 }, 60_000),
  cut: () => request("POST", "/api/v1/stream/cut"),
  resume: () => request("POST", "/api/v1/stream/resume"),
  retryIngest: () => request("POST", "/api/v1/ingest/retry"),
  cancelRecovery: () => request("POST", "/api/v1/recovery/cancel"),
  platforms: () => request("GET", "/api/v1/platforms"),
  twitchIngests: (probe) => request("GET", `/api/v1/twitch/ingests${probe ? "?probe=1" : ""}`, undefined, 20_000),
  logs: () => request("GET", "/api/v1/logs"),
  game: (g) => request("GET", games(g)),
  gameInstall: (g) => request("POST", `${games(g)}/install`),
  gameUninstall: (g) => request("POST", `${games(g)}/uninstall`),
  obs: () => request("GET", "/api/v1/obs", undefined, 12_000),
  obsApply: (opts) => request("POST", "/api/v1/obs/apply", opts, 20_000),
  obsRevert: () => request("POST", "/api/v1/obs/revert", undefined, 20_000),
  obsEnableWebSocket: () => request("POST", "/api/v1/obs/enable-websocket"),
};

const MAX_WAIT_MS = 4000;
const FIRST_WAIT_MS = 300;

// Live is the live socket: it passes state messages to onState (and events
// to onEvent when given), reports opens and closes to onStatus and
// reconnects after every loss, waiting 300, 600, 1200, 2400 ms and then
// 4000 ms for each further attempt until an open starts the count again.
export class Live {
  constructor({ onState, onEvent, onStatus } = {}) {
    this.onState = onState;
    this.onEvent = onEvent;
    this.onStatus = onStatus;
    this.retry = 0;
    this.closed = false;
    this.socket = null;
    this.timer = null;
  }

  start() {
    if (this.closed) return;
    let ws;
    try {
      ws = new WebSocket(`${apiBase.replace(/^http/, "ws")}/api/v1/live`);
    } catch {
      this.#reconnect();
      return;
    }
    this.socket = ws;
    ws.onopen = () => {
      this.retry = 0;
      this.onStatus?.(true);
    };
    ws.onmessage = (e) => this.#message(e.data);
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      if (this.socket !== ws) return;
      this.socket = null;
      this.onStatus?.(false);
      this.#reconnect();
    };
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
    this.timer = null;
    this.socket?.close();
  }

  // Anything that is not a JSON record of a known type with its data is
  // ignored; the socket stays open.
  #message(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== "object" || msg.data === null || typeof msg.data !== "object") return;
    if (msg.type === "state") this.onState?.(msg.data);
    else if (msg.type === "event") this.onEvent?.(msg.data);
  }

  #reconnect() {
    if (this.closed) return;
    const wait = Math.min(MAX_WAIT_MS, FIRST_WAIT_MS * 2 ** this.retry);
    this.retry++;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.start();
    }, wait);
  }
}
