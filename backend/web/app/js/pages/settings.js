// The settings page: a jump list of seven tabs and the open tab's sections,
// addressed as #settings/<tab>. Every change sends a merge patch of that
// one field (routes always as the whole list, read at the moment of the
// click), and the page shows what the backend answered.
//
// A "config" change renders the tab again, except while a text field or
// drop-down of the page has the focus: then the render waits until the
// focus has left them, so typing is never lost. The tab, the open route
// card, the loaded lists and the game shown live in module scope and
// survive remounts.
import { attempt, cfg, reloadHotkeys, saveConfig, saveRoutes } from "../actions.js";
import { api } from "../api.js";
import { invoke, isDesktop } from "../desktop.js";
import { platformName } from "../format.js";
import { GAMES, gameName, modePatch, selectedGame } from "../games.js";
import { t } from "../i18n.js";
import { BUILTIN_PRESETS, MAX_OWN_PRESETS, MAX_PRESET_NAME, builtinPreset, presetLabel } from "../presets.js";
import { setConfig, store } from "../store.js";
import {
  confirmDialog,
  errorText,
  h,
  hotkeyRecorder,
  icon,
  numberInput,
  orow,
  platformBadge,
  politeRedraw,
  sec,
  secretField,
  segmented,
  select,
  toast,
  toggle,
} from "../ui.js";

export const TABS = ["delay", "platforms", "network", "hotkeys", "cs2", "obs", "app"];

const MAX_SECONDS = 600;
const MAX_ROUTE_NAME = 40;
const SPOT_MS = 8000;
const MODES = ["off", "hint", "auto"];
const HOTKEY_ACTIONS = ["toggle", "cycle", "enable", "live", "overlay", "clip"];
// The phases each game reports, in the order the rows show them.
const RULES = {
  cs2: ["onLive", "onWarmup", "onHalftime", "onGameOver", "onMenu"],
  dota2: ["onLive", "onWarmup", "onGameOver", "onMenu"],
  lol: ["onLive", "onGameOver", "onMenu"],
};
const GAME_FILE = "gamestate_integration_zentudelay.cfg";

// ---- pure parts ----

// nextRouteId gives base when no route has it, else the first free of
// base-2, base-3 and so on.
export function nextRouteId(base, routes) {
  const taken = new Set((routes ?? []).map((r) => r?.id));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}-${n}`)) return `${base}-${n}`;
}

// newRoute is the route "Add platform" appends for a platform preset, or a
// custom route while the presets are not loaded; it starts switched off.
export function newRoute(preset, routes) {
  if (!preset) {
    return { id: nextRouteId("custom", routes), name: t("settings.platforms.newName"), platform: "custom", enabled: false, server: "", followDelay: true };
  }
  const server = preset.id === "twitch" ? "" : (preset.defaultServer ?? "");
  return { id: nextRouteId(preset.id, routes), name: preset.name, platform: preset.id, enabled: false, server, followDelay: true };
}

const ownCount = (presets) => (presets ?? []).filter((s) => !builtinPreset(s)).length;

// addPresetDecision decides what the add field does with a value: "range"
// (outside 1 to 600, or no number), "active" (already a preset), "builtin"
// (a built-in preset that is off: switched on instead of copied), "full"
// (no room for another own preset) or "add". The last two that save give
// the new list, ascending.
export function addPresetDecision(value, presets) {
  const list = presets ?? [];
  if (!Number.isInteger(value) || value < 1 || value > MAX_SECONDS) return { result: "range" };
  if (list.includes(value)) return { result: "active" };
  const next = [...list, value].sort((a, b) => a - b);
  if (builtinPreset(value)) return { result: "builtin", presets: next };
  if (ownCount(list) >= MAX_OWN_PRESETS) return { result: "full" };
  return { result: "add", presets: next };
}

// ownPresetName is the name kept for an own preset's name field: the
// trimmed text, held to its length, or null when that is empty or the
// default name, so the default follows the language.
export function ownPresetName(text) {
  const name = [...String(text ?? "").trim()].slice(0, MAX_PRESET_NAME).join("");
  return name === "" || name === t("preset.custom") ? null : name;
}

const hasTime = (i) => Number.isFinite(i?.rttMs) && i.rttMs > 0;

// ingestOptions gives the Twitch server choices: automatic, then the
// servers by round-trip time (those without one last), then the current
// value when it is a server the list does not hold.
export function ingestOptions(ingests, current) {
  const list = (Array.isArray(ingests) ? ingests : []).filter((i) => typeof i?.server === "string" && i.server !== "");
  const rank = (i) => (hasTime(i) ? i.rttMs : Infinity);
  const sorted = list.map((i, n) => [i, n]).sort(([a, x], [b, y]) => rank(a) - rank(b) || x - y).map(([i]) => i);
  const options = [{ value: "auto", label: t("setup.ingest.auto") }];
  for (const i of sorted) options.push({ value: i.server, label: hasTime(i) ? `${i.name} · ${i.rttMs} ms` : String(i.name ?? i.server) });
  if (current && current !== "auto" && !sorted.some((i) => i.server === current)) options.push({ value: current, label: current });
  return options;
}

// closestIngest gives the measured server with the smallest time, or null.
export function closestIngest(ingests) {
  let best = null;
  for (const i of Array.isArray(ingests) ? ingests : []) if (hasTime(i) && typeof i.server === "string" && (!best || i.rttMs < best.rttMs)) best = i;
  return best;
}

// presetHotkeys gives the preset hotkey list after one preset's key
// changed: the others as they are, then that preset with its key unless
// the key was cleared.
export function presetHotkeys(list, seconds, key) {
  const rest = (Array.isArray(list) ? list : []).filter((p) => p?.seconds !== seconds);
  return key ? [...rest, { key, seconds }] : rest;
}

// ---- page state ----

const view = {
  tab: "delay",
  openRoute: null,
  platforms: null,
  platformsAsked: false,
  addPlatform: null,
  ingests: null,
  ingestsAsked: false,
  measuring: false,
  game: "cs2",
  gamePicked: false,
  setup: null,
  setupFailed: false,
  busy: false,
  autostart: null,
  autostartAsked: false,
  system: null,
  systemAsked: false,
  spotlight: false,
  ringUntil: 0,
  obsTesting: false,
  focusAdd: false,
};

let root = null;

// refresh renders now, or once the user is done with a field or a press.
const redraw = politeRedraw(() => render());
const refresh = () => redraw.refresh();

function render() {
  if (!root || !store.config) return;
  redraw.rendered();
  const c = cfg();
  const jump = h(
    "nav",
    { class: "set-jump", "aria-label": t("nav.settings") },
    TABS.map((tab) => h("a", { href: `#settings/${tab}`, class: tab === view.tab ? "active" : null, "aria-current": tab === view.tab ? "page" : null }, t(`settings.tab.${tab}`))),
  );
  root.replaceChildren(jump, h("div", { class: "set-main" }, BUILD[view.tab](c)));
  afterRender();
}

