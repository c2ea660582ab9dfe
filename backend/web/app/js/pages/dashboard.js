// The dashboard: setting the delay. A status strip with clip, cut and
// resume; the game's suggestion; the hero with the rolling digits, the
// timeline the streamer drags to choose a delay, the presets, the status
// line and the mode bar; the platforms; the credit line.
//
// mount builds every element once and update only adjusts them (texts when
// they changed, marks by transforms, the ruler when the scale or the width
// changed, presets and platform cards when their lists changed), so a drag,
// an open number field and the focus survive the once-a-second state.
// Nothing reaches the backend until a value is applied.
import { control, saveConfig } from "../actions.js";
import { api } from "../api.js";
import { CREDIT } from "../credit.js";
import { openExternal } from "../desktop.js";
import { reasonText } from "../format.js";
import { GAMES, gameName, gameRules, gameState, modePatch, selectedGame } from "../games.js";
import { currentLanguage, t } from "../i18n.js";
import { presetLabel } from "../presets.js";
import { setState, store } from "../store.js";
import { errorText, fmtSec, h, holdButton, icon, modal, numberInput, platformBadge, select, setText, toast, toggle } from "../ui.js";

// ---- the timeline's arithmetic ----

export const MIN_SCALE = 120; // the timeline always shows at least this far back
export const RULER_PAD = 30; // px kept free left of the farthest tick
export const LONG_DELAY = 60; // from this delay on the wait after a match is checked
export const SCALE_STEPS = [120, 180, 240, 300, 420, 600];
const YOU_MIN_GAP = 96; // px right of "you" at the least
const YOU_GAP_SHARE = 0.14;
const LABEL_STEPS = [10, 30, 60];
const LABEL_MIN_PX = 44;
const MINOR_MIN_PPS = 5;
const BUBBLE_NEAR_PX = 54;
const EDGE_PX = 72;
const NEAR_YOU_PX = 110;
const EPS = 0.01;
const DEFAULT_MAX = 600;

const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// scaleFor is the seconds shown left of "you": the first step that holds
// the delay's seconds and the preview, never less than MIN_SCALE.
export function scaleFor(seconds, preview) {
  const want = Math.max(MIN_SCALE, num(seconds), num(preview));
  return SCALE_STEPS.find((s) => s >= want) ?? SCALE_STEPS[SCALE_STEPS.length - 1];
}

// geometry places "you" for a timeline width and gives the pixels per
// second of a scale.
export function geometry(width, scale) {
  const w = Math.max(0, num(width));
  const youX = Math.round(w - Math.max(YOU_MIN_GAP, YOU_GAP_SHARE * w));
  const pps = Math.max(0.001, (youX - RULER_PAD) / scale);
  return { width: w, scale, youX, pps };
}

// xAt is the x position of a point i seconds behind "you".
export function xAt(g, seconds) {
  return g.youX - seconds * g.pps;
}

// secondsAt is the whole seconds under a pointer at x, within the scale.
export function secondsAt(g, x) {
  return clamp(Math.round((g.youX - x) / g.pps), 0, g.scale);
}

// labelStep is the first of 10, 30 and 60 s whose labels stand at least
// 44 px apart.
export function labelStep(pps) {
  return LABEL_STEPS.find((s) => s * pps >= LABEL_MIN_PX) ?? 60;
}

// futureTicks is how many ticks fit right of "you".
export function futureTicks(g) {
  return Math.max(0, Math.floor((g.width - g.youX - 4) / g.pps));
}

// ticks lists the ruler: { i, x, kind (major, mid, minor), future, label }.
// Minor ticks are drawn only with 5 px per second or more.
export function ticks(g) {
  const step = labelStep(g.pps);
  const list = [];
  for (let i = -futureTicks(g); i <= g.scale; i++) {
    const kind = i % 10 === 0 ? "major" : i % 5 === 0 ? "mid" : "minor";
    if (kind === "minor" && g.pps < MINOR_MIN_PPS) continue;
    const label = kind === "major" && i > 0 && i % step === 0 ? `${i}s` : null;
    list.push({ i, x: xAt(g, i), kind, future: i < 0, label });
  }
  return list;
}

const hasValue = (v) => v !== null && v !== undefined;

// positions gives where the viewers are (cur) and where they are headed
// (target), in seconds behind "you"; a preview replaces both.
export function positions(delay, cut, preview) {
  const on = delay?.on === true;
  const seconds = num(delay?.seconds);
  const phase = delay?.phase;
  const armed = on && phase === "idle";
  if (hasValue(preview)) return { armed, target: preview, cur: preview };
  const target = on ? seconds : 0;
  let cur = 0;
  if (cut) cur = 0;
  else if (phase === "delayed" || phase === "draining" || armed) cur = target;
  else if (phase === "arming") {
    const ready = delay?.readyInMs;
    cur = typeof ready === "number" && ready >= 0 && seconds > 0 ? target * (1 - ready / (seconds * 1000)) : target * 0.05;
    cur = clamp(cur, 0, target);
  }
  return { armed, target, cur };
}

