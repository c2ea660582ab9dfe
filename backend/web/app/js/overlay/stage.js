// The overlay stage: the overlay's settings model, its mapping to and from
// the settings document's overlay section, the mapping of a backend state
// to LIVE or DELAYED, and the renderer with its animations. The designer's
// preview and the overlay page OBS shows both draw with it, so they look
// alike.
//
// The model, the mappings, the style variables, the count-up schedule and
// the hex parser are plain functions without a DOM (node tests import
// them); DOM work starts when a stage is created. Every outside text (the
// label, the seconds) is written as text, never as markup.

export const LOOKS = [
  { id: "stone", name: "Stone" },
  { id: "ghost", name: "Ghost" },
  { id: "ember", name: "Ember" },
  { id: "tactical", name: "Tactical" },
  { id: "obsidian", name: "Obsidian" },
  { id: "frost", name: "Frost" },
];

export const ACCENTS = [
  { id: "yellow", hex: "#FBBF24", name: "Zentu yellow" },
  { id: "amber", hex: "#F97316", name: "Amber" },
  { id: "red", hex: "#EF4444", name: "Red" },
  { id: "pink", hex: "#EC4899", name: "Pink" },
  { id: "violet", hex: "#A855F7", name: "Violet" },
  { id: "indigo", hex: "#6366F1", name: "Indigo" },
  { id: "blue", hex: "#3B82F6", name: "Blue" },
  { id: "cyan", hex: "#06B6D4", name: "Cyan" },
  { id: "teal", hex: "#14B8A6", name: "Teal" },
  { id: "green", hex: "#22C55E", name: "Green" },
  { id: "lime", hex: "#84CC16", name: "Lime" },
  { id: "white", hex: "#F5F5F5", name: "White" },
];

// POS maps the settings document's positions to the badge corners; x and
// y place the designer's anchor buttons (percent).
export const POS = [
  { id: "tl", doc: "top-left", x: 14, y: 22 },
  { id: "tc", doc: "top-center", x: 50, y: 22 },
  { id: "tr", doc: "top-right", x: 86, y: 22 },
  { id: "bl", doc: "bottom-left", x: 14, y: 78 },
  { id: "bc", doc: "bottom-center", x: 50, y: 78 },
  { id: "br", doc: "bottom-right", x: 86, y: 78 },
];

export const POS_NAME = {
  tl: "top left",
  tc: "top center",
  tr: "top right",
  bl: "bottom left",
  bc: "bottom center",
  br: "bottom right",
};

// SIZES by index: the document's letter, the shown letter, the badge's
// font and paddings and the popup's width and font, in px at scale 1.
export const SIZES = [
  { doc: "s", letter: "S", badge: { fs: 8, px: 8, py: 5 }, popup: { w: 150, fs: 13 } },
  { doc: "m", letter: "M", badge: { fs: 13, px: 14, py: 8 }, popup: { w: 190, fs: 15 } },
  { doc: "l", letter: "L", badge: { fs: 16, px: 18, py: 10 }, popup: { w: 240, fs: 18 } },
];

export const MAX_SUBTEXT = 32;
export const GREEN = "#22C55E";
export const COUNT_MS = 720;
export const COUNT_STEP_MS = 30;
const DEFAULT_HEX = "#FBBF24";
const DEFAULT_CORNERS = 64;

// defaultSettings gives a new settings record with the defaults.
export function defaultSettings() {
  return {
    state: "live",
    look: "stone",
    pos: "tr",
    badgeSize: 1,
    popupSize: 1,
    accent: "yellow",
    hex: DEFAULT_HEX,
    corners: DEFAULT_CORNERS,
    badge: true,
    popup: true,
    icon: true,
    minIcon: false,
    iconMatch: false,
    removeLive: false,
    instantLive: false,
    liveGreen: false,
    soft: true,
    subtext: "",
    delay: 25,
  };
}

// parseHex reads six hexadecimal digits, a leading "#" ignored, as
// "#RRGGBB" in upper case; anything else gives null.
export function parseHex(text) {
  const m = /^#?([0-9a-fA-F]{6})$/.exec(String(text ?? "").trim());
  return m ? `#${m[1].toUpperCase()}` : null;
}

// accentOf names the palette entry of a colour, or "custom".
export function accentOf(hex) {
  return ACCENTS.find((a) => a.hex === hex)?.id ?? "custom";
}

// clipText keeps at most n characters (code points, so no pair is split).
export function clipText(text, n = MAX_SUBTEXT) {
  const chars = Array.from(typeof text === "string" ? text : "");
  return chars.length > n ? chars.slice(0, n).join("") : chars.join("");
}

const sizeIndex = (v) => Math.max(0, SIZES.findIndex((s) => s.doc === v));