function afterRender() {
  if (view.focusAdd) {
    view.focusAdd = false;
    root.querySelector(".preset-add")?.focus();
  }
  runSpotlight();
  if (view.tab === "delay" && !view.systemAsked) loading(loadSystem);
  if (view.tab === "platforms" && !view.platformsAsked) loading(loadPlatforms);
  if (view.tab === "platforms" && !view.ingestsAsked && root.querySelector(".ingest")) loading(loadIngests);
  if (view.tab === "cs2" && !view.setup && !view.busy && !view.setupFailed) loading(loadSetup);
  if (view.tab === "app" && isDesktop && !view.autostartAsked) loading(loadAutostart);
}

// The loads in flight, each of whose answers draws the tab again.
const loading = (load) => redraw.loading(load);

// The spotlight scrolls the game-file button into view once it is there
// and rings it until it is clicked or 8 s pass; a render in between rings
// the new button for the rest of that time.
function runSpotlight() {
  const button = root.querySelector("[data-spot]");
  if (!button) return;
  if (view.spotlight) {
    view.spotlight = false;
    view.ringUntil = Date.now() + SPOT_MS;
    button.scrollIntoView({ block: "center", behavior: "smooth" });
  }
  const left = view.ringUntil - Date.now();
  if (left <= 0) return;
  button.classList.add("spot");
  button.addEventListener("click", () => {
    view.ringUntil = 0;
    button.classList.remove("spot");
  });
  setTimeout(() => button.classList.remove("spot"), left);
}

// applySub opens the tab a sub-route names; "cs2/file" also shows the game
// selected for automatic mode and asks for the spotlight.
function applySub(sub) {
  const [tab, part] = String(sub ?? "").split("/");
  if (TABS.includes(tab)) view.tab = tab;
  if (tab === "cs2" && part === "file") {
    showGame(selectedGame());
    view.spotlight = true;
  }
}

// ---- loads (once per document, except the game file) ----

async function loadSystem() {
  view.systemAsked = true;
  const sys = await attempt(() => api.system());
  if (sys && typeof sys === "object") {
    view.system = sys;
    refresh();
  }
}

async function loadPlatforms() {
  view.platformsAsked = true;
  const list = await attempt(() => api.platforms());
  if (Array.isArray(list) && list.length > 0) {
    view.platforms = list.filter((p) => typeof p?.id === "string");
    refresh();
  }
}

async function loadIngests() {
  view.ingestsAsked = true;
  const res = await attempt(() => api.twitchIngests(false));
  if (Array.isArray(res?.ingests)) {
    view.ingests = res.ingests;
    refresh();
  }
}

async function loadAutostart() {
  view.autostartAsked = true;
  try {
    view.autostart = (await invoke("get_autostart")) === true;
    refresh();
  } catch {
    // the setting's mirror stays on show
  }
}

function showGame(g) {
  if (view.gamePicked && view.game === g) return;
  view.gamePicked = true;
  view.game = g;
  view.setup = null;
  view.setupFailed = false;
}

// loadSetup runs after a render that showed the spinner for the game's
// missing setup; the answer is kept only while that game is still shown.
async function loadSetup() {
  const g = view.game;
  view.busy = true;
  const res = await attempt(() => api.game(g), t("settings.cs2.fileFailed", { game: gameName(g) }));
  if (view.game === g) {
    if (res && typeof res === "object") view.setup = res;
    else view.setupFailed = true;
  }
  view.busy = false;
  refresh();
}

// ---- saving ----

const patchOf = (section, key, value) => ({ [section]: { [key]: value } });

function save(section, key, value, what) {
  return saveConfig(patchOf(section, key, value), what);
}

// routesNow copies the route list as it is at this moment: another window
// may have changed it since the tab rendered.
function routesNow() {
  return structuredClone(cfg().routes ?? []);
}

function saveRoute(id, fields, what) {
  const list = routesNow();
  const route = list.find((r) => r.id === id);
  if (!route) return Promise.resolve(null);
  Object.assign(route, fields);
  return saveRoutes(list, what);
}

async function resetSection(section, what) {
  const ok = await confirmDialog({ title: t("settings.reset.title", { what }), text: t("settings.reset.text"), confirm: t("settings.reset.confirm"), danger: true });
  if (!ok) return;
  const res = await attempt(() => api.resetSection(section));
  if (!res?.config) return;
  setConfig(res.config);
  toast({ title: t("settings.reset.done"), text: what }, "ok");
  if (section === "hotkeys") reloadHotkeys();
}