// viewersText is the viewers mark's text.
export function viewersText(delay, cut, preview, cur) {
  if (hasValue(preview)) return preview > 0 ? t("dash.tape.behind", { s: preview }) : t("dash.tape.together");
  if (cut) return t("dash.status.cut").toLocaleLowerCase(currentLanguage());
  if (delay?.phase === "arming") return t("dash.tape.moving", { s: Math.max(0, Math.ceil(num(delay.readyInMs) / 1000)) });
  if (delay?.on === true && delay.phase === "idle") return t("dash.tape.armed", { s: num(delay.seconds) });
  if (cur > EPS) return t("dash.tape.behind", { s: Math.round(cur) });
  return t("dash.tape.together");
}

// reelDigits right-aligns a value into three places; null marks a leading
// place that collapses.
export function reelDigits(value) {
  const v = clamp(Math.round(num(value)), 0, 999);
  return [...String(v).padStart(3, " ")].map((c) => (c === " " ? null : Number(c)));
}

// bubbleText is the bubble over a previewed or hovered value.
export function bubbleText(seconds) {
  return seconds === 0 ? t("dash.tape.live") : `${seconds} ${t("unit.s")}`;
}

// usable tells whether a control can be used: the backend is up and the
// state enables it. Every button of the page asks this.
export function usable(state, down, name) {
  return !down && state?.controls?.[name]?.enabled === true;
}

// canSetDelay: a state is there and the select control is usable.
export function canSetDelay(state, down) {
  return Boolean(state) && usable(state, down, "select");
}

// pill gives the status pill's kind and text.
export function pill(state, down) {
  if (down) return { kind: "danger", text: t("dash.status.down") };
  if (state?.cut) return { kind: "danger", text: t("dash.status.cut") };
  if (state?.streaming) return { kind: "on", text: t("dash.status.connected") };
  if (state?.delay?.phase === "draining") return { kind: "warn", text: t("dash.status.draining") };
  return { kind: "", text: t("dash.status.disconnected") };
}

function standbyText(delay, cfgDelay) {
  const strategy = cfgDelay?.strategy ?? delay.strategy;
  if (strategy === "eco") return t("dash.info.overlay");
  const standby = num(cfgDelay?.standbySeconds ?? delay.standbySeconds);
  const instant = Math.round(num(delay.instantMaxMs) / 1000);
  return t("dash.info.instant", { s: instant === 0 ? standby : Math.min(standby, instant) });
}

// statusLine is the hero's line under the timeline; the first match wins,
// then a reason of the select control replaces it.
export function statusLine(state, cfgDelay, down) {
  if (down || !state) return "";
  const d = state.delay ?? {};
  const seconds = num(d.seconds);
  let line;
  if (state.cut) line = t("dash.info.cut");
  else if (d.phase === "arming") line = typeof d.readyInMs === "number" && d.readyInMs >= 0 ? t("dash.info.preparingIn", { s: Math.ceil(d.readyInMs / 1000) }) : t("dash.info.preparing");
  else if (d.phase === "delayed") {
    line = t("dash.info.delayed", { s: seconds });
    const follower = (state.routes ?? []).find((r) => r?.enabled && r.followDelay && r.delay);
    const lag = num(follower?.delay?.lagMs);
    if (follower && lag > seconds * 1000 + 500) line += ` · ${t("dash.info.actual", { s: fmtSec(lag) })}`;
  } else if (d.phase === "draining") line = t("dash.drainingText");
  else if (d.phase === "live") line = standbyText(d, cfgDelay);
  else if (d.on === true && d.phase === "idle") line = t("dash.info.armed", { s: seconds });
  else line = `${t("dash.waiting")} · ${t("dash.tape.hint")}`;
  const reason = state.controls?.select?.reason;
  if (reason && reason !== "not_streaming") line = reasonText(reason);
  return line;
}

// platformStatus is a route card's status: its text and the state name it
// is marked with.
export function platformStatus(route, streaming) {
  const out = route?.output?.state;
  if (out === "live") return { text: t("dash.plat.live"), mark: "on" };
  if (out === "connecting" || out === "retrying" || out === "draining") return { text: t(`dash.plat.${out}`), mark: out };
  return { text: streaming ? t("dash.plat.stopped") : t("dash.plat.waiting"), mark: "stopped" };
}

// isAuto: the game's rule set, else its state, has the mode "auto".
export function isAuto(rules, status) {
  return (rules?.mode ?? status?.mode) === "auto";
}

// autoText is the mode bar's text in automatic mode: { text, link }, link
// true when the text ends with the link to the game's file set-up.
export function autoText(game, setup, status, rules) {
  const name = gameName(game);
  if (setup?.installed === false) return { text: `${t("dash.auto.missing", { game: name })} · `, link: true };
  let text;
  if (!status || !status.connected) text = status?.running ? t("dash.auto.restart") : t("dash.auto.waiting", { game: name });
  else if (rules?.onlyOwnMatches && status.game?.own === false) text = t("dash.auto.spectating");
  else {
    const g = status.game ?? {};
    const round = g.round;
    if (g.phase === "live") text = typeof round === "number" ? t("dash.auto.live", { n: round }) : t("dash.auto.liveMatch");
    else if (g.phase === "warmup") text = game === "dota2" ? t("dash.auto.draft") : t("dash.auto.warmup");
    else if (g.phase === "halftime") text = t("dash.auto.halftime");
    else if (g.phase === "gameover") text = t("dash.auto.gameover");
    else text = t("dash.auto.menu", { game: name });
    if (g.map) text = `${g.map} · ${text}`;
  }
  if (status?.pendingOff) text += ` · ${t("dash.auto.pendingOff", { s: num(rules?.offGraceSeconds) })}`;
  return { text, link: false };
}

