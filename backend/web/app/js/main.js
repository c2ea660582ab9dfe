// The frame of the control UI: the page router, the start-up order, the top
// bar, the banner stack, the tray texts and the window life cycle that the
// page decides for the shell. Pages are records of id, label, mount and
// optionally update, route and unmount; exactly one is mounted at a time.
import { control } from "./actions.js";
import { api, Live, resolveBase } from "./api.js";
import { invoke, isDesktop, listen } from "./desktop.js";
import { currentLanguage, detectLanguage, setLanguage, t } from "./i18n.js";
import dashboard from "./pages/dashboard.js";
import help, { watchDownloads } from "./pages/help.js";
import overlay from "./pages/overlay.js";
import settings from "./pages/settings.js";
import setup from "./pages/setup.js";
import streamdeck from "./pages/streamdeck.js";
import { emit, setConfig, setState, store, subscribe, updateRequired } from "./store.js";
import { clear, confirmDialog, fmtDuration, h, icon, setText, toast } from "./ui.js";
import { openUpdateDialog, startUpdateChecks, updateAvailable, updateBlocked } from "./update.js";
import { maybeShowNews } from "./whatsnew.js";

// PAGES in navigation order; the first is the default.
export const PAGES = [dashboard, overlay, setup, streamdeck, help, settings];

const DOWN = "–";
const DOWN_CLOCK = "––:––:––";

// ---- top bar and tray: pure parts ----

// targetsChip gives the targets chip's text and marks for a state.
export function targetsChip(state, down) {
  const enabled = (state?.routes ?? []).filter((r) => r.enabled);
  const live = enabled.filter((r) => r.output?.state === "live").length;
  let text;
  if (down) text = DOWN;
  else if (enabled.length === 0) text = t("top.noTargets");
  else if (enabled.length === 1) text = t("top.target", { live });
  else text = t("top.targets", { n: enabled.length, live });
  return { text, on: live > 0, warn: !down && live > 0 && live < enabled.length };
}

// bufferChip: the route with the longest buffered span (the later one on a
// tie) fills the bar.
export function bufferChip(state, down) {
  let best = null;
  for (const r of state?.routes ?? []) if (r.buffer && (!best || r.buffer.spanMs >= best.spanMs)) best = r.buffer;
  const span = best?.spanMs ?? 0;
  const fill = best && best.retentionMs > 0 ? Math.min(1, span / best.retentionMs) : 0;
  return { fill, text: down ? DOWN : `${Math.round(span / 1000)} s` };
}

export function trayTooltip(state) {
  if (state?.delay?.phase === "delayed") return t("tray.delayed", { s: Math.round((state.delay.effectiveMs ?? 0) / 1000) });
  if (state?.streaming) return t("tray.live");
  return "ZentuDelay";
}

// ---- the frame ----

let dock = false;
let current = null; // the current page record
let mounted = false; // the current page was mounted for real (not the connecting screen)
let readyDone = false;
let appliedLanguage = null;
let lastTooltip = null;
let hadRecovery = false;
let lastRev = null;
let quitAsking = false;
// The uptime clock: set by each state while the stream runs.
let uptime = { running: false, sessionMs: 0, at: 0 };

const $ = (id) => document.getElementById(id);