function resetLink(section, what) {
  return h("button", { type: "button", class: "btn quiet", onClick: () => resetSection(section, what) }, t("settings.reset"));
}

// savePresets saves the preset list, ascending. The dashboard and the
// cycle hotkey need one preset at least, so an empty list is refused.
async function savePresets(list, focusAdd = false) {
  if (list.length === 0) {
    toast(t("settings.delay.lastPreset"), "warn");
    render();
    return null;
  }
  const saved = await saveConfig({ delay: { presets: [...list].sort((a, b) => a - b) } }, t("settings.delay.presets"));
  if (saved) {
    view.focusAdd = focusAdd;
    render();
    reloadHotkeys();
  }
  return saved;
}

// ---- small builders ----

// textField commits a changed text on change (Enter leaves the field);
// commit gets the text and gives the text the field shows afterwards.
function textField(value, { placeholder, maxLength, type = "text", label, commit }) {
  const input = h("input", {
    type,
    class: "text",
    placeholder,
    maxlength: maxLength,
    "aria-label": label,
    autocomplete: type === "password" ? "new-password" : "off",
    spellcheck: "false",
    onKeydown: (e) => {
      if (e.key === "Enter") input.blur();
    },
    onChange: () => {
      input.value = commit(input.value);
    },
  });
  input.value = value ?? "";
  return input;
}

function switchRow(title, desc, checked, onChange, opts) {
  const sw = toggle(checked, onChange);
  sw.input.setAttribute("aria-label", title);
  return orow(title, desc, sw, opts);
}

// boolRow is a switch of one boolean setting.
function boolRow(section, key, value, title, desc, opts) {
  return switchRow(title, desc, value, (v) => save(section, key, v, title), opts);
}

function numRow(title, desc, value, { min, max, unit, patch, sub }) {
  const field = numberInput(value, { min, max, unit, onChange: (v) => saveConfig(patch(v), title) });
  field.input?.setAttribute("aria-label", title);
  return orow(title, desc, field, { sub });
}

function group(title, ...extra) {
  return h("h3", { class: "set-group" }, h("span", null, title), extra);
}

function note(text, cls) {
  return h("p", { class: cls ? `set-note ${cls}` : "set-note" }, text);
}

function chip(text, cls) {
  return h("span", { class: cls ? `schip ${cls}` : "schip" }, text);
}

function button(label, onClick, { cls = "btn", iconName, disabled, spot } = {}) {
  return h("button", { type: "button", class: cls, disabled, onClick, dataset: spot ? { spot: "" } : undefined }, iconName ? icon(iconName) : null, h("span", null, label));
}

function linkButton(label, hash) {
  return button(label, () => {
    location.hash = hash;
  });
}

const seconds = (s) => `${s} ${t("unit.s")}`;

// ---- delay tab ----

function delayTab(c) {
  const d = c.delay ?? {};
  const strategy = d.strategy === "eco" ? "eco" : "standby";
  const delaySec = sec(
    t("settings.tab.delay"),
    { id: "set-delay", cur: t("settings.delay.cur", { s: d.seconds }), actions: resetLink("delay", t("settings.tab.delay")) },
    presetRows(d),
    orow(
      t("settings.delay.strategy"),
      t(`settings.delay.strategy.${strategy}`),
      segmented(
        ["standby", "eco"].map((v) => ({ value: v, label: t(`strategy.${v}`) })),
        strategy,
        (v) => save("delay", "strategy", v, t("settings.delay.strategy")),
      ),
    ),
    strategy === "standby"
      ? numRow(t("settings.delay.standby"), t("settings.delay.standbyDesc"), d.standbySeconds, { min: 30, max: MAX_SECONDS, unit: t("unit.s"), patch: (v) => patchOf("delay", "standbySeconds", v), sub: true })
      : null,
    boolRow("delay", "startDelayed", d.startDelayed === true, t("settings.delay.startDelayed"), t("settings.delay.startDelayedDesc")),
    boolRow("delay", "drainOnStop", d.drainOnStop !== false, t("settings.delay.drain"), t("settings.delay.drainDesc")),
    numRow(t("settings.delay.memory"), t("settings.delay.memoryDesc"), d.memoryMB, { min: 256, max: 16384, unit: "MB", patch: (v) => patchOf("delay", "memoryMB", v) }),
  );
  return [delaySec, clipSection(c)];
}

// presetRows: a switch per built-in preset, a name field per own preset
// and the add field while there is room for another.
function presetRows(d) {
  const presets = d.presets ?? [];
  const own = presets.filter((s) => !builtinPreset(s));
  const builtinRows = BUILTIN_PRESETS.map((p) =>
    switchRow(t(p.key), seconds(p.seconds), presets.includes(p.seconds), (on) => {
      const now = cfg().delay?.presets ?? [];
      savePresets(on ? [...new Set([...now, p.seconds])] : now.filter((s) => s !== p.seconds));
    }),
  );
  const ownRows = own.map((s) => {
    const name = textField(presetLabel(s, d), {
      maxLength: MAX_PRESET_NAME,
      label: t("settings.delay.name"),
      commit: (text) => renamePreset(s, text),
    });
    const remove = h(
      "button",
      { type: "button", class: "btn icon-btn", title: t("settings.delay.removePreset"), "aria-label": t("settings.delay.removePreset"), onClick: () => savePresets((cfg().delay?.presets ?? []).filter((x) => x !== s)) },
      "×",
    );
    return orow(seconds(s), null, [name, remove]);
  });
  let addRow = note(t("settings.delay.presetsFull"));
  if (own.length < MAX_OWN_PRESETS) {
    const add = h("input", {
      type: "text",
      inputmode: "numeric",
      class: "num preset-add",
      placeholder: t("settings.delay.add"),
      "aria-label": t("settings.delay.addOwn"),
      onKeydown: (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          addPreset(add);
        }
      },
    });
    addRow = orow(t("settings.delay.addOwn"), null, h("span", { class: "num-wrap" }, add, h("span", { class: "unit" }, t("unit.s"))));
  }
  return [
    group(t("settings.delay.builtin")),
    builtinRows,
    note(t("settings.delay.builtinNote")),
    group(t("settings.delay.own"), chip(t("settings.delay.ownCount", { n: own.length, max: MAX_OWN_PRESETS }))),
    ownRows,
    addRow,
  ];
}