// graceAsks tells whether applying s in automatic mode has to ask first:
// viewers s seconds behind would miss the last s - wait seconds of a match.
export function graceAsks(s, auto, wait, ack) {
  if (!auto || s < LONG_DELAY || wait >= s) return false;
  return !(ack && ack.d === s && ack.g === wait);
}

// applySequence runs applies one at a time: check(s) may refuse a value;
// stage(s) shows it; while one is in flight only the last value chosen
// waits, the ones in between are skipped; send(s) talks to the backend,
// fail(err) reports its failure; settle() runs when nothing is left.
export function applySequence({ check, stage, send, fail, settle }) {
  let inFlight = false;
  let queued = null;
  async function apply(s) {
    if (!hasValue(s)) return;
    if (!(await check(s))) {
      settle();
      return;
    }
    stage(s);
    if (inFlight) {
      queued = s;
      return;
    }
    inFlight = true;
    try {
      await send(s);
    } catch (err) {
      fail(err);
    }
    inFlight = false;
    if (hasValue(queued)) {
      const next = queued;
      queued = null;
      return apply(next);
    }
    settle();
  }
  return { apply, busy: () => inFlight };
}

// ---- the page ----

// graceAck survives remounts: the last (delay, wait) pair the streamer
// chose to keep.
let graceAck = null;

let ui = null; // the mounted page's elements and values, null when unmounted

// Small writers that touch the document only on a change, so the
// once-a-second state makes no mutations of its own.
function show(el, on) {
  if (el.hidden !== !on) el.hidden = !on;
}
function setDisabled(el, off) {
  if (el.disabled !== off) el.disabled = off;
}
function mark(el, name, on) {
  if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
}
function setAttr(el, name, value) {
  const v = String(value);
  if (el.getAttribute(name) !== v) el.setAttribute(name, v);
}
function setStyle(el, name, value) {
  if (el.style.getPropertyValue(name) !== value) el.style.setProperty(name, value);
}
function moveX(el, x) {
  setStyle(el, "transform", `translateX(${Math.round(x * 10) / 10}px)`);
}

const down = () => store.backendDown;
const st = () => store.state;
const cfg = () => store.config ?? {};
const can = (name) => usable(st(), down(), name);
const canSet = () => canSetDelay(st(), down());
const running = () => (st()?.delay?.on === true ? num(st().delay.seconds) : 0);
const maxSeconds = () => (typeof st()?.delay?.maxSeconds === "number" ? st().delay.maxSeconds : DEFAULT_MAX);

function button(label, iconName, cls, onClick) {
  return h("button", { type: "button", class: cls, onClick }, iconName ? icon(iconName) : null, h("span", null, label));
}

// ---- status strip ----

function buildStrip() {
  const pillEl = h("span", { class: "dash-pill" }, h("i", { class: "dot", "aria-hidden": "true" }), h("span", { class: "pill-text" }));
  const clip = button(t("dash.clip"), "scissors", "btn dash-clip", () => control(clipNow));
  clip.title = t("dash.clipHint");
  const cut = holdButton(t("dash.cut"), () => control(cutNow), "dash-cut");
  const resume = button(t("dash.resume"), "play", "btn primary dash-resume", () => control(resumeNow));
  Object.assign(ui, { pill: pillEl, clip, cut, resume });
  return h("div", { class: "dash-strip" }, pillEl, h("div", { class: "strip-actions" }, clip, cut, resume));
}

async function clipNow() {
  const r = await api.clip(0);
  const name = String(r?.path ?? "").split(/[/\\]/).pop();
  toast({ title: t("dash.toast.clip"), text: t("dash.toast.clipText", { s: Math.round(num(r?.durationMs) / 1000), name }) }, "ok", 6000);
}

async function cutNow() {
  setState(await api.cut());
  toast({ title: t("dash.toast.cut"), text: t("dash.toast.cutText") }, "error");
}

async function resumeNow() {
  setState(await api.resume());
  toast({ title: t("dash.toast.resumed"), text: t("dash.toast.resumedText") }, "ok");
}

function drawStrip() {
  const s = st();
  const p = pill(s, down());
  setAttr(ui.pill, "class", p.kind ? `dash-pill ${p.kind}` : "dash-pill");
  setText(ui.pill.lastChild, p.text);
  const streaming = s?.streaming === true;
  const cut = s?.cut === true;
  show(ui.clip, streaming && cfg().clip?.enabled !== false);
  setDisabled(ui.clip, down());
  show(ui.cut, streaming && !cut);
  setDisabled(ui.cut, !can("cut"));
  show(ui.resume, cut);
  setDisabled(ui.resume, !can("resume"));
}

// ---- game suggestion ----

