// The setup assistant, #setup/<step>: six steps under a progress bar (how
// the user streams, where to, the local address, the OBS assistant, the
// default delay and hotkey, and a summary that waits for the first
// stream). Every step saves at once, so leaving halfway keeps what was
// chosen. The step, the loaded lists and the choices of step 2 live in
// module scope and survive remounts.
//
// The decisions are plain functions of their inputs (exported for the
// tests); the page only draws what they give.
import { attempt, cfg, reloadHotkeys, saveConfig, saveRoutes } from "../actions.js";
import { api } from "../api.js";
import { isDesktop } from "../desktop.js";
import { t } from "../i18n.js";
import { store } from "../store.js";
import { errorText, fmtKbps, h, hotkeyLabel, hotkeyRecorder, icon, platformBadge, politeRedraw, secretField, setText, toast } from "../ui.js";
import { nextRouteId } from "./settings.js";

export const STEPS = ["workflow", "platform", "address", "obs", "delay", "stream"];
export const WORKFLOWS = ["obs", "streamlabs", "multistream"];
const ADDRESS = 3;
const OBS = 4;
const LAST = 6;
const POLL_MS = 2500;
const GLIDE_MS = 460;
const MAX_INGEST_ROWS = 8;
const SLOW_MS = 20;
const DASH = "–";

// ---- pure parts ----

export function workflowOf(config) {
  const w = config?.app?.workflow;
  return WORKFLOWS.includes(w) ? w : "obs";
}

// visibleSteps gives the steps the progress bar shows: the address step is
// not needed when the assistant enters the address into OBS itself.
export function visibleSteps(workflow) {
  return [1, 2, 3, 4, 5, 6].filter((n) => !(n === ADDRESS && workflow === "obs"));
}

// landStep gives the step a move towards target lands on: past the hidden
// address step in the direction of the move, then held to 1 to 6.
export function landStep(target, dir, workflow) {
  let n = target;
  if (n === ADDRESS && workflow === "obs") n = dir < 0 ? 2 : OBS;
  return Math.min(LAST, Math.max(1, n));
}

// stepOf reads a sub-route: a step 1 to 6, or null for anything else. The
// hidden address step reads as step 2.
export function stepOf(sub, workflow) {
  if (!/^[1-6]$/.test(String(sub ?? ""))) return null;
  const n = Number(sub);
  return n === ADDRESS && workflow === "obs" ? 2 : n;
}

// progress gives the step's place among the visible steps and the fill of
// the bar (0 to 1).
export function progress(step, workflow) {
  const steps = visibleSteps(workflow);
  const i = Math.max(0, steps.indexOf(step));
  return { n: i + 1, total: steps.length, fill: steps.length > 1 ? i / (steps.length - 1) : 0 };
}

// chosenPlatforms: the ids chosen in step 2; before any choice, the
// platforms of the enabled routes, else Twitch; outside multistream only
// the first.
export function chosenPlatforms(chosen, routes, workflow) {
  let list = chosen;
  if (!Array.isArray(list)) {
    list = [];
    for (const r of routes ?? []) if (r?.enabled && r.platform && !list.includes(r.platform)) list.push(r.platform);
    if (list.length === 0) list = ["twitch"];
  }
  return workflow === "multistream" ? [...list] : list.slice(0, 1);
}

// chosenRoutes: the enabled routes whose platform is chosen, in settings
// order.
export function chosenRoutes(routes, platforms) {
  return (routes ?? []).filter((r) => r?.enabled && platforms.includes(r.platform));
}

// localAddress is where the encoder sends a route's stream: the state's
// localUrl, else the local input with the route's id.
export function localAddress(route, state, config) {
  const live = (state?.routes ?? []).find((r) => r?.id === route?.id);
  if (live?.localUrl) return live.localUrl;
  return `rtmp://127.0.0.1:${config?.network?.rtmpPort ?? 1935}/${route?.id ?? "twitch"}`;
}

// serverOk: rtmp:// or rtmps:// and at least one non-blank character.
export function serverOk(text) {
  return /^rtmps?:\/\/\S/.test(String(text ?? ""));
}

// presetFor gives a platform's preset, or a stand-in for a platform the
// list does not hold: named by its id, no default server, needing a
// server unless it is Twitch.
export function presetFor(id, presets) {
  const p = (presets ?? []).find((x) => x?.id === id);
  return p ?? { id, name: id, defaultServer: "", needsServer: id !== "twitch" };
}