function renamePreset(s, text) {
  const kept = ownPresetName(text);
  const stored = cfg().delay?.names?.[String(s)] ?? null;
  if (kept !== stored) saveConfig({ delay: { names: { [String(s)]: kept } } }, t("settings.delay.name"));
  return kept ?? t("preset.custom");
}

function addPreset(input) {
  const text = input.value.trim();
  if (text === "") return;
  const value = Math.round(Number(text));
  const decision = addPresetDecision(value, cfg().delay?.presets);
  switch (decision.result) {
    case "range":
      toast({ title: t("common.outOfRange"), text: t("common.range", { min: 1, max: MAX_SECONDS }) }, "warn");
      input.value = "";
      return;
    case "active":
      toast(t("settings.delay.duplicate", { s: value }), "warn");
      return;
    case "full":
      toast(t("settings.delay.presetsFull"), "warn");
      return;
    default:
      savePresets(decision.presets, true).then((saved) => {
        if (saved && decision.result === "builtin") toast(t("settings.delay.builtinOn", { name: t(builtinPreset(value).key) }), "ok");
      });
  }
}

function clipSection(c) {
  const clip = c.clip ?? {};
  const on = clip.enabled !== false;
  const rows = [boolRow("clip", "enabled", on, t("settings.clip.enabled"), t("settings.clip.enabledDesc"))];
  if (on) {
    rows.push(
      numRow(t("settings.clip.seconds"), t("settings.clip.secondsDesc"), clip.seconds ?? 60, { min: 5, max: MAX_SECONDS, unit: t("unit.s"), patch: (v) => patchOf("clip", "seconds", v), sub: true }),
      folderRow(clip.folder ?? ""),
    );
  }
  return sec(t("settings.clip.title"), { id: "set-clip" }, rows);
}

function folderRow(stored) {
  const fallback = view.system?.clipDefaultFolder || "";
  const folder = stored || fallback;
  const shown = folder ? secretField(folder) : h("span", { class: "set-muted" }, t("settings.clip.folder"));
  const controls = [];
  if (isDesktop) {
    controls.push(
      button(t("settings.clip.browse"), async () => {
        try {
          const picked = await invoke("pick_folder", { initial: stored || fallback || null });
          if (typeof picked === "string" && picked !== "") save("clip", "folder", picked, t("settings.clip.folderLabel"));
        } catch {
          // a failed picker does nothing, like a cancelled one
        }
      }, { iconName: "folder" }),
      // With no folder stored and the default not loaded there is nothing
      // to open.
      button(t("settings.clip.open"), async () => {
        try {
          await invoke("open_folder", { kind: "path", path: folder });
        } catch (err) {
          toast({ title: t("action.failed"), text: errorText(err) }, "error", 5000);
        }
      }, { iconName: "external", disabled: !folder }),
    );
    if (stored) controls.push(button(t("settings.clip.reset"), () => save("clip", "folder", "", t("settings.clip.folderLabel")), { cls: "btn quiet" }));
  }
  return orow(t("settings.clip.folderLabel"), shown, controls, { sub: true });
}

// ---- platforms tab ----

function presetOf(id) {
  return view.platforms?.find((p) => p.id === id);
}

function platformsTab(c) {
  const routes = c.routes ?? [];
  const cards = routes.length ? routes.map((r) => routeCard(r, c)) : note(t("settings.platforms.none"));
  const addControls = [];
  if (view.platforms?.length) {
    if (!presetOf(view.addPlatform)) view.addPlatform = view.platforms[0].id;
    const pick = select(
      view.platforms.map((p) => ({ value: p.id, label: p.name })),
      view.addPlatform,
      (v) => {
        view.addPlatform = v;
      },
    );
    pick.setAttribute("aria-label", t("settings.platforms.platform"));
    addControls.push(pick);
  }
  addControls.push(button(t("settings.platforms.add"), addPlatform, { cls: "btn primary", iconName: "plus" }));
  return sec(
    t("settings.tab.platforms"),
    { id: "set-platforms", cur: t("settings.platforms.cur", { n: routes.length }) },
    h("div", { class: "rcards" }, cards),
    h("div", { class: "set-add" }, addControls),
    note(t("settings.platforms.note")),
  );
}

function addPlatform() {
  const list = routesNow();
  const route = newRoute(view.platforms?.length ? presetOf(view.addPlatform) : null, list);
  view.openRoute = route.id;
  saveRoutes([...list, route], t("settings.platforms.added"));
}

async function removeRoute(r) {
  const ok = await confirmDialog({
    title: t("settings.platforms.removeTitle", { name: r.name }),
    text: t("settings.platforms.removeText"),
    confirm: t("settings.platforms.remove"),
    danger: true,
  });
  if (!ok) return;
  if (view.openRoute === r.id) view.openRoute = null;
  saveRoutes(routesNow().filter((x) => x.id !== r.id), t("settings.platforms.removed"));
}