function buildSuggest() {
  const text = h("span", { class: "suggest-text" });
  const act = button(t("dash.cs2.doIt"), null, "btn primary", () => {
    const hint = gameState(st(), selectedGame())?.hint;
    if (hint === "on") control(async () => setState(await api.delay("enable", 0)));
    else if (hint === "off") control(async () => setState(await api.delay("disable", 0)));
  });
  ui.suggest = h("div", { class: "dash-suggest", hidden: true }, icon("warning"), text, act);
  ui.suggestText = text;
  ui.suggestBtn = act;
  return ui.suggest;
}

function drawSuggest() {
  const g = selectedGame();
  const status = gameState(st(), g);
  const rules = gameRules(g);
  const mode = rules?.mode ?? status?.mode ?? "off";
  const hint = status?.hint === "on" || status?.hint === "off" ? status.hint : null;
  const shown = mode !== "off" && (hint !== null || status?.pendingOff === true);
  show(ui.suggest, shown);
  if (!shown) return;
  if (hint) {
    setText(ui.suggestText, t(`dash.cs2.hint.${hint}`));
    show(ui.suggestBtn, true);
    setDisabled(ui.suggestBtn, !can(hint === "on" ? "enable" : "disable"));
  } else {
    setText(ui.suggestText, t("dash.cs2.pendingOff", { s: num(rules?.offGraceSeconds) }));
    show(ui.suggestBtn, false);
  }
}

// ---- rolling digits and the number field ----

function buildNumber() {
  const reels = [0, 1, 2].map(() => {
    const col = h("span", { class: "reel-col" }, Array.from({ length: 10 }, (_, d) => h("span", null, String(d))));
    return { el: h("span", { class: "reel", "aria-hidden": "true" }, col), col, digit: undefined };
  });
  const shown = h("span", { class: "reels-value" });
  const reelBox = h("span", { class: "reels" }, reels.map((r) => r.el), shown);
  const box = h(
    "div",
    { class: "dash-num", tabindex: 0, role: "button", title: t("dash.num.edit"), onClick: openEdit, onKeydown: (e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), openEdit()) },
    reelBox,
    h("span", { class: "num-unit" }, t("unit.s")),
  );
  Object.assign(ui, { num: box, reels, reelBox, reelsValue: shown, edit: null });
  return box;
}

function drawReels(value) {
  const digits = reelDigits(value);
  digits.forEach((d, i) => {
    const r = ui.reels[i];
    if (r.digit === d) return;
    r.digit = d;
    mark(r.el, "off", d === null);
    if (d !== null) setStyle(r.col, "transform", `translateY(${-d * 10}%)`);
  });
  // The value as text, for people who cannot see the moving columns.
  setText(ui.reelsValue, String(clamp(Math.round(num(value)), 0, 999)));
}

function openEdit() {
  if (!canSet() || ui.edit) return;
  const max = maxSeconds();
  const input = h("input", { type: "number", class: "dash-num-input", min: 0, max, step: 1, inputmode: "numeric" });
  input.value = String(running());
  const widen = () => input.style.setProperty("width", `${0.66 * Math.max(1, input.value.length) + 0.15}em`);
  widen();
  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    ui.edit = null;
    input.remove();
    show(ui.reelBox, true);
    draw();
  };
  input.addEventListener("input", () => {
    widen();
    draw();
  });
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    } else if (e.key === "Enter") {
      e.preventDefault();
      const text = input.value.trim();
      const v = text === "" ? NaN : Number(text);
      close();
      if (Number.isFinite(v)) ui?.sequence.apply(clamp(Math.round(v), 0, max));
    }
  });
  input.addEventListener("blur", close);
  input.addEventListener("click", (e) => e.stopPropagation());
  ui.edit = input;
  show(ui.reelBox, false);
  ui.num.insertBefore(input, ui.reelBox);
  input.focus();
  input.select();
}

// ---- the timeline ----

function buildTimeline() {
  const ruler = h("div", { class: "tl-ruler", "aria-hidden": "true" });
  const band = h("div", { class: "tl-band" });
  const target = h("div", { class: "tl-target", "aria-hidden": "true" });
  const viewersLabel = h("span", { class: "tl-vlabel" });
  const viewers = h("div", { class: "tl-viewers" }, h("i", { class: "tl-glow", "aria-hidden": "true" }), h("i", { class: "tl-dot", "aria-hidden": "true" }), viewersLabel);
  const you = h("div", { class: "tl-you" }, h("i", { class: "tl-dot", "aria-hidden": "true" }), h("span", { class: "tl-ylabel" }, t("dash.tape.you")));
  const ghost = h("div", { class: "tl-ghost", hidden: true, "aria-hidden": "true" });
  const bubble = h("div", { class: "tl-bubble", hidden: true });
  const tl = h(
    "div",
    { class: "tl", tabindex: 0, role: "slider", "aria-label": t("dash.tape.aria"), "aria-valuemin": 0 },
    h("div", { class: "tl-future", "aria-hidden": "true" }),
    ruler,
    band,
    target,
    viewers,
    you,
    ghost,
    bubble,
  );
  tl.addEventListener("pointermove", onPointerMove);
  tl.addEventListener("pointerleave", onPointerLeave);
  tl.addEventListener("pointerdown", onPointerDown);
  tl.addEventListener("pointerup", (e) => endDrag(e, false));
  tl.addEventListener("pointercancel", (e) => endDrag(e, true));
  tl.addEventListener("keydown", onKey);
  tl.addEventListener("wheel", onWheel, { passive: false });
  Object.assign(ui, { tl, ruler, band, target, viewers, viewersLabel, you, ghost, bubble });
  ui.tlRec = { measured: 0, width: -1, scale: 0, g: geometry(0, MIN_SCALE), lastCur: null, preview: null, drag: null, hover: null };
  return tl;
}