// applyConfig copies the settings document's overlay section into the
// settings and gives them; unknown or missing values take the defaults.
export function applyConfig(settings, section) {
  const o = section && typeof section === "object" && !Array.isArray(section) ? section : {};
  settings.look = LOOKS.some((l) => l.id === o.look) ? o.look : "stone";
  settings.pos = POS.find((p) => p.doc === o.position)?.id ?? "tr";
  settings.badgeSize = sizeIndex(o.badgeSize);
  settings.popupSize = sizeIndex(o.popupSize);
  settings.hex = parseHex(typeof o.accent === "string" && o.accent.startsWith("#") ? o.accent : "") ?? DEFAULT_HEX;
  settings.accent = accentOf(settings.hex);
  settings.corners = typeof o.corners === "number" && Number.isFinite(o.corners) ? Math.min(100, Math.max(0, Math.round(o.corners))) : DEFAULT_CORNERS;
  settings.badge = o.showBadge !== false;
  settings.popup = o.showPopup !== false;
  settings.icon = o.dot !== false;
  settings.minIcon = o.dotMinimal === true;
  settings.iconMatch = o.dotTextColor === true;
  settings.removeLive = o.hideWhileLive === true;
  settings.instantLive = o.instantLive === true;
  settings.liveGreen = o.liveGreen === true;
  settings.soft = o.softMotion !== false;
  settings.subtext = clipText(o.subtext);
  return settings;
}

// toConfig gives the overlay section to save; visibility is not part of
// it (it has its own switch).
export function toConfig(s) {
  return {
    look: s.look,
    position: POS.find((p) => p.id === s.pos)?.doc ?? "top-right",
    badgeSize: SIZES[s.badgeSize]?.doc ?? "s",
    popupSize: SIZES[s.popupSize]?.doc ?? "s",
    accent: s.hex,
    corners: s.corners,
    showBadge: s.badge,
    showPopup: s.popup,
    dot: s.icon,
    dotMinimal: s.minIcon,
    dotTextColor: s.iconMatch,
    hideWhileLive: s.removeLive,
    instantLive: s.instantLive,
    liveGreen: s.liveGreen,
    softMotion: s.soft,
    subtext: s.subtext.trim(),
  };
}

// overlayState gives "delayed" once the delay is switched on (even while
// the backend is idle or still arming) and for the draining tail, else
// "live".
export function overlayState(state) {
  const d = state && typeof state === "object" ? state.delay : null;
  if (!d || typeof d !== "object") return "live";
  return d.on === true || d.phase === "delayed" || d.phase === "draining" ? "delayed" : "live";
}

// delaySeconds gives the state's delay seconds as a whole number, or
// fallback when the state has none.
export function delaySeconds(state, fallback) {
  const v = state?.delay?.seconds;
  return typeof v === "number" && Number.isFinite(v) ? Math.min(86_400, Math.max(0, Math.round(v))) : fallback;
}

const oneDecimal = (v) => Math.round(v * 10) / 10;

// styleVars gives the stage's style variables at scale k.
export function styleVars(s, k) {
  const b = SIZES[s.badgeSize] ?? SIZES[0];
  const p = SIZES[s.popupSize] ?? SIZES[0];
  return {
    "--acc": s.state === "live" && s.liveGreen ? GREEN : s.hex,
    "--badge-r": `${Math.round((3 + s.corners * 0.22) * k)}px`,
    "--popup-r": `${Math.round((5 + s.corners * 0.24) * k)}px`,
    "--badge-fs": `${oneDecimal(b.badge.fs * k)}px`,
    "--badge-px": `${oneDecimal(b.badge.px * k)}px`,
    "--badge-py": `${oneDecimal(b.badge.py * k)}px`,
    "--popup-w": `${Math.round(p.popup.w * k)}px`,
    "--popup-fs": `${oneDecimal(p.popup.fs * k)}px`,
    "--inset": `${Math.round(24 * k)}px`,
  };
}

export const badgeText = (state, delay) => (state === "live" ? "LIVE" : `DELAYED · ${delay}s`);
export const popupTitle = (state) => (state === "live" ? "Back to live" : "Delay on");
export const popupSub = (state, delay) => (state === "live" ? "Real-time · 0 s behind" : `${delay} s behind live`);

// countValue is the count-up's number at the fraction t of its time, on
// an ease-out cubic curve.
export function countValue(t, delay) {
  const f = Math.min(1, Math.max(0, t));
  return Math.round((1 - (1 - f) ** 3) * delay);
}