function routeCard(r, c) {
  const open = view.openRoute === r.id;
  const enabledLabel = t(r.enabled ? "settings.platforms.enabled" : "settings.platforms.disabled", { name: r.name });
  const sw = toggle(r.enabled, (v) => saveRoute(r.id, { enabled: v }, t(v ? "settings.platforms.enabled" : "settings.platforms.disabled", { name: r.name })));
  sw.input.setAttribute("aria-label", enabledLabel);
  const line = h(
    "div",
    {
      class: "rcard-line",
      onClick: (e) => {
        if (e.target.closest("button, input, select, label, a, .secret")) return;
        view.openRoute = open ? null : r.id;
        render();
      },
    },
    platformBadge(r.platform),
    h("span", { class: "rcard-name" }, h("b", null, r.name), h("span", { class: "rcard-platform" }, platformName(r.platform, view.platforms))),
    chip(t(r.followDelay ? "settings.platforms.follows" : "settings.platforms.alwaysLive"), r.followDelay ? "accent" : null),
    sw,
    h("button", { type: "button", class: "btn icon-btn", title: t("settings.platforms.remove"), "aria-label": t("settings.platforms.remove"), onClick: () => removeRoute(r) }, icon("trash")),
    h("span", { class: "chev", "aria-hidden": "true" }),
  );
  return h("div", { class: open ? "rcard open" : "rcard", dataset: { route: r.id } }, line, open ? routeBody(r, c) : null);
}

function routeBody(r, c) {
  const preset = presetOf(r.platform);
  const name = textField(r.name, {
    maxLength: MAX_ROUTE_NAME,
    label: t("settings.platforms.name"),
    commit: (text) => {
      const stored = cfg().routes?.find((x) => x.id === r.id)?.name ?? r.name;
      const next = [...text.trim()].slice(0, MAX_ROUTE_NAME).join("");
      if (next === "") return stored;
      if (next !== stored) saveRoute(r.id, { name: next }, t("settings.platforms.name"));
      return next;
    },
  });
  const options = view.platforms?.length ? view.platforms.map((p) => ({ value: p.id, label: p.name })) : [{ value: r.platform, label: platformName(r.platform) }];
  const platform = select(options, r.platform, (v) => changePlatform(r.id, v));
  platform.setAttribute("aria-label", t("settings.platforms.platform"));
  let server;
  if (r.platform === "twitch" && !r.server) {
    server = orow(t("settings.platforms.server"), t("settings.platforms.twitchDesc"), ingestControl(c));
  } else {
    const field = textField(r.server, {
      placeholder: preset?.defaultServer || t("setup.serverPlaceholder"),
      label: t("settings.platforms.server"),
      commit: (text) => {
        const next = text.trim();
        const stored = cfg().routes?.find((x) => x.id === r.id)?.server ?? "";
        if (next !== stored) saveRoute(r.id, { server: next }, t("settings.platforms.server"));
        return next;
      },
    });
    server = orow(t("settings.platforms.server"), t(preset?.needsServer ? "settings.platforms.serverNeeded" : "settings.platforms.serverDesc"), field);
  }
  const local = store.state?.routes?.find((x) => x.id === r.id)?.localUrl || `rtmp://127.0.0.1:${c.network?.rtmpPort}/${r.id}`;
  return h(
    "div",
    { class: "rcard-body" },
    orow(t("settings.platforms.name"), null, name),
    orow(t("settings.platforms.platform"), null, platform),
    server,
    switchRow(t("settings.platforms.follows"), t("settings.platforms.followsDesc"), r.followDelay, (v) =>
      saveRoute(r.id, { followDelay: v }, t(v ? "settings.platforms.follows" : "settings.platforms.alwaysLive")),
    ),
    orow(t("settings.platforms.obsServer"), t("settings.platforms.obsServerDesc"), secretField(local, { accent: true })),
    h("div", { class: "rcard-foot" }, button(t("settings.platforms.remove"), () => removeRoute(r), { cls: "btn danger", iconName: "trash" })),
  );
}

// changePlatform saves another platform with its default server; a route
// that is on and now needs a server it does not have goes off in the same
// save.
async function changePlatform(id, platform) {
  const route = routesNow().find((x) => x.id === id);
  if (!route) return;
  const preset = presetOf(platform);
  const fields = { platform, server: platform === "twitch" ? "" : (preset?.defaultServer ?? "") };
  const off = preset?.needsServer === true && route.enabled;
  if (off) fields.enabled = false;
  const saved = await saveRoute(id, fields, t("settings.platforms.platform"));
  if (saved && off) toast(t("settings.platforms.needsServer", { name: route.name }), "warn", 5000);
}

function ingestControl(c) {
  const current = c.twitch?.ingest || "auto";
  const pick = select(ingestOptions(view.ingests, current), current, (v) => save("twitch", "ingest", v, t("settings.platforms.ingest")));
  pick.setAttribute("aria-label", t("settings.platforms.ingest"));
  const measure = h(
    "button",
    { type: "button", class: "btn", disabled: view.measuring, onClick: measureIngests },
    view.measuring ? h("span", { class: "spinner small", "aria-hidden": "true" }) : icon("clock"),
    h("span", null, t("settings.platforms.measure")),
  );
  return h("span", { class: "ingest" }, pick, measure);
}

async function measureIngests() {
  if (view.measuring) return;
  view.measuring = true;
  refresh();
  toast({ title: t("setup.ingest.measuring"), text: t("setup.ingest.measuringText") }, "info");
  const res = await attempt(() => api.twitchIngests(true));
  view.measuring = false;
  if (Array.isArray(res?.ingests)) {
    view.ingests = res.ingests;
    const best = closestIngest(res.ingests);
    if (best) await save("twitch", "ingest", best.server, t("settings.platforms.closest", { name: best.name, ms: best.rttMs }));
  }
  refresh();
}