function rebuildRuler(g) {
  const els = ticks(g).map((k) => {
    const tick = h("i", { class: `tk ${k.kind}${k.future ? " future" : ""}`, style: { transform: `translateX(${Math.round(k.x * 10) / 10}px)` } });
    if (!k.label) return tick;
    return [tick, h("span", { class: "tk-label", style: { transform: `translateX(${Math.round(k.x * 10) / 10}px)` } }, k.label)];
  });
  ui.ruler.replaceChildren(...els.flat());
}

function layoutTimeline() {
  const rec = ui.tlRec;
  const s = st();
  const d = s?.delay ?? {};
  const cut = s?.cut === true;
  const preview = rec.preview;
  const scale = scaleFor(d.seconds, preview);
  if (scale !== rec.scale || rec.measured !== rec.width) {
    rec.scale = scale;
    rec.width = rec.measured;
    rec.g = geometry(rec.width, scale);
    rebuildRuler(rec.g);
    moveX(ui.you, rec.g.youX);
    setStyle(ui.tl, "--youx", `${rec.g.youX}px`);
    setAttr(ui.tl, "aria-valuemax", scale);
  }
  const g = rec.g;
  const pos = positions(d, cut, preview);
  const xc = xAt(g, pos.cur);
  moveX(ui.viewers, xc);
  moveX(ui.band, xc);
  setStyle(ui.tl, "--bufw", `${Math.max(0, Math.round((g.youX - xc) * 10) / 10)}px`);
  mark(ui.band, "empty", pos.cur < EPS);
  mark(ui.band, "flowing", s?.streaming === true && d.phase === "delayed" && !hasValue(preview));
  moveX(ui.target, xAt(g, pos.target));
  show(ui.target, pos.target > pos.cur + EPS && !cut);
  mark(ui.viewers, "edge", xc < EDGE_PX);
  // Its text goes left of the mark where it would run into "you".
  mark(ui.viewers, "near", g.youX - xc < NEAR_YOU_PX);
  mark(ui.tl, "same", pos.cur < EPS);
  mark(ui.tl, "off", !canSet());
  setAttr(ui.tl, "aria-valuenow", Math.round(hasValue(preview) ? preview : running()));
  setText(ui.viewersLabel, viewersText(d, cut, preview, pos.cur));
  if (rec.lastCur !== null && Math.abs(pos.cur - rec.lastCur) > EPS && !hasValue(preview) && d.phase !== "arming") {
    for (const [el, cls] of [[ui.band, "flash"], [ui.viewers, "pop"]]) {
      el.classList.remove(cls);
      void el.offsetWidth; // restarts the animation
      el.classList.add(cls);
    }
  }
  if (!hasValue(preview) || rec.lastCur === null) rec.lastCur = pos.cur;
  if (hasValue(preview)) placeBubble(preview);
  else if (rec.hover === null) show(ui.bubble, false);
}

// placeBubble puts the bubble over a value, or hides it when it would sit
// on "you".
function placeBubble(seconds) {
  const g = ui.tlRec.g;
  const x = xAt(g, seconds);
  const near = seconds !== 0 && Math.abs(g.youX - x) < BUBBLE_NEAR_PX;
  show(ui.bubble, !near);
  if (near) return;
  moveX(ui.bubble, x);
  setText(ui.bubble, bubbleText(seconds));
}

// Marks sit in the timeline's padding box, so x counts from inside its
// border, and its width is the client width.
function pointerSeconds(e) {
  const box = ui.tl.getBoundingClientRect();
  return secondsAt(ui.tlRec.g, e.clientX - box.left - ui.tl.clientLeft);
}

// preview stages a value: nothing goes out until it is applied.
function preview(v) {
  ui.tlRec.preview = v;
  draw();
}

function clearPreview() {
  ui.tlRec.preview = null;
  ui.tlRec.hover = null;
  show(ui.bubble, false);
  show(ui.ghost, false);
  draw();
}

function onPointerMove(e) {
  const rec = ui.tlRec;
  if (rec.drag !== null) {
    if (e.pointerId === rec.drag) preview(pointerSeconds(e));
    return;
  }
  if (!canSet()) return;
  const v = pointerSeconds(e);
  rec.hover = v;
  show(ui.ghost, true);
  moveX(ui.ghost, xAt(rec.g, v));
  placeBubble(v);
}

function onPointerLeave() {
  const rec = ui.tlRec;
  if (rec.drag !== null) return;
  rec.hover = null;
  show(ui.ghost, false);
  if (!hasValue(rec.preview)) show(ui.bubble, false);
  else placeBubble(rec.preview);
}