// countUp gives a step function for the count-up to delay: step(ms since
// the start) calls write with the number when it changed and at least
// COUNT_STEP_MS passed since the last write (the final number always), and
// tells whether the count-up still runs. Each write forces a layout of the
// badge, so fewer writes leave more of the frame to the game.
export function countUp(delay, write) {
  let last = null;
  let lastAt = -Infinity;
  return (ms) => {
    const done = ms >= COUNT_MS;
    const v = done ? delay : countValue(ms / COUNT_MS, delay);
    if (v !== last && (done || ms - lastAt >= COUNT_STEP_MS)) {
      write(v);
      last = v;
      lastAt = ms;
    }
    return !done;
  };
}

// ---- rendering (DOM from here on) ----

const SVG_NS = "http://www.w3.org/2000/svg";
const ANIMS = ["in", "out", "a-pop", "a-flip", "a-wipe", "a-jelly", "a-flash", "a-wobble", "a-glide"];
const DOT_ANIMS = ["a-dotin", "a-tick", "a-ping"];
const LAYERS = ["pulse", "hue", "scan", "ring"];

function el(tag, cls, ...children) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const c of children) e.append(c);
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

// setText writes a text only when it changed.
function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

function setVar(e, name, value) {
  if (e.style.getPropertyValue(name) !== value) e.style.setProperty(name, value);
}

// burst restarts an animation: every animation class goes, a layout is
// forced, the new class is added.
export function burst(e, cls) {
  const all = DOT_ANIMS.includes(cls) ? DOT_ANIMS : ANIMS;
  for (const c of all) e.classList.remove(c);
  void e.offsetWidth;
  e.classList.add(cls);
}

function clockIcon(state) {
  const s = svg("svg", { viewBox: "0 0 24 24", "aria-hidden": "true", class: "ov-ico-svg" });
  const stroke = { fill: "none", stroke: "currentColor", "stroke-width": 2, "stroke-linecap": "round" };
  s.append(svg("circle", { cx: 12, cy: 12, r: 9, ...stroke }));
  s.append(svg("line", { x1: 12, y1: 12, x2: 12, y2: 6.5, ...stroke }));
  if (state !== "live") s.append(svg("line", { x1: 12, y1: 12, x2: 15.5, y2: 14, ...stroke }));
  return s;
}