// applyPlatforms gives the route list that step 2's choice leaves, or why
// it cannot: { error: "pick" } with no platform, { error: "serverMissing",
// name } for a platform without a usable server.
export function applyPlatforms({ chosen, typed, routes, presets, workflow }) {
  if (!chosen?.length) return { error: "pick" };
  const list = (routes ?? []).map((r) => ({ ...r }));
  for (const id of chosen) {
    const preset = presetFor(id, presets);
    let route = list.find((r) => r.platform === id);
    if (!route) {
      route = { id: nextRouteId(id, list), name: preset.name, platform: id, enabled: true, server: "", followDelay: true };
      list.push(route);
    }
    route.enabled = true;
    if (preset.needsServer) {
      const text = String(typed?.[id] ?? "").trim();
      const server = text !== "" ? text : String(route.server ?? "");
      if (!serverOk(server)) return { error: "serverMissing", name: preset.name };
      route.server = server;
    } else if (id !== "twitch" && !route.server) {
      route.server = preset.defaultServer ?? "";
    }
  }
  if (workflow !== "multistream") for (const r of list) if (!chosen.includes(r.platform)) r.enabled = false;
  return { routes: list };
}

// hostOf gives a server address's host and port, read as if its scheme
// were http; the address itself when it does not parse.
export function hostOf(server) {
  const text = String(server ?? "");
  try {
    const host = new URL(text.replace(/^[a-z][a-z0-9+.-]*:/i, "http:")).host;
    return host || text;
  } catch {
    return text;
  }
}

const timed = (i) => Number.isFinite(i?.rttMs) && i.rttMs > 0;

// ingestRows gives the rows of the Twitch server list: automatic, the
// eight fastest (untimed last), and the stored server when it is neither.
// Each row: value (what is saved), name, host, time text, slow, on.
export function ingestRows(list, stored) {
  const current = stored || "auto";
  const all = (Array.isArray(list?.ingests) ? list.ingests : []).filter((i) => typeof i?.server === "string" && i.server !== "");
  const rank = (i) => (timed(i) ? i.rttMs : Infinity);
  const eight = all
    .map((i, n) => [i, n])
    .sort(([a, x], [b, y]) => rank(a) - rank(b) || x - y)
    .slice(0, MAX_INGEST_ROWS)
    .map(([i]) => i);
  const auto = typeof list?.auto === "string" ? list.auto : "";
  const rows = [{ value: "auto", name: t("setup.ingest.auto"), host: hostOf(auto), time: DASH, slow: false, on: current === "auto" }];
  for (const i of eight) {
    rows.push({
      value: i.server,
      name: String(i.name ?? i.server),
      host: hostOf(i.server),
      time: timed(i) ? `${i.rttMs} ms` : DASH,
      slow: timed(i) && i.rttMs > SLOW_MS,
      on: current === i.server,
    });
  }
  if (current !== "auto" && !eight.some((i) => i.server === current)) {
    rows.push({ value: current, name: t("setup.ingest.custom"), host: hostOf(current), time: DASH, slow: false, on: true, custom: true });
  }
  return rows;
}

// fastestIngest: the measured server with the smallest time, or null.
export function fastestIngest(list) {
  let best = null;
  for (const i of Array.isArray(list?.ingests) ? list.ingests : []) if (timed(i) && (!best || i.rttMs < best.rttMs)) best = i;
  return best;
}

// obsChecklist gives the OBS step's rows: { id, state (ok, warn, bad,
// neutral), label, detail }.
export function obsChecklist(s) {
  const st = s ?? {};
  const yes = t("common.yes");
  let keyframe;
  if (!st.outputMode) keyframe = ["neutral", DASH];
  else if (st.outputMode !== "advanced") keyframe = ["warn", t("setup.obs.keyframeSimple")];
  else if (!st.keyframeSeconds) keyframe = ["warn", t("setup.obs.keyframeAuto")];
  else keyframe = st.keyframeOk ? ["ok", t("setup.obs.keyframeOk", { s: st.keyframeSeconds })] : ["warn", t("setup.obs.keyframeBad", { s: st.keyframeSeconds })];
  const row = (id, state, label, detail) => ({ id, state, label: t(label), detail: String(detail) });
  return [
    row("running", st.running ? "ok" : "bad", "setup.obs.running", st.running ? (st.version ? `OBS ${st.version}` : yes) : t("setup.obs.notRunning")),
    row("wsFound", st.webSocketFound ? "ok" : "warn", "setup.obs.wsFound", st.webSocketFound ? yes : t("setup.obs.wsMissing")),
    row("wsEnabled", st.webSocketEnabled ? "ok" : "warn", "setup.obs.wsEnabled", st.webSocketEnabled ? yes : t("setup.obs.notEnabled")),
    row(
      "connected",
      st.connected ? "ok" : st.authFailed ? "bad" : "neutral",
      "setup.obs.connected",
      st.connected ? t("setup.obs.authenticated") : st.authFailed ? t("setup.obs.authFailedShort") : DASH,
    ),
    row("points", st.pointsToZentu ? "ok" : "warn", "setup.obs.points", st.server || (st.pointsToZentu ? yes : t("setup.obs.notYet"))),
    row("overlay", st.overlayPresent ? "ok" : "neutral", "setup.obs.overlay", st.overlayPresent ? yes : DASH),
    row("backup", st.hasBackup ? "ok" : "neutral", "setup.obs.backup", st.hasBackup ? t("setup.obs.backupSaved") : DASH),
    row("keyframe", keyframe[0], "setup.obs.keyframe", keyframe[1]),
  ];
}