function onPointerDown(e) {
  if (!e.isPrimary || e.button !== 0 || !canSet()) return;
  const rec = ui.tlRec;
  ui.tl.classList.add("no-ring");
  ui.tl.focus({ preventScroll: true });
  ui.tl.setPointerCapture?.(e.pointerId);
  rec.drag = e.pointerId;
  ui.tl.classList.add("dragging");
  e.preventDefault();
  preview(pointerSeconds(e));
}

function endDrag(e, cancelled) {
  const rec = ui.tlRec;
  if (rec.drag === null || e.pointerId !== rec.drag) return;
  rec.drag = null;
  ui.tl.classList.remove("dragging");
  if (cancelled || rec.preview === running()) clearPreview();
}

const currentValue = () => (hasValue(ui.tlRec.preview) ? ui.tlRec.preview : running());

function step(delta) {
  preview(clamp(currentValue() + delta, 0, ui.tlRec.scale));
}

function onKey(e) {
  ui.tl.classList.remove("no-ring");
  const rec = ui.tlRec;
  if (e.key === "Escape" && hasValue(rec.preview)) {
    e.preventDefault();
    clearPreview();
    return;
  }
  if (e.key === "Enter" && hasValue(rec.preview)) {
    e.preventDefault();
    ui.sequence.apply(rec.preview);
    return;
  }
  if (!canSet()) return;
  const by = e.shiftKey ? 5 : 1;
  const moves = { ArrowLeft: by, ArrowUp: by, ArrowRight: -by, ArrowDown: -by };
  if (Object.hasOwn(moves, e.key)) step(moves[e.key]);
  else if (e.key === "Home") preview(0);
  else if (e.key === "End") preview(rec.scale);
  else return;
  e.preventDefault();
}

function onWheel(e) {
  if (!canSet()) return;
  e.preventDefault();
  if (e.deltaY === 0) return;
  step((e.shiftKey ? 5 : 1) * (e.deltaY < 0 ? 1 : -1));
}

// ---- presets ----

function drawPresets() {
  const delay = cfg().delay ?? {};
  const list = [...new Set((Array.isArray(delay.presets) ? delay.presets : []).filter((v) => typeof v === "number"))].sort((a, b) => b - a);
  const key = JSON.stringify([list, list.map((s) => presetLabel(s, delay))]);
  if (key !== ui.presetKey) {
    ui.presetKey = key;
    ui.presetButtons = list.map((s) =>
      h(
        "button",
        { type: "button", class: "preset", dataset: { seconds: String(s) }, onClick: () => canSet() && preview(s) },
        h("b", null, `${s} ${t("unit.s")}`),
        h("span", null, presetLabel(s, delay)),
      ),
    );
    ui.presets.replaceChildren(...ui.presetButtons);
  }
  const shownValue = currentValue();
  for (const b of ui.presetButtons) {
    mark(b, "active", Number(b.dataset.seconds) === shownValue);
    setDisabled(b, !canSet());
  }
}

// ---- applying ----

async function graceCheck(s) {
  const g = selectedGame();
  const rules = gameRules(g);
  const wait = num(rules?.offGraceSeconds);
  if (!graceAsks(s, isAuto(rules, gameState(st(), g)), wait, graceAck)) return true;
  return new Promise((resolve) => {
    let pass = false;
    modal({
      title: t("dash.grace.title"),
      body: h("p", null, t("dash.grace.text", { g: wait, d: s, cut: s - wait })),
      actions: [
        { label: t("common.cancel"), class: "btn" },
        {
          label: t("dash.grace.keep", { g: wait }),
          class: "btn",
          onClick: () => {
            graceAck = { d: s, g: wait };
            pass = true;
          },
        },
        {
          label: t("dash.grace.set", { d: s }),
          class: "btn primary",
          onClick: async () => {
            pass = (await saveConfig({ automation: { [g]: { offGraceSeconds: s } } }, t("settings.cs2.grace"))) !== null;
          },
        },
      ],
      onClose: () => resolve(pass),
    });
  });
}

async function sendDelay(s) {
  if (s === 0) {
    if (st()?.delay?.on === true) setState(await api.delay("disable", 0));
    return;
  }
  const answer = await api.delay("select", s);
  setState(answer);
  if (answer?.delay?.on === false) setState(await api.delay("enable", 0));
}

function makeSequence() {
  return applySequence({
    check: graceCheck,
    stage: (s) => ui && preview(s),
    send: sendDelay,
    fail: (err) => toast({ title: t("action.failed"), text: errorText(err) }, "error", 5000),
    settle: () => ui && clearPreview(),
  });
}

// ---- hero foot: status line and the two buttons ----

function buildFoot() {
  const info = h("span", { class: "dash-info" });
  const skip = h("button", { type: "button", class: "btn dash-skip", onClick: () => ui.sequence.apply(0) }, skipIcon(), h("span", null, t("dash.skip")));
  const confirm = button(t("dash.tape.confirm"), "check", "btn primary dash-confirm", () => ui.sequence.apply(ui.tlRec.preview));
  Object.assign(ui, { info, skip, confirm });
  return h("div", { class: "hero-foot" }, info, h("div", { class: "hero-actions" }, skip, confirm));
}

// skipIcon: a triangle running into a bar.
function skipIcon() {
  const el = icon("play");
  el.replaceChildren(h("path", { d: "M5 5v14l10-7z" }), h("path", { d: "M19 5v14" }));
  return el;
}