// ---- network tab ----

function networkTab(c) {
  const n = c.network ?? {};
  const rows = [
    numRow(t("settings.network.rtmp"), t("settings.network.restart"), n.rtmpPort, { min: 1, max: 65535, patch: (v) => patchOf("network", "rtmpPort", v) }),
    numRow(t("settings.network.http"), t("settings.network.restart"), n.httpPort, { min: 1, max: 65535, patch: (v) => patchOf("network", "httpPort", v) }),
    switchRow(t("settings.network.lan"), t("settings.network.lanDesc"), n.lan === true, (v) => save("network", "lan", v, t(v ? "settings.network.lanOn" : "settings.network.lanOff"))),
  ];
  if (n.lan === true) {
    const bind = textField(n.bindAddress ?? "", {
      placeholder: t("settings.network.allInterfaces"),
      label: t("settings.network.bind"),
      commit: (text) => {
        const next = text.trim();
        if (next !== (cfg().network?.bindAddress ?? "")) save("network", "bindAddress", next, t("settings.network.bind"));
        return next;
      },
    });
    rows.push(note(t("settings.network.lanWarn"), "warn"), orow(t("settings.network.bind"), t("settings.network.bindDesc"), bind, { sub: true }));
  }
  return sec(t("settings.tab.network"), { id: "set-network", cur: t("settings.network.cur", { rtmp: n.rtmpPort, http: n.httpPort }) }, rows);
}

// ---- hotkeys tab ----

async function saveHotkeys(patch, what) {
  if (await saveConfig({ hotkeys: patch }, t("settings.hotkeys.saved", { what }))) reloadHotkeys();
}

function cycleChips(presets, delay) {
  const sorted = [...presets].sort((a, b) => a - b);
  const parts = [];
  sorted.forEach((s, i) => {
    if (i > 0) parts.push(h("span", { class: "arrow" }, "→"));
    parts.push(chip(`${seconds(s)} · ${presetLabel(s, delay)}`));
  });
  if (sorted.length > 1) parts.push(h("span", { class: "arrow" }, "→"), chip(seconds(sorted[0]), "dim"));
  return h("span", { class: "cycle" }, parts);
}

function hotkeysTab(c) {
  const hk = c.hotkeys ?? {};
  const presets = [...(c.delay?.presets ?? [])].sort((a, b) => a - b);
  const rows = HOTKEY_ACTIONS.map((action) => {
    const label = t(`settings.hotkeys.${action}`);
    const desc = action === "cycle" ? cycleChips(presets, c.delay) : null;
    return orow(label, desc, hotkeyRecorder(hk[action] ?? "", (key) => saveHotkeys({ [action]: key }, label)));
  });
  const presetRows = presets.map((s) => {
    const label = t("settings.hotkeys.preset", { s, name: presetLabel(s, c.delay) });
    const key = (hk.presets ?? []).find((p) => p?.seconds === s)?.key ?? "";
    return orow(label, null, hotkeyRecorder(key, (k) => saveHotkeys({ presets: presetHotkeys(cfg().hotkeys?.presets, s, k) }, label)));
  });
  return sec(
    t("settings.tab.hotkeys"),
    { id: "set-hotkeys", actions: resetLink("hotkeys", t("settings.tab.hotkeys")) },
    rows,
    group(t("settings.hotkeys.presets"), linkButton(t("deck.editPresets"), "#settings/delay")),
    presetRows,
    note(t(isDesktop ? "setup.s5.global" : "setup.s5.desktopOnly")),
  );
}

// ---- games tab ----

function gamesTab(c) {
  if (!view.gamePicked) showGame(selectedGame());
  const g = view.game;
  const rules = c.automation?.[g] ?? {};
  const mode = MODES.includes(rules.mode) ? rules.mode : "off";
  const game = gameName(g);
  const picker = segmented(
    GAMES.map((x) => ({ value: x, label: gameName(x) })),
    g,
    (x) => {
      view.game = x;
      view.setup = null;
      view.setupFailed = false;
      render();
    },
  );
  const body = [
    orow(t("settings.game.pick"), t("settings.game.pickDesc"), picker),
    orow(
      t("settings.cs2.mode"),
      t(`settings.cs2.mode.${mode}`, { game }),
      segmented(
        MODES.map((m) => ({ value: m, label: t(`cs2.mode.${m}`) })),
        mode,
        (m) => saveConfig({ automation: modePatch(g, m) }, t("settings.cs2.modeSaved", { game })),
      ),
    ),
  ];
  if (mode !== "off") body.push(ruleRows(g, rules));
  body.push(group(t("settings.cs2.file")), fileRows(g, mode));
  return sec(
    t("settings.tab.cs2"),
    { id: "set-games", cur: t(`cs2.mode.${mode}`), actions: resetLink("automation", t("settings.reset.automation")) },
    body,
  );
}