// obsButtons tells which OBS actions are possible and which is primary.
export function obsButtons(s, { busy, hasRoute }) {
  const st = s ?? {};
  const enable = !busy && Boolean(st.webSocketFound) && !st.webSocketEnabled && !st.running;
  const apply = !busy && Boolean(hasRoute) && Boolean(st.running) && Boolean(st.webSocketEnabled) && Boolean(st.connected);
  return {
    enable: { possible: enable, primary: enable },
    apply: { possible: apply, primary: apply },
    revert: { possible: !busy && Boolean(st.hasBackup), primary: false },
    refresh: { possible: !busy, primary: false, spinning: Boolean(busy) },
  };
}

// obsInstruction gives the single instruction: { kind (error, ok, warn,
// wait, info), text, retry }, first match wins.
export function obsInstruction(s, error) {
  const st = s ?? {};
  if (error) return { kind: "error", text: String(error), retry: true };
  if (st.pointsToZentu && (st.overlayPresent || !st.running)) {
    return { kind: "ok", text: t(st.overlayPresent ? "setup.obs.ok" : "setup.obs.okNoOverlay") };
  }
  if (!st.webSocketFound) return { kind: "info", text: t("setup.obs.firstRun") };
  if (!st.webSocketEnabled) return st.running ? { kind: "warn", text: t("setup.obs.enableCloseObs") } : { kind: "info", text: t("setup.obs.enableReady") };
  if (!st.running) return { kind: "info", text: t("setup.obs.startObs") };
  if (!st.connected) return { kind: "wait", text: t("setup.obs.connecting") };
  return { kind: "info", text: t("setup.obs.readyApply") };
}

// keyframeHint: the advice about OBS's keyframe interval, or null.
export function keyframeHint(s) {
  if (!s?.outputMode) return null;
  if (s.outputMode === "advanced") return s.keyframeOk ? null : t("setup.obs.keyframeHintAdvanced");
  return t("setup.obs.keyframeHintSimple");
}

// obsFailure turns a failed OBS action into its text: the table's text for
// a known detail code, else the detail (or message) as the backend gave it.
export function obsFailure(err) {
  const detail = err?.detail || "";
  if (detail) {
    const key = `error.${detail}`;
    const text = t(key);
    return text === key ? detail : text;
  }
  return errorText(err);
}

// nextAllowed: Next on the OBS step waits for OBS to point here, except
// for Streamlabs.
export function nextAllowed(step, workflow, status) {
  return step !== OBS || workflow === "streamlabs" || status?.pointsToZentu === true;
}

// streamStage gives step 6's stage over the chosen routes of the state: 2
// and that route when one has video, 1 when one has a source, else 0.
export function streamStage(state, routeIds) {
  const routes = (state?.routes ?? []).filter((r) => routeIds.includes(r?.id));
  const video = routes.find((r) => r.source?.media?.video);
  if (video) return { stage: 2, route: video };
  return { stage: routes.some((r) => r.source) ? 1 : 0, route: null };
}

// mediaLine describes received media: "H.264 1280×720 30 fps, AAC 44.1 kHz,
// 2.5 Mbps".
export function mediaLine(media) {
  const v = media?.video ?? {};
  const parts = [`${v.codec ?? "?"} ${v.width ?? 0}×${v.height ?? 0} ${Math.round(Number(v.fps) || 0)} fps`];
  const a = media?.audio;
  if (a) parts.push(`${a.codec ?? "?"} ${(Number(a.sampleRate) || 0) / 1000} kHz`);
  if (Number.isFinite(media?.bitrateKbps)) parts.push(fmtKbps(media.bitrateKbps));
  return parts.join(", ");
}

// ---- page state ----

const view = {
  step: 1,
  platforms: null,
  platformsAsked: false,
  ingests: null,
  ingestsAsked: false,
  measuring: false,
  chosen: null,
  typed: {},
  obs: null,
  obsBusy: false,
  obsError: "",
  applied: false,
};

let root = null;
let parts = null; // the chrome's elements
let pollTimer = null;
let polling = false;
let stage = null; // step 6's stage as last drawn
let recorder = null; // step 5's hotkey recorder while shown
let ingestUpdater = null;
let fieldsUpdater = null;
let topObserver = null;

const workflow = () => workflowOf(cfg());
const routesNow = () => cfg().routes ?? [];
const platformsNow = () => chosenPlatforms(view.chosen, routesNow(), workflow());
const routesChosen = () => chosenRoutes(routesNow(), platformsNow());