function drawFoot() {
  const s = st();
  setText(ui.info, statusLine(s, cfg().delay, down()));
  show(ui.skip, s?.delay?.on === true);
  setDisabled(ui.skip, !can("disable"));
  const p = ui.tlRec.preview;
  show(ui.confirm, hasValue(p) && p !== 0 && p !== running());
  setDisabled(ui.confirm, !can("select"));
}

// ---- mode bar ----

function buildModebar() {
  const iconBox = h("span", { class: "mode-icon" });
  const title = h("b", { class: "mode-title" });
  const sub = h("span", { class: "mode-sub" });
  const picker = select(
    GAMES.map((g) => ({ value: g, label: gameName(g) })),
    selectedGame(),
    (g) => pickGame(g),
    "mode-game",
  );
  picker.setAttribute("aria-label", t("dash.modebar.game"));
  const sw = toggle(false, (on) => switchAuto(on));
  sw.input.setAttribute("aria-label", t("dash.modebar.auto"));
  const grace = numberInput(0, {
    min: 0,
    max: 600,
    unit: t("unit.s"),
    class: "grace-num",
    onChange: (v) => saveConfig({ automation: { [selectedGame()]: { offGraceSeconds: v } } }, t("settings.cs2.grace")),
  });
  const graceHint = h("span", { class: "grace-hint" });
  const graceRow = h("div", { class: "mode-grace", hidden: true }, h("label", { class: "grace-label" }, t("dash.grace.label")), grace, graceHint);
  Object.assign(ui, { modeIcon: iconBox, modeTitle: title, modeSub: sub, picker, sw, grace, graceHint, graceRow, modeKey: null, modeIconKey: null });
  ui.modebar = h(
    "div",
    { class: "modebar" },
    h("div", { class: "mode-main" }, iconBox, h("div", { class: "mode-text" }, title, sub), h("div", { class: "mode-controls" }, h("span", { class: "mode-game-label" }, t("dash.modebar.game")), picker, sw)),
    graceRow,
  );
  return ui.modebar;
}

function switchAuto(on) {
  const g = selectedGame();
  if (on === isAuto(gameRules(g), gameState(st(), g))) return;
  const label = t("settings.cs2.modeSaved", { game: gameName(g) });
  saveConfig({ automation: modePatch(g, on ? "auto" : "off") }, label).then(() => {
    if (on) loadSetup();
    if (ui) draw();
  });
}

function pickGame(g) {
  if (g === selectedGame()) return;
  const auto = isAuto(gameRules(selectedGame()), gameState(st(), selectedGame()));
  const patch = auto ? modePatch(g, "auto") : { game: g };
  ui.setup = null;
  saveConfig({ automation: patch }, t("settings.cs2.modeSaved", { game: gameName(g) })).then(() => {
    if (!ui) return;
    ui.setup = null;
    loadSetup();
    draw();
  });
}

// loadSetup asks for the selected game's file set-up; a failure or a late
// answer (another game, or the page is gone) is dropped.
function loadSetup() {
  if (!ui) return;
  const g = selectedGame();
  const token = (ui.setupToken = (ui.setupToken ?? 0) + 1);
  const mine = ui;
  api
    .game(g)
    .then((setup) => {
      if (ui !== mine || mine.setupToken !== token || selectedGame() !== g) return;
      ui.setup = setup && typeof setup === "object" ? setup : null;
      draw();
    })
    .catch(() => {});
}

function drawModebar() {
  const g = selectedGame();
  const rules = gameRules(g);
  const status = gameState(st(), g);
  const auto = isAuto(rules, status);
  const off = down() || !store.config;
  if (ui.modeIconKey !== auto) {
    ui.modeIconKey = auto;
    ui.modeIcon.replaceChildren(icon(auto ? "refresh" : "power"));
  }
  setText(ui.modeTitle, t(auto ? "dash.modebar.auto" : "dash.modebar.instant"));
  const sub = auto ? autoText(g, ui.setup, status, rules) : { text: t("dash.modebar.instantSub", { game: gameName(g) }), link: false };
  const key = `${sub.text}|${sub.link}`;
  if (key !== ui.modeKey) {
    ui.modeKey = key;
    ui.modeSub.replaceChildren(sub.text, sub.link ? h("a", { href: "#settings/cs2/file" }, t("dash.auto.setup")) : "");
  }
  mark(ui.modebar, "auto", auto);
  if (document.activeElement !== ui.picker && ui.picker.value !== g) ui.picker.value = g;
  setDisabled(ui.picker, off);
  if (ui.sw.input.checked !== auto) ui.sw.set(auto);
  setDisabled(ui.sw.input, off);
  show(ui.graceRow, auto);
  if (!auto) return;
  const wait = num(rules?.offGraceSeconds);
  if (document.activeElement !== ui.grace.input && ui.grace.input.value !== String(wait)) ui.grace.set(wait);
  setDisabled(ui.grace.input, off);
  const d = num(rules?.seconds) || num(st()?.delay?.seconds);
  const warn = d >= LONG_DELAY && wait < d;
  setText(ui.graceHint, warn ? t("dash.grace.warn", { d, cut: d - wait }) : t("dash.grace.hint"));
  mark(ui.graceHint, "warn", warn);
}