function route() {
  const hash = dock ? "dashboard" : location.hash.replace(/^#/, "");
  const [name, ...rest] = hash.split("/");
  const sub = rest.join("/");
  const page = PAGES.find((p) => p.id === name) ?? PAGES[0];
  if (page === current) {
    current.route?.(sub);
    return;
  }
  if (mounted) current?.unmount?.();
  current = page;
  mounted = false;
  document.body.dataset.page = page.id;
  for (const a of $("nav").children) a.classList.toggle("active", a.dataset.page === page.id);
  syncSetupTab();
  const content = $("content");
  clear(content);
  window.scrollTo(0, 0);
  if (store.state && store.config) {
    page.mount(content, sub);
    mounted = true;
  } else {
    content.append(h("div", { class: "connecting" }, h("span", { class: "spinner", "aria-hidden": "true" }), h("p", null, t("backend.connecting"))));
  }
}

// remount unmounts the current page and routes again, so every text of the
// page follows a new language.
function remount() {
  if (mounted) current?.unmount?.();
  current = null;
  mounted = false;
  route();
}

function buildNav() {
  const nav = $("nav");
  clear(nav);
  for (const p of PAGES) nav.append(h("a", { href: `#${p.id}`, class: "tab", dataset: { page: p.id } }, p.label()));
  for (const a of nav.children) a.classList.toggle("active", a.dataset.page === current?.id);
  syncSetupTab();
}

// The setup tab hides once setup is done, except while it is the page.
function syncSetupTab() {
  const tab = $("nav").querySelector('[data-page="setup"]');
  if (tab) tab.hidden = store.config?.app?.setupDone === true && current?.id !== "setup";
}

function applyLanguage(remountPage) {
  const want = detectLanguage(store.config?.app?.language);
  if (want === appliedLanguage) return;
  setLanguage(want);
  appliedLanguage = currentLanguage();
  sendTrayMenu();
  if (!remountPage) return;
  buildNav();
  remount();
  drawTopbar();
  lastTooltip = null;
  sendTooltip();
}

function sendTrayMenu() {
  if (!isDesktop) return;
  const menu = { toggle: t("tray.menu.toggle"), live: t("tray.menu.live"), show: t("tray.menu.show"), quit: t("tray.menu.quit") };
  invoke("set_tray_menu", menu).catch(() => {});
}

function sendTooltip() {
  if (!isDesktop || !store.state) return;
  const text = trayTooltip(store.state);
  if (text === lastTooltip) return;
  lastTooltip = text;
  invoke("set_tray_status", { tooltip: text }).catch(() => {});
}

function drawTopbar() {
  const s = store.state;
  if (!s) return;
  const down = store.backendDown;
  const chip = targetsChip(s, down);
  setText($("chip-targets-text"), chip.text);
  $("chip-targets").classList.toggle("on", chip.on);
  $("chip-targets").classList.toggle("warn", chip.warn);
  const buf = bufferChip(s, down);
  $("buf-bar").style.transform = `scaleX(${buf.fill})`;
  setText($("buf-val"), buf.text);
  drawUptime();
}

function noteUptime() {
  const s = store.state;
  const running = Boolean(s?.streaming) && !store.backendDown;
  uptime = { running, sessionMs: running ? (s.sessionMs ?? 0) : 0, at: performance.now() };
}

function drawUptime() {
  let text = "00:00:00";
  if (store.backendDown) text = DOWN_CLOCK;
  else if (uptime.running) text = fmtDuration(uptime.sessionMs + (performance.now() - uptime.at));
  setText($("uptime"), text);
}

// ---- banners ----

function button(label, iconName, cls, onClick) {
  return h("button", { type: "button", class: cls, onClick }, iconName ? icon(iconName) : null, h("span", null, label));
}

function banner(id, kind, pulse, title, text, buttons, live) {
  const build = () =>
    h(
      "div",
      { class: `banner ${kind}${pulse ? " pulse" : ""}`, dataset: { id }, role: kind === "danger" ? "alert" : "status" },
      h("div", { class: "banner-text" }, h("b", { class: "banner-title" }, title), h("span", { class: "banner-body" }, text)),
      h("div", { class: "banner-actions" }, buttons()),
    );
  if (!live) return { id, key: `${id}|${title}|${text}`, build };
  const update = (el) => {
    setText(el.querySelector(".banner-title"), title);
    setText(el.querySelector(".banner-body"), text);
  };
  return { id, key: `${id}|live`, build, update };
}

function restartButton() {
  const b = button(t("backend.restart"), "refresh", "btn danger", async () => {
    b.disabled = true;
    try {
      await invoke("restart_backend");
      store.backendDown = false;
      toast(t("backend.restarted"), "ok");
      emit("connection");
    } catch (err) {
      toast({ title: t("backend.restartFailed"), text: err.message }, "error", 5000);
    } finally {
      b.disabled = false;
    }
  });
  return b;
}

function recoveryText(rec) {
  const left = fmtDuration(rec.remainingMs ?? 0);
  switch (rec.stage) {
    case "waiting":
      return t("banner.recover.waiting", { left });
    case "ready":
      if (rec.error) {
        // A failed start gives an OBS error code, or the failure's own text.
        const key = `error.${rec.error}`;
        const text = t(key, { left });
        return text === key ? String(rec.error) : text;
      }
      return t("banner.recover.ready", { left });
    case "starting":
      return t("banner.recover.starting", { left });
    case "resuming":
      return t("banner.recover.resuming", { left });
    default:
      return t("banner.recover.watching", { left });
  }
}

function bannerList() {
  const s = store.state;
  const list = [];
  if (store.backendDown) {
    list.push(banner("backend", "danger", true, t("banner.engine.title"), t("banner.engine.text"), () => (isDesktop ? [restartButton()] : [])));
  } else if (!store.connected && s) {
    list.push(banner("link", "warn", false, t("banner.link.title"), t("backend.connecting"), () => []));
  }
  if (s?.cut) {
    list.push(
      banner("cut", "danger", true, t("banner.cut.title"), t("banner.cut.text"), () => [
        button(t("dash.resume"), "play", "btn primary", () => control(() => api.resume())),
      ]),
    );
  }
  if (s?.recovery) {
    list.push(
      banner("recover", "warn", true, t("banner.recover.title"), recoveryText(s.recovery), () => [
        button(t("banner.recover.cancel"), null, "btn", () => control(() => api.cancelRecovery())),
      ], true),
    );
  }
  const ingest = s?.ingest;
  if (ingest && ingest.listening === false && ingest.error === "port_in_use") {
    const c = ingest.conflict;
    const who = c?.process ? t("banner.port.who", { process: c.process, pid: c.pid }) : t("banner.port.someone");
    list.push(
      banner("port", "warn", false, t("banner.port.title", { port: ingest.port }), t("banner.port.text", { who }), () => [
        button(t("nav.settings"), null, "btn", () => {
          location.hash = "#settings/network";
        }),
        button(t("banner.port.retry"), "refresh", "btn primary", () => control(() => api.retryIngest())),
      ]),
    );
  }
  const updateButton = () => [button(t("banner.update.action"), null, "btn", () => openUpdateDialog())];
  if (updateRequired()) {
    list.push(banner("required", "danger", false, t("banner.required.title"), t("banner.required.text"), updateButton));
  } else if (updateAvailable()) {
    const title = t("update.title", { v: store.updateInfo?.version });
    if (updateBlocked()) list.push(banner("update-live", "warn", false, title, t("banner.update.live"), updateButton));
    else list.push(banner("update", "warn", false, title, t("banner.update.text"), updateButton));
  }
  return list;
}

// drawBanners reconciles the stack by key: a banner whose key did not
// change keeps its element (a click on its button is never lost to the
// next state), and an element moves only when it is out of place.
function drawBanners() {
  const stack = $("banners");
  const wanted = bannerList();
  const keys = new Set(wanted.map((b) => b.key));
  for (const el of [...stack.children]) if (!keys.has(el.dataset.key)) el.remove();
  let prev = null;
  for (const b of wanted) {
    let el = [...stack.children].find((e) => e.dataset.key === b.key);
    if (!el) {
      el = b.build();
      el.dataset.key = b.key;
    }
    b.update?.(el);
    const want = prev ? prev.nextSibling : stack.firstChild;
    if (el !== want) stack.insertBefore(el, want);
    prev = el;
  }
  const s = store.state;
  if (hadRecovery && !s?.recovery && s?.streaming) {
    toast({ title: t("dash.toast.recovered"), text: t("dash.toast.recoveredText", { s: s.delay?.seconds }) }, "ok");
  }
  hadRecovery = Boolean(s?.recovery);
}

// ---- store, live socket and shell ----

function onStore(reason) {
  if (reason === "state") noteUptime();
  if (reason === "state" || reason === "connection") {
    drawTopbar();
    sendTooltip();
  }
  if (reason === "config") {
    applyLanguage(true);
    syncSetupTab();
  }
  drawBanners();
  if (readyDone && mounted) current?.update?.(reason);
}

// ready runs once, when both the state and the settings are there: a fresh
// install opened without a page lands in the setup assistant; otherwise
// the page that showed the connecting screen is mounted for real.
function ready() {
  if (readyDone || !store.state || !store.config) return;
  readyDone = true;
  if (!dock && location.hash.replace(/^#/, "") === "" && !store.config.app?.setupDone) {
    location.hash = "#setup";
    return;
  }
  remount();
  if (!dock) maybeShowNews();
}

// configReloader gives the settings reload: one load in flight at a time,
// and when the revision moved on while it ran, one more, so the page never
// stays on settings older than the backend's. A failure ends it; the next
// revision change or open tries again.
export function configReloader(load, currentRev) {
  let running = false;
  return async () => {
    if (running) return;
    running = true;
    try {
      let rev;
      do {
        rev = currentRev();
        await load();
      } while (rev !== currentRev());
    } catch {
      // ignored, see above
    } finally {
      running = false;
    }
  };
}

const reloadConfig = configReloader(
  async () => {
    setConfig(await api.config(), { onlyChanged: true });
    ready();
  },
  () => lastRev,
);

function onState(state) {
  store.backendDown = false;
  setState(state);
  const changed = lastRev !== null && state.configRev !== lastRev;
  lastRev = state.configRev;
  if (changed) reloadConfig();
  ready();
}

function onStatus(open) {
  store.connected = open;
  if (open) {
    api
      .config()
      .then((c) => {
        setConfig(c, { onlyChanged: true });
        ready();
      })
      .catch(() => {});
  }
  emit("connection");
}

async function quitConfirm() {
  if (quitAsking) return;
  quitAsking = true;
  try {
    const warn = store.state?.streaming === true && store.config?.app?.confirmQuitLive !== false;
    if (warn && !(await confirmDialog({ title: t("quit.title"), text: t("quit.text"), confirm: t("quit.confirm"), danger: true }))) return;
    invoke("quit_app").catch(() => {});
  } finally {
    quitAsking = false;
  }
}

function listenShell() {
  listen("close-requested", () => {
    if (store.config?.app?.closeToTray === true) invoke("hide_window").catch(() => {});
    else quitConfirm();
  });
  listen("quit-requested", () => quitConfirm());
  listen("backend-exited", () => {
    store.backendDown = true;
    emit("connection");
  });
  watchDownloads();
}

// A reload in the shell's window would drop the page's state.
function swallowReloadKeys(e) {
  if (e.key === "F5" || ((e.ctrlKey || e.metaKey) && (e.key === "r" || e.key === "R"))) e.preventDefault();
}

export async function start() {
  applyLanguage(false);
  dock = new URLSearchParams(location.search).get("view") === "dock";
  document.body.classList.toggle("dock", dock);
  buildNav();
  window.addEventListener("hashchange", route);
  window.addEventListener("keydown", swallowReloadKeys);
  route();
  subscribe(onStore);
  setInterval(drawUptime, 1000);
  await resolveBase();
  if (isDesktop) {
    listenShell();
    startUpdateChecks();
  }
  new Live({ onState, onStatus }).start();
}

if (globalThis.document) start();