// ruleRows: what each phase of the game does to the delay, and the
// options of an acting game.
function ruleRows(g, rules) {
  const ruleOptions = ["on", "off", "keep"].map((v) => ({ value: v, label: t(`settings.cs2.rule.${v}`) }));
  const gamePatch = (key, v) => ({ automation: { [g]: { [key]: v } } });
  const gameSwitch = (key, title, desc, on) => switchRow(title, desc, on, (v) => saveConfig(gamePatch(key, v), title));
  return [
    group(t("settings.cs2.when")),
    RULES[g].map((rule) => {
      const label = t(`settings.game.${g}.${rule}`);
      const pick = select(ruleOptions, rules[rule] ?? "keep", (v) => saveConfig(gamePatch(rule, v), t("settings.cs2.ruleSaved")));
      pick.setAttribute("aria-label", label);
      return orow(label, null, pick);
    }),
    group(t("settings.cs2.options")),
    numRow(t("settings.cs2.seconds"), t("settings.cs2.secondsDesc"), rules.seconds ?? 0, { min: 0, max: MAX_SECONDS, unit: t("unit.s"), patch: (v) => gamePatch("seconds", v) }),
    numRow(t("settings.cs2.grace"), t("settings.cs2.graceDesc"), rules.offGraceSeconds ?? 25, { min: 0, max: MAX_SECONDS, unit: t("unit.s"), patch: (v) => gamePatch("offGraceSeconds", v) }),
    gameSwitch("onlyOwnMatches", t("settings.cs2.own"), t(`settings.game.${g}.ownDesc`), rules.onlyOwnMatches !== false),
    gameSwitch("streamStart", t("settings.cs2.streamStart"), t("settings.cs2.needsObs"), rules.streamStart === true),
    gameSwitch("streamStop", t("settings.cs2.streamStop"), t("settings.cs2.needsObs"), rules.streamStop === true),
  ];
}

function fileRows(g, mode) {
  const setup = view.setup;
  const game = gameName(g);
  const again = (opts) => button(t("setup.obs.refresh"), () => {
    view.setup = null;
    view.setupFailed = false;
    render();
  }, { iconName: "refresh", ...opts });
  if (view.setupFailed) {
    return orow(t("settings.cs2.fileTitle"), t("settings.cs2.fileFailed", { game }), again({ spot: true }));
  }
  if (!setup) {
    return orow(t("settings.cs2.fileTitle"), t("settings.cs2.fileDesc"), h("span", { class: "spinner small", role: "status", "aria-label": t("common.loading") }));
  }
  if (setup.noSetup) {
    return orow(t("settings.game.lol.fileTitle"), t("settings.game.lol.fileDesc"), chip(t("settings.game.noSetup")));
  }
  if (!setup.cfgDir) {
    const desc = setup.steamFound ? t("settings.cs2.noCs2", { game }) : t("settings.cs2.noSteam");
    return orow(t("settings.cs2.fileTitle"), desc, [chip(t("settings.cs2.notFound"), "warn"), again({ disabled: view.busy, spot: true })]);
  }
  const installed = setup.installed === true;
  const rows = [
    orow(
      t("settings.cs2.fileTitle"),
      h("span", { class: "set-path" }, t("settings.cs2.fileDesc"), " ", secretField(setup.cfgDir)),
      [
        chip(t(installed ? "settings.cs2.stateInstalled" : "settings.cs2.stateMissing"), installed ? "ok" : "warn"),
        button(t(installed ? "settings.cs2.reinstall" : "settings.cs2.install"), () => gameFile(g, true), { cls: "btn primary", iconName: "download", disabled: view.busy, spot: true }),
        installed ? button(t("settings.cs2.remove"), () => gameFile(g, false), { iconName: "trash", disabled: view.busy }) : null,
      ],
    ),
  ];
  if (!installed && mode !== "off") rows.push(note(t("settings.cs2.installHint"), "warn"));
  if (installed && mode !== "off" && store.state?.automation?.[g]?.running) rows.push(note(t("dash.auto.restart"), "warn"));
  return rows;
}

async function gameFile(g, install) {
  if (view.busy) return;
  view.busy = true;
  refresh();
  const res = await attempt(() => (install ? api.gameInstall(g) : api.gameUninstall(g)));
  view.busy = false;
  if (res && typeof res === "object") {
    if (view.game === g) view.setup = res;
    if (install) toast({ title: t("settings.cs2.installed"), text: t("settings.game.restartNote") }, "ok", 7000);
    else toast({ title: t("settings.cs2.removed"), text: GAME_FILE }, "ok");
  }
  refresh();
}

// ---- OBS tab ----

function obsTab(c) {
  const obs = c.automation?.obs ?? {};
  const auto = obs.autoDetect !== false;
  const obsPatch = (key, v) => ({ automation: { obs: { [key]: v } } });
  const saveObs = (key, v, what) => saveConfig(obsPatch(key, v), what);
  const rows = [switchRow(t("settings.obs.autoDetect"), t("settings.obs.autoDetectDesc"), auto, (v) => saveObs("autoDetect", v, t("settings.obs.autoDetect")))];
  if (!auto) {
    const host = textField(obs.host ?? "", {
      placeholder: "127.0.0.1",
      label: t("settings.obs.host"),
      commit: (text) => {
        const next = text.trim() || "127.0.0.1";
        if (next !== cfg().automation?.obs?.host) saveObs("host", next, t("settings.obs.host"));
        return next;
      },
    });
    rows.push(
      orow(t("settings.obs.host"), null, host, { sub: true }),
      numRow(t("settings.obs.port"), null, obs.port, { min: 1, max: 65535, patch: (v) => obsPatch("port", v), sub: true }),
    );
  }
  rows.push(passwordRow(Boolean(obs.password), (v) => saveObs("password", v, t("settings.obs.password"))));
  const recover = MODES.includes(c.automation?.recover?.mode) ? c.automation.recover.mode : "hint";
  const test = button(t("settings.obs.test"), testObs, { cls: "btn primary obs-test", iconName: "refresh", disabled: view.obsTesting });
  return sec(
    t("settings.tab.obs"),
    { id: "set-obs", cur: auto ? t("settings.obs.auto") : `${obs.host}:${obs.port}`, actions: resetLink("automation", t("settings.reset.automation")) },
    rows,
    group(t("settings.recover.title")),
    orow(
      t("settings.recover.mode"),
      t(`settings.recover.mode.${recover}`),
      segmented(
        MODES.map((m) => ({ value: m, label: t(`cs2.mode.${m}`) })),
        recover,
        (m) => saveConfig({ automation: { recover: { mode: m } } }, t("settings.recover.mode")),
      ),
    ),
    h("div", { class: "set-add" }, test, linkButton(t("settings.obs.assistant"), "#setup/4")),
  );
}