function button(label, onClick, { cls = "btn", iconName, disabled } = {}) {
  return h("button", { type: "button", class: cls, disabled, onClick }, iconName ? icon(iconName) : null, h("span", null, label));
}

function line(kind, text, extra) {
  return h("div", { class: `su-line ${kind}`, role: kind === "error" ? "alert" : "status" }, h("span", null, text), extra ?? null);
}

// ---- moving ----

function go(target, dir) {
  const n = landStep(target, dir, workflow());
  if (n === OBS && n !== view.step) {
    view.obs = null;
    view.obsError = "";
  }
  view.step = n;
  history.replaceState(null, "", `#setup/${n}`);
  render(dir);
  window.scrollTo(0, 0);
}

async function next() {
  if (view.step === 2 && !(await savePlatforms())) return;
  go(view.step + 1, 1);
}

async function finish(skipped) {
  const saved = await saveConfig({ app: { setupDone: true, seenVersion: store.state?.version ?? "" } }, false);
  if (!saved) return;
  if (skipped) toast({ title: t("setup.skipped"), text: t("setup.skippedText") }, "ok");
  else toast({ title: t("setup.done"), text: t("setup.doneText") }, "ok");
  view.step = 1;
  location.hash = "#dashboard";
}

// ---- rendering ----

function buildChrome() {
  const count = h("span", { class: "su-count" });
  const fill = h("i", { class: "su-fill" });
  const nodes = h("ol", { class: "su-nodes" });
  const body = h("div", { class: "su-body" });
  // Back and Next stay the same buttons while the steps change under them,
  // so a redraw never takes a click away from them.
  const back = button(t("setup.back"), () => go(view.step - 1, -1), { cls: "btn su-back" });
  const fwd = button(t("setup.next"), () => (view.step === LAST ? finish(false) : next()), { cls: "btn primary su-next" });
  const backSlot = h("span", null, back);
  const foot = h("footer", { class: "su-foot" }, backSlot, fwd);
  const card = h("div", { class: "su-card" }, body, foot);
  root.replaceChildren(
    h(
      "header",
      { class: "su-head" },
      h("div", null, h("span", { class: "su-eyebrow" }, t("nav.setup")), count),
      button(t("setup.skip"), () => finish(true), { cls: "btn quiet su-skip" }),
    ),
    h("div", { class: "su-progress" }, h("div", { class: "su-bar" }, fill), nodes),
    card,
  );
  parts = { count, fill, nodes, body, back, backSlot, fwd, card };
}

function drawChrome() {
  const w = workflow();
  const p = progress(view.step, w);
  setText(parts.count, t("setup.count", { n: p.n, total: p.total }));
  parts.fill.style.width = `${p.fill * 100}%`;
  parts.nodes.replaceChildren(
    ...visibleSteps(w).map((n, i) => {
      const done = n < view.step;
      const cur = n === view.step;
      return h(
        "li",
        { class: `su-node${done ? " done" : ""}${cur ? " current" : ""}`, dataset: { step: String(n) } },
        h(
          "button",
          { type: "button", disabled: !done, "aria-current": cur ? "step" : null, onClick: () => go(n, -1) },
          h("span", { class: "su-dot" }, done ? icon("check") : String(i + 1)),
          h("span", { class: "su-label" }, t(`setup.step.${STEPS[n - 1]}`)),
        ),
      );
    }),
  );
  drawFoot();
}

function drawFoot() {
  const { back, backSlot, fwd } = parts;
  if (view.step === 1) back.remove();
  else if (!back.parentNode) backSlot.append(back);
  setText(back.lastChild, t("setup.back"));
  setText(fwd.lastChild, t(view.step === LAST ? "setup.finish" : "setup.next"));
  fwd.disabled = view.step !== LAST && !nextAllowed(view.step, workflow(), view.obs);
}

const BUILD = [null, workflowStep, platformStep, addressStep, obsStep, delayStep, streamStep];

// render replaces the card's body; dir is the direction of a step change
// (0 for a redraw in place).
function render(dir = 0) {
  if (!root || !store.config || !parts) return;
  redraw.rendered();
  recorder?.cancel();
  recorder = null;
  ingestUpdater = null;
  fieldsUpdater = null;
  const before = parts.card.getBoundingClientRect().height;
  const content = BUILD[view.step]();
  parts.body.replaceChildren(content);
  drawChrome();
  const after = parts.card.getBoundingClientRect().height;
  if (before > 0 && Math.abs(after - before) >= 2 && parts.card.animate) {
    parts.card.animate([{ height: `${before}px` }, { height: `${after}px` }], { duration: GLIDE_MS, easing: "cubic-bezier(0.2, 0.8, 0.2, 1)" });
  }
  if (dir !== 0 && content.animate) {
    content.animate([{ opacity: 0, transform: `translateX(${dir > 0 ? 24 : -24}px)` }, { opacity: 1, transform: "none" }], { duration: 260, easing: "ease-out" });
  }
  if (view.step === 6) stage = stageKey();
  afterRender();
}