// ---- platforms ----

function buildPlatforms() {
  const hint = h("span", { class: "plat-hint" });
  const cards = h("div", { class: "plat-cards" });
  const none = h("div", { class: "plat-none", hidden: true }, h("span", null, t("dash.plat.none")), " ", h("a", { href: "#settings/platforms" }, t("nav.settings")));
  Object.assign(ui, { platHint: hint, platCards: cards, platNone: none, platKey: null, cards: [] });
  return h("section", { class: "dash-plats" }, h("header", { class: "plat-head" }, h("h2", null, t("dash.plat.title")), hint), cards, none);
}

function drawPlatforms() {
  const s = st();
  const routes = (Array.isArray(s?.routes) ? s.routes : []).filter((r) => r && r.enabled === true);
  const key = JSON.stringify(routes.map((r) => [r.id, r.platform]));
  if (key !== ui.platKey) {
    ui.platKey = key;
    ui.cards = routes.map((r) => {
      const name = h("b", { class: "plat-name" });
      const status = h("span", { class: "plat-status" });
      const delay = h("span", { class: "plat-delay-val" });
      const el = h(
        "div",
        { class: "plat-card", dataset: { route: String(r.id ?? "") } },
        platformBadge(r.platform),
        h("div", { class: "plat-main" }, name, status),
        h("div", { class: "plat-delay" }, h("span", null, t("dash.plat.delay")), delay),
      );
      return { el, name, status, delay };
    });
    ui.platCards.replaceChildren(...ui.cards.map((c) => c.el));
  }
  const streaming = s?.streaming === true;
  let live = 0;
  routes.forEach((r, i) => {
    const c = ui.cards[i];
    const ps = platformStatus(r, streaming);
    if (ps.mark === "on") live++;
    setText(c.name, r.name ?? r.id ?? "");
    setText(c.status, ps.text);
    setAttr(c.status, "data-state", ps.mark);
    setText(c.delay, `${r.delay ? Math.round(num(r.delay.appliedMs) / 1000) : 0} ${t("unit.s")}`);
  });
  setText(ui.platHint, routes.length ? t("dash.plat.hint", { live, n: routes.length }) : "");
  show(ui.platNone, routes.length === 0);
  show(ui.platCards, routes.length > 0);
}

// ---- the whole page ----

function heroPhase() {
  const s = st();
  if (s?.cut) return "cut";
  const d = s?.delay;
  if (d?.on === true && d.phase === "idle") return "armed";
  return typeof d?.phase === "string" ? d.phase : "idle";
}

function draw() {
  if (!ui) return;
  drawStrip();
  drawSuggest();
  layoutTimeline();
  const p = ui.tlRec.preview;
  const typed = ui.edit ? Number(ui.edit.value) : NaN;
  drawReels(ui.edit && Number.isFinite(typed) ? typed : hasValue(p) ? p : running());
  mark(ui.num, "locked", !canSet());
  drawPresets();
  drawFoot();
  setAttr(ui.hero, "data-phase", heroPhase());
  drawModebar();
  drawPlatforms();
}

function measureTopbar() {
  const bar = document.getElementById("topbar");
  if (bar) setStyle(document.documentElement, "--topH", `${Math.round(bar.getBoundingClientRect().height)}px`);
}

export default {
  id: "dashboard",
  label: () => t("nav.dashboard"),
  mount(el) {
    ui = {};
    ui.sequence = makeSequence();
    const credit = h(
      "footer",
      { class: "dash-credit" },
      h("span", null, t("dash.madeBy")),
      " · ",
      h("a", { href: CREDIT.url, rel: "noopener", onClick: (e) => (e.preventDefault(), openExternal(CREDIT.url)) }, CREDIT.name),
    );
    ui.presets = h("div", { class: "presets" });
    ui.hero = h(
      "section",
      { class: "hero", dataset: { phase: "idle" } },
      h("div", { class: "hero-top" }, h("span", { class: "hero-label" }, t("dash.current")), buildNumber()),
      buildTimeline(),
      ui.presets,
      buildFoot(),
      buildModebar(),
    );
    ui.root = h("section", { class: "page page-dashboard" }, buildStrip(), buildSuggest(), ui.hero, buildPlatforms(), credit);
    el.append(ui.root);
    const mine = ui;
    ui.observers = [
      new ResizeObserver(() => mine === ui && measureTopbar()),
      new ResizeObserver(() => {
        if (mine !== ui) return;
        const w = ui.tl.clientWidth;
        if (w === ui.tlRec.measured) return;
        ui.tlRec.measured = w;
        layoutTimeline();
      }),
    ];
    const bar = document.getElementById("topbar");
    if (bar) ui.observers[0].observe(bar);
    ui.observers[1].observe(ui.tl);
    ui.tlRec.measured = ui.tl.clientWidth;
    measureTopbar();
    draw();
    // Motion only after the first layout has settled.
    requestAnimationFrame(() => requestAnimationFrame(() => mine === ui && ui.root.classList.add("anim")));
    loadSetup();
  },
  update() {
    draw();
  },
  unmount() {
    if (!ui) return;
    for (const o of ui.observers) o.disconnect();
    ui = null;
  },
};