// passwordRow: the stored password never comes back, so the field stays
// empty and only its placeholder tells whether one is stored. An empty
// field fires no change, so a stored password is removed by its own button.
function passwordRow(stored, savePassword) {
  const field = textField("", {
    type: "password",
    placeholder: stored ? "••••••••" : t("settings.obs.noPassword"),
    label: t("settings.obs.password"),
    commit: (text) => {
      savePassword(text);
      return "";
    },
  });
  const remove = stored
    ? h("button", { type: "button", class: "btn icon-btn", title: t("settings.obs.clearPassword"), "aria-label": t("settings.obs.clearPassword"), onClick: () => savePassword("") }, icon("x"))
    : null;
  return orow(t("settings.obs.password"), t("settings.obs.passwordDesc"), [field, remove]);
}

// testObs asks the backend to reach OBS with the stored connection.
async function testObs() {
  if (view.obsTesting) return;
  const enable = (on) => {
    const b = root?.querySelector(".obs-test");
    if (b) b.disabled = !on;
  };
  view.obsTesting = true;
  enable(false);
  const failed = t("settings.obs.failed");
  try {
    const st = await api.obs();
    if (st?.connected) toast({ title: t("settings.obs.connected"), text: `OBS ${st.version ?? ""}`.trim() }, "ok");
    else if (st?.authFailed) toast({ title: failed, text: t("setup.obs.authFailed") }, "error", 6000);
    else if (!st?.running) toast({ title: failed, text: t("setup.obs.notRunning") }, "warn");
    else toast({ title: failed, text: st.error || t("setup.obs.notEnabled") }, "error", 6000);
  } catch (err) {
    toast({ title: failed, text: errorText(err) }, "error", 5000);
  } finally {
    view.obsTesting = false;
    enable(true);
  }
}

// ---- app tab ----

function appTab(c) {
  const app = c.app ?? {};
  const rows = [];
  if (isDesktop) {
    rows.push(boolRow("app", "closeToTray", app.closeToTray !== false, t("settings.app.tray"), t("settings.app.trayDesc")));
    const autostart = switchRow(t("settings.app.autostart"), null, view.autostart ?? app.autostart === true, (v) => setAutostart(v, autostart));
    rows.push(autostart, boolRow("app", "startMinimized", app.startMinimized === true, t("settings.app.minimized"), null));
  }
  const updates = app.updateMode === "off" ? "off" : "notify";
  const language = select(
    [
      { value: "", label: t("settings.app.system") },
      { value: "en", label: "English" },
      { value: "de", label: t("settings.app.german") },
      { value: "pl", label: t("settings.app.polish") },
    ],
    app.language ?? "",
    (v) => save("app", "language", v, t("settings.app.language")),
  );
  language.setAttribute("aria-label", t("settings.app.language"));
  rows.push(
    boolRow("app", "confirmQuitLive", app.confirmQuitLive !== false, t("settings.app.confirmQuit"), null),
    boolRow("app", "streamerMode", app.streamerMode === true, t("settings.app.streamerMode"), t("settings.app.streamerModeDesc")),
    orow(
      t("settings.app.updates"),
      t(`settings.app.updates.${updates}`),
      segmented(
        ["notify", "off"].map((v) => ({ value: v, label: t(`settings.app.${v}`) })),
        updates,
        (v) => save("app", "updateMode", v, t("settings.app.updates")),
      ),
    ),
    orow(t("settings.app.language"), t("settings.app.languageDesc"), language),
    orow(t("settings.app.setup"), null, linkButton(t("settings.app.runSetup"), "#setup/1")),
  );
  if (!isDesktop) rows.push(note(t("settings.app.browserNote")));
  const zone = [
    ["delay", t("settings.tab.delay")],
    ["overlay", t("nav.overlay")],
    ["hotkeys", t("settings.tab.hotkeys")],
    ["automation", t("settings.reset.automation")],
  ].map(([section, what]) => button(what, () => resetSection(section, what), { cls: "btn danger" }));
  return [
    sec(t("settings.tab.app"), { id: "set-app" }, rows),
    sec(t("settings.reset.zone"), { id: "set-danger" }, note(t("settings.reset.zoneText")), h("div", { class: "set-add" }, zone)),
  ];
}

// setAutostart asks the shell, whose entry is the truth, and mirrors its
// answer into the settings; a failure puts the switch back.
async function setAutostart(on, row) {
  try {
    view.autostart = (await invoke("set_autostart", { enabled: on })) === true;
  } catch (err) {
    row.querySelector("input").checked = !on;
    toast({ title: t("action.failed"), text: errorText(err) }, "error", 5000);
    return;
  }
  await save("app", "autostart", view.autostart, t("settings.app.autostart"));
  refresh();
}

const BUILD = { delay: delayTab, platforms: platformsTab, network: networkTab, hotkeys: hotkeysTab, cs2: gamesTab, obs: obsTab, app: appTab };

export default {
  id: "settings",
  label: () => t("nav.settings"),
  mount(el, sub) {
    root = h("section", { class: "page page-settings" });
    el.append(root);
    redraw.attach(root);
    applySub(sub);
    render();
  },
  route(sub) {
    applySub(sub);
    render();
    window.scrollTo(0, 0);
  },
  update(reason) {
    if (reason === "config") refresh();
  },
  unmount() {
    redraw.detach();
    root = null;
  },
};