function afterRender() {
  if (view.step === 2 && !view.platformsAsked) redraw.loading(loadPlatforms);
  if (view.step === OBS && workflow() !== "streamlabs" && !view.obs && !view.obsBusy && !view.obsError) redraw.loading(inspect);
}

// refresh renders now, or once the user is done with a field or a press.
const redraw = politeRedraw(() => render());
const refresh = () => redraw.refresh();

function stepHead(title, text) {
  return [h("h2", { class: "su-title" }, t(title)), h("p", { class: "su-text" }, t(text))];
}

function choice({ on, onClick, art, title, desc, data }) {
  return h(
    "button",
    { type: "button", class: on ? "su-choice on" : "su-choice", "aria-pressed": String(on), dataset: data, onClick },
    h("span", { class: "su-art" }, art),
    h("span", { class: "su-choice-text" }, h("b", null, title), h("span", null, desc)),
  );
}

// ---- step 1: workflow ----

function workflowArt(id) {
  if (id === "multistream") {
    return h(
      "svg",
      { class: "icon su-branch", viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": 2, "stroke-linecap": "round", "aria-hidden": "true" },
      h("circle", { cx: 6, cy: 5, r: 2 }),
      h("circle", { cx: 6, cy: 19, r: 2 }),
      h("circle", { cx: 18, cy: 9, r: 2 }),
      h("path", { d: "M6 7v10M18 11c0 4-6 3-12 6" }),
    );
  }
  return h("i", { class: `su-logo ${id}`, "aria-hidden": "true" });
}

function workflowStep() {
  const current = workflow();
  const cards = WORKFLOWS.map((id) =>
    choice({
      on: id === current,
      data: { workflow: id },
      art: workflowArt(id),
      title: t(`setup.workflow.${id}`),
      desc: t(`setup.workflow.${id}.desc`),
      onClick: async () => {
        if (id === workflow()) return;
        if (!(await saveConfig({ app: { workflow: id } }, false))) return;
        view.chosen = null;
        for (const c of cards) {
          const on = c.dataset.workflow === id;
          c.classList.toggle("on", on);
          c.setAttribute("aria-pressed", String(on));
        }
        if (root) drawChrome();
      },
    }),
  );
  return h("div", { class: "su-step su-s1" }, stepHead("setup.s1.title", "setup.s1.text"), h("div", { class: "su-choices" }, cards));
}

// ---- step 2: platforms ----

async function loadPlatforms() {
  view.platformsAsked = true;
  const list = await attempt(() => api.platforms());
  if (Array.isArray(list)) view.platforms = list;
  else view.platforms = [];
  if (view.step === 2) refresh();
}

async function loadIngests(probe) {
  if (!probe) view.ingestsAsked = true;
  const list = await attempt(() => api.twitchIngests(probe));
  if (list && typeof list === "object") view.ingests = list;
  return list;
}

function platformNote(p) {
  if (p.needsServer) return t("setup.platform.needsServer");
  if (p.id === "twitch") return t("setup.platform.twitch");
  return t("setup.platform.server", { server: p.defaultServer ?? "" });
}

function platformStep() {
  const w = workflow();
  const head = stepHead("setup.s2.title", w === "multistream" ? "setup.s2.textMulti" : "setup.s2.text");
  if (view.platforms === null) return h("div", { class: "su-step su-s2" }, head, h("p", { class: "su-text" }, t("common.loading")));
  const cards = view.platforms.map((p) =>
    choice({
      on: false,
      data: { platform: p.id },
      art: platformBadge(p.id),
      title: p.name,
      desc: platformNote(p),
      onClick: () => pick(p.id),
    }),
  );
  const fields = h("div", { class: "su-fold su-fields" });
  const ingest = h("div", { class: "su-fold su-ingest" });
  const fieldEls = new Map();

  // The server fields: one per chosen platform that needs a server; a
  // field stays while shown, so what is typed survives other clicks.
  fieldsUpdater = () => {
    const chosen = platformsNow();
    for (const c of cards) {
      const on = chosen.includes(c.dataset.platform);
      c.classList.toggle("on", on);
      c.setAttribute("aria-pressed", String(on));
    }
    const need = chosen.filter((id) => presetFor(id, view.platforms).needsServer);
    for (const [id, el] of fieldEls) if (!need.includes(id)) (el.remove(), fieldEls.delete(id));
    for (const id of need) {
      if (fieldEls.has(id)) continue;
      const preset = presetFor(id, view.platforms);
      const route = routesNow().find((r) => r.platform === id);
      const input = h("input", {
        type: "text",
        class: "text su-server",
        placeholder: t("setup.serverPlaceholder"),
        dataset: { platform: id },
        onInput: () => {
          view.typed[id] = input.value;
        },
      });
      input.value = view.typed[id] ?? route?.server ?? "";
      const el = h("label", { class: "su-field" }, h("span", null, t("setup.serverFor", { name: preset.name })), input, h("small", null, t("setup.serverHint")));
      fieldEls.set(id, el);
      fields.append(el);
    }
    fields.classList.toggle("open", need.length > 0);
    const twitch = chosen.includes("twitch");
    ingest.classList.toggle("open", twitch);
    if (twitch && !ingest.firstChild) ingest.append(ingestBlock());
    if (twitch && !view.ingestsAsked) loadIngests(false).then(() => ingestUpdater?.());
  };
  fieldsUpdater();
  return h("div", { class: "su-step su-s2" }, head, h("div", { class: "su-choices su-platforms" }, cards), fields, ingest);
}

function pick(id) {
  const w = workflow();
  const now = platformsNow();
  if (w === "multistream") view.chosen = now.includes(id) ? now.filter((x) => x !== id) : [...now, id];
  else view.chosen = [id];
  fieldsUpdater?.();
}

function ingestBlock() {
  const list = h("div", { class: "su-ingests", role: "listbox" });
  const measure = h("button", { type: "button", class: "btn su-measure", onClick: measureIngests });
  ingestUpdater = () => {
    const anyTime = (view.ingests?.ingests ?? []).some(timed);
    measure.disabled = view.measuring;
    measure.replaceChildren(view.measuring ? h("span", { class: "spinner", "aria-hidden": "true" }) : icon("refresh"), h("span", null, t(anyTime ? "setup.ingest.again" : "setup.ingest.measure")));
    if (!view.ingests) {
      list.replaceChildren(h("p", { class: "su-text" }, t("common.loading")));
      return;
    }
    list.replaceChildren(
      ...ingestRows(view.ingests, cfg().twitch?.ingest).map((row) =>
        h(
          "button",
          { type: "button", role: "option", class: `su-ingest-row${row.on ? " on" : ""}`, "aria-selected": String(row.on), dataset: { value: row.value }, onClick: () => chooseIngest(row) },
          h("span", { class: "su-ingest-name" }, row.name),
          h("span", { class: "su-ingest-host mono" }, row.host),
          h("span", { class: `su-ingest-time mono${row.slow ? " slow" : ""}` }, row.time),
        ),
      ),
    );
  };
  ingestUpdater();
  return h("div", null, h("div", { class: "su-ingest-head" }, h("b", null, t("setup.ingest.title")), measure), list);
}

async function chooseIngest(row) {
  if (row.on) return;
  const saved = await saveConfig({ twitch: { ingest: row.value } }, t("setup.ingest.saved", { name: row.name }));
  if (saved) ingestUpdater?.();
}

async function measureIngests() {
  if (view.measuring) return;
  view.measuring = true;
  ingestUpdater?.();
  toast({ title: t("setup.ingest.measuring"), text: t("setup.ingest.measuringText") }, "info");
  try {
    const list = await loadIngests(true);
    const stored = cfg().twitch?.ingest || "auto";
    const best = fastestIngest(list);
    if (list && stored === "auto" && best) toast({ title: t("setup.ingest.closest", { name: `${best.name} · ${best.rttMs} ms` }) }, "ok");
  } finally {
    view.measuring = false;
    ingestUpdater?.();
  }
}

async function savePlatforms() {
  const out = applyPlatforms({ chosen: platformsNow(), typed: view.typed, routes: routesNow(), presets: view.platforms, workflow: workflow() });
  if (out.error === "pick") {
    toast(t("setup.platform.pick"), "warn");
    return false;
  }
  if (out.error) {
    toast({ title: t("setup.serverMissing", { name: out.name }), text: t("setup.serverHint") }, "warn");
    return false;
  }
  view.chosen = platformsNow();
  return (await saveRoutes(out.routes, false)) !== null;
}

// ---- step 3: address ----

function addressStep() {
  const routes = routesChosen();
  const fields = routes.map((r) =>
    h("div", { class: "su-address", dataset: { route: r.id } }, routes.length > 1 ? h("span", { class: "su-address-name" }, r.name) : null, secretField(localAddress(r, store.state, cfg()), { accent: true })),
  );
  const names = routes.map((r) => r.name).join(", ") || DASH;
  return h(
    "div",
    { class: "su-step su-s3" },
    stepHead("setup.s3.title", workflow() === "streamlabs" ? "setup.s3.textStreamlabs" : "setup.s3.text"),
    fields,
    line("ok", t("setup.s3.key", { name: names })),
  );
}

// ---- step 4: OBS ----

async function inspect() {
  view.obsBusy = true;
  render();
  try {
    const s = await api.obs();
    if (!root || view.step !== OBS) return;
    view.obs = s && typeof s === "object" ? s : {};
    if (view.obs.authFailed) view.obsError = t("setup.obs.authFailed");
    else if (view.obs.error && view.obs.webSocketEnabled && !view.obsError) view.obsError = String(view.obs.error);
  } catch (err) {
    view.obsError = errorText(err);
  } finally {
    view.obsBusy = false;
    if (root && view.step === OBS) refresh();
  }
}

async function obsAction(call, doneKey) {
  view.obsBusy = true;
  view.obsError = "";
  render();
  try {
    const s = await call();
    view.obs = s;
    if (doneKey === "setup.obs.applied") view.applied = true;
    toast({ title: t("setup.obs.title"), text: t(doneKey) }, "ok");
  } catch (err) {
    view.obsError = obsFailure(err);
  } finally {
    view.obsBusy = false;
    if (root && view.step === OBS) refresh();
  }
}

function retry() {
  view.obsError = "";
  redraw.loading(inspect);
}

// poll asks OBS quietly; an answer is kept only when it differs and the
// user is still on the step, and a failure waits for the next tick.
async function poll() {
  if (!root || view.step !== OBS || view.obsBusy || !view.obs || polling || workflow() === "streamlabs") return;
  polling = true;
  try {
    const s = await api.obs();
    if (!root || view.step !== OBS || view.obsBusy || JSON.stringify(s) === JSON.stringify(view.obs)) return;
    view.obs = s;
    if (s?.authFailed) view.obsError = t("setup.obs.authFailed");
    else if (s?.connected) view.obsError = "";
    refresh();
  } catch {
    // the next tick tries again
  } finally {
    polling = false;
  }
}

function obsStep() {
  const head = stepHead("setup.s4.title", "setup.s4.text");
  if (workflow() === "streamlabs") return h("div", { class: "su-step su-s4" }, head, line("info", t("setup.s4.streamlabs")));
  if (!view.obs) {
    if (view.obsError) return h("div", { class: "su-step su-s4" }, head, instruction(obsInstruction(null, view.obsError)));
    return h("div", { class: "su-step su-s4" }, head, line("wait", t("setup.obs.checking"), h("span", { class: "spinner", "aria-hidden": "true" })));
  }
  const s = view.obs;
  const routes = routesChosen();
  const b = obsButtons(s, { busy: view.obsBusy, hasRoute: routes.length > 0 });
  const cls = (x) => (x.primary ? "btn primary" : "btn");
  const list = h(
    "ul",
    { class: "su-check" },
    obsChecklist(s).map((r) => h("li", { class: `su-check-row ${r.state}`, dataset: { id: r.id } }, h("i", { class: "su-mark", "aria-hidden": "true" }), h("span", null, r.label), h("span", { class: "su-detail" }, r.detail))),
  );
  const buttons = h(
    "div",
    { class: "su-obs-buttons" },
    button(t("setup.obs.enableWs"), () => obsAction(() => api.obsEnableWebSocket(), "setup.obs.wsDone"), { cls: `${cls(b.enable)} su-obs-enable`, disabled: !b.enable.possible }),
    button(t("setup.obs.apply"), () => obsAction(() => api.obsApply({ route: routesChosen()[0]?.id ?? "", server: true, overlay: true }), "setup.obs.applied"), {
      cls: `${cls(b.apply)} su-obs-apply`,
      disabled: !b.apply.possible,
    }),
    button(t("setup.obs.revert"), () => obsAction(() => api.obsRevert(), "setup.obs.reverted"), { cls: "btn su-obs-revert", disabled: !b.revert.possible }),
    h(
      "button",
      { type: "button", class: "btn su-obs-refresh", disabled: !b.refresh.possible, onClick: retry },
      b.refresh.spinning ? h("span", { class: "spinner", "aria-hidden": "true" }) : icon("refresh"),
      h("span", null, t("setup.obs.refresh")),
    ),
  );
  const hint = keyframeHint(s);
  return h("div", { class: "su-step su-s4" }, head, list, buttons, instruction(obsInstruction(s, view.obsError)), hint ? line("warn", hint) : null);
}

function instruction(ins) {
  const el = line(ins.kind, ins.text, ins.retry ? button(t("setup.obs.retry"), retry, { cls: "btn su-retry" }) : null);
  el.classList.add("su-instruction");
  return el;
}

// ---- step 5: delay and hotkey ----

function delayStep() {
  const c = cfg();
  const current = store.state?.delay?.seconds;
  const presets = c.delay?.presets ?? [];
  const choices = h(
    "div",
    { class: "su-presets", role: "radiogroup" },
    presets.map((s) =>
      h(
        "button",
        {
          type: "button",
          role: "radio",
          class: s === current ? "su-preset on" : "su-preset",
          "aria-checked": String(s === current),
          dataset: { seconds: String(s) },
          onClick: async (e) => {
            const el = e.currentTarget;
            const ok = await attempt(() => api.delay("select", s));
            if (ok === undefined) return;
            for (const b of choices.children) {
              const on = b === el;
              b.classList.toggle("on", on);
              b.setAttribute("aria-checked", String(on));
            }
            toast({ title: t("save.saved"), text: t("setup.s5.saved") }, "ok", 1800);
          },
        },
        `${s} ${t("unit.s")}`,
      ),
    ),
  );
  recorder = hotkeyRecorder(c.hotkeys?.toggle ?? "", async (key) => {
    const saved = await saveConfig({ hotkeys: { toggle: key } }, t("setup.s5.hotkeySaved", { key: hotkeyLabel(key) }));
    if (saved) reloadHotkeys();
  });
  return h(
    "div",
    { class: "su-step su-s5" },
    stepHead("setup.s5.title", "setup.s5.text"),
    h("h3", { class: "su-sub" }, t("setup.s5.delay")),
    choices,
    h("h3", { class: "su-sub" }, t("setup.s5.hotkey")),
    recorder,
    h("p", { class: "su-text" }, t(isDesktop ? "setup.s5.global" : "setup.s5.desktopOnly")),
  );
}

// ---- step 6: summary ----

function stageKey() {
  const st = streamStage(store.state, routesChosen().map((r) => r.id));
  return `${st.stage}|${st.route?.id ?? ""}`;
}

function streamStep() {
  const c = cfg();
  const routes = routesChosen();
  const st = streamStage(store.state, routes.map((r) => r.id));
  let streamLine = null;
  if (st.stage === 1) streamLine = line("wait", t("setup.s6.checking"), h("span", { class: "spinner", "aria-hidden": "true" }));
  else if (st.stage === 2) streamLine = line("ok", t("setup.s6.received", { media: mediaLine(st.route.source.media), name: st.route.name }));
  const obsOk = workflow() === "obs" && view.obs?.pointsToZentu === true;
  let targets = routes.map((r) => r.name).join(", ") || DASH;
  if (routes.some((r) => r.platform === "twitch")) {
    const ingest = c.twitch?.ingest || "auto";
    targets += ` · ${ingest === "auto" ? t("setup.ingest.auto") : hostOf(ingest)}`;
  }
  const row = (state, label, detail) => h("li", { class: `su-check-row ${state}` }, h("i", { class: "su-mark", "aria-hidden": "true" }), h("span", null, label), h("span", { class: "su-detail" }, detail));
  const list = h(
    "ul",
    { class: "su-check su-summary" },
    obsOk ? row("ok", t("setup.sum.obsOk"), t("setup.sum.obsOkDetail")) : row("warn", t("setup.sum.manual"), ""),
    row("ok", t("setup.step.platform"), targets),
    row("ok", t("setup.sum.delay"), `${store.state?.delay?.seconds ?? c.delay?.seconds ?? 0} ${t("unit.s")}`),
    row("ok", t("setup.sum.hotkey"), hotkeyLabel(c.hotkeys?.toggle ?? "")),
  );
  const addresses = obsOk
    ? null
    : routes.map((r) => h("div", { class: "su-address", dataset: { route: r.id } }, h("span", { class: "su-address-name" }, r.name), secretField(localAddress(r, store.state, c))));
  return h("div", { class: "su-step su-s6" }, stepHead("setup.s6.title", "setup.s6.text"), h("div", { class: "su-stream" }, streamLine), list, addresses);
}

// ---- the page record ----

// watchTop keeps --topH at the top bar's height, so the page fills the
// window below it.
function watchTop() {
  const bar = document.getElementById("topbar");
  if (!bar || !globalThis.ResizeObserver) return;
  topObserver = new ResizeObserver(() => root?.style.setProperty("--topH", `${Math.round(bar.getBoundingClientRect().height)}px`));
  topObserver.observe(bar);
}

function startPoll() {
  clearInterval(pollTimer);
  pollTimer = setInterval(poll, POLL_MS);
}

export default {
  id: "setup",
  label: () => t("nav.setup"),
  mount(el, sub) {
    root = h("section", { class: "page page-setup" });
    el.append(root);
    redraw.attach(root);
    const n = stepOf(sub, workflow());
    if (n !== null) view.step = n;
    if (view.step === ADDRESS && workflow() === "obs") view.step = 2;
    if (view.step === OBS) {
      view.obs = null;
      view.obsError = "";
    }
    buildChrome();
    render();
    startPoll();
    watchTop();
  },
  route(sub) {
    const n = stepOf(sub, workflow());
    if (n === null || n === view.step) return;
    go(n, n > view.step ? 1 : -1);
  },
  update(reason) {
    if (!root) return;
    if (reason === "state" && view.step === LAST && stageKey() !== stage) render();
    if (reason === "config") refresh();
  },
  unmount() {
    recorder?.cancel();
    recorder = null;
    clearInterval(pollTimer);
    pollTimer = null;
    topObserver?.disconnect();
    topObserver = null;
    redraw.detach();
    root = null;
    parts = null;
    ingestUpdater = null;
    fieldsUpdater = null;
  },
};