// stageKit binds the renderer to one settings record; isTyping tells
// whether the label field has the focus.
export function stageKit(settings, isTyping = () => false) {
  const S = settings;

  // createStage fills element with a stage at scale k.
  function createStage(element, k = 1, mini = false) {
    const st = { el: element, k, mini, timers: [null, null], count: null, icoState: null, titleText: null, subText: null, popupOff: false, off: false, deferBadge: false };
    element.classList.add("ov-stage");
    element.classList.toggle("mini", mini);
    const marks = ["tl", "tr", "bl", "br"].map((c) => el("i", `ov-mark ${c}`));
    st.layers = Object.fromEntries(LAYERS.map((n) => [n, el("div", `ov-fx ov-${n}`)]));
    st.dot = el("i", "ov-dot");
    st.text = el("span", "ov-text", "LIVE");
    st.sub = el("div", "ov-sub gone");
    st.badge = el("div", "ov-badge", el("div", "ov-row", st.dot, st.text), st.sub);
    st.badgeSlot = el("div", "ov-slot ov-bslot", el("i", "ov-bbox"), st.badge);
    st.ico = el("div", "ov-ico");
    st.title = el("div", "ov-title");
    st.subtitle = el("div", "ov-subtitle");
    st.popup = el("div", "ov-popup", st.ico, el("div", "ov-ptext", st.title, st.subtitle));
    st.popupSlot = el("div", "ov-slot ov-pslot", el("i", "ov-bbox"), st.popup);
    element.replaceChildren(...marks, el("i", "ov-safe"), ...Object.values(st.layers), st.badgeSlot, st.popupSlot);
    return st;
  }

  function badgeHidden(st) {
    return !S.badge || (S.state === "live" && S.removeLive) || st.off;
  }

  // renderStage brings the stage to the settings.
  function renderStage(st) {
    const c = st.el.classList;
    for (const l of LOOKS) c.toggle(`t-${l.id}`, l.id === S.look);
    c.toggle("s-live", S.state === "live");
    c.toggle("s-delayed", S.state !== "live");
    c.toggle("hard", !S.soft);
    c.toggle("no-icon", !S.icon);
    for (const [name, value] of Object.entries(styleVars(S, st.k))) setVar(st.el, name, value);
    for (const p of POS) st.badgeSlot.classList.toggle(`p-${p.id}`, p.id === S.pos);
    st.dot.classList.toggle("min", S.minIcon);
    st.dot.classList.toggle("match", S.iconMatch);
    if (!st.count) setText(st.text, badgeText(S.state, S.delay));
    renderSub(st);
    if (!st.deferBadge) st.badge.classList.toggle("gone", badgeHidden(st));
    st.popup.classList.toggle("gone", !S.popup || st.popupOff || st.off);
    if (st.icoState !== S.state) {
      st.icoState = S.state;
      st.ico.replaceChildren(clockIcon(S.state));
    }
    const title = popupTitle(S.state);
    if (st.titleText !== title) {
      st.titleText = title;
      st.title.replaceChildren(
        ...Array.from(title, (ch, i) => {
          const span = el("span", "ch", ch);
          span.style.setProperty("--i", String(i));
          return span;
        }),
      );
    }
    setText(st.subtitle, popupSub(S.state, S.delay));
  }

  // renderSub draws the label under the badge text, one element per
  // character; characters from index from on type in.
  function renderSub(st, from = Infinity) {
    const typing = isTyping();
    const text = S.subtext;
    st.sub.classList.toggle("gone", text === "" && !typing);
    st.sub.classList.toggle("typing", typing);
    if (st.subText === text && from === Infinity) return;
    st.subText = text;
    st.sub.replaceChildren(...Array.from(text, (ch, i) => el("span", i >= from ? "ch ty" : "ch", ch === " " ? "\u00a0" : ch)));
  }

  function stopCount(st) {
    if (st.count) cancelAnimationFrame(st.count.frame);
    st.count = null;
  }

  function startCount(st) {
    stopCount(st);
    const delay = S.delay;
    const step = countUp(delay, (v) => setText(st.text, badgeText("delayed", v)));
    const start = performance.now();
    const run = { frame: 0 };
    st.count = run;
    const frame = () => {
      if (st.count !== run) return;
      if (step(performance.now() - start)) run.frame = requestAnimationFrame(frame);
      else {
        st.count = null;
        setText(st.text, badgeText(S.state, S.delay));
      }
    };
    frame();
  }

  // enterStage plays the full entrance of the state: with exit the badge
  // and popup leave first; with fx the effect layers play.
  function enterStage(st, { exit = false, fx = false } = {}) {
    stop(st);
    const rest = () => {
      st.timers[0] = null;
      st.deferBadge = exit;
      renderStage(st);
      st.deferBadge = false;
      if (fx) fxLayer(st, ["pulse", "scan", "ring"]);
      burst(st.popup, "in");
      const wait = S.state === "live" && S.instantLive ? 0 : 280;
      st.timers[1] = setTimeout(() => {
        st.timers[1] = null;
        if (exit) st.badge.classList.toggle("gone", badgeHidden(st));
        burst(st.badge, "in");
        if (S.state !== "live") startCount(st);
      }, wait);
    };
    if (exit) {
      burst(st.badge, "out");
      burst(st.popup, "out");
      st.timers[0] = setTimeout(rest, 210);
    } else rest();
  }

  // stop ends the stage's sequence timers and count-up.
  function stop(st) {
    clearTimeout(st.timers[0]);
    clearTimeout(st.timers[1]);
    st.timers = [null, null];
    stopCount(st);
  }

  // glideBadge renders a position change: a fading ghost stays at the old
  // place while the badge glides to the new one.
  function glideBadge(st) {
    const before = st.badge.getBoundingClientRect();
    renderStage(st);
    const after = st.badge.getBoundingClientRect();
    const dx = before.left - after.left;
    const dy = before.top - after.top;
    if (Math.hypot(dx, dy) < 1 || st.badge.classList.contains("gone")) return;
    const box = st.el.getBoundingClientRect();
    const ghost = st.badge.cloneNode(true);
    ghost.classList.add("ov-ghost");
    ghost.classList.remove(...ANIMS);
    Object.assign(ghost.style, { left: `${before.left - box.left}px`, top: `${before.top - box.top}px` });
    st.el.append(ghost);
    ghost.animate([{ opacity: 0.5, transform: "scale(1)" }, { opacity: 0, transform: "scale(0.9)" }], { duration: 460, fill: "forwards" }).onfinish = () => ghost.remove();
    const easing = S.soft ? "cubic-bezier(0.34, 1.45, 0.64, 1)" : "cubic-bezier(0.2, 1.9, 0.45, 1)";
    st.badge.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: "translate(0, 0)" }], { duration: S.soft ? 700 : 520, easing });
  }

  const fxBoth = (st, cls) => {
    burst(st.badge, cls);
    burst(st.popup, cls);
  };

  function fxLayer(st, names) {
    for (const n of names) {
      const layer = st.layers[n];
      if (!layer) continue;
      layer.classList.remove("go");
      void layer.offsetWidth;
      layer.classList.add("go");
    }
  }

  function bboxFlash(st) {
    for (const slot of [st.badgeSlot, st.popupSlot]) burst(slot.querySelector(".ov-bbox"), "a-flash");
  }

  const icoBurst = (st, cls) => burst(st.dot, cls);

  return { createStage, renderStage, renderSub, enterStage, glideBadge, burst, fxBoth, fxLayer, bboxFlash, icoBurst, stop };
}
