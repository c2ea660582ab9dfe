// The toolkit every page builds with: the element builder, formatters,
// hotkey notation, controls, toasts and dialogs. Outside text (route and
// process names, error details, paths) only ever becomes text nodes: h
// appends non-element children as text, and nothing here parses markup.
import { invoke, isDesktop } from "./desktop.js";
import { t } from "./i18n.js";
import { store } from "./store.js";

// ---- building ----

const SVG_NS = "http://www.w3.org/2000/svg";
const SVG_TAGS = new Set(["svg", "path", "circle", "line", "polyline", "polygon", "rect"]);

const URL_ATTRS = new Set(["href", "src", "action", "formaction", "xlink:href"]);

// h (tag, properties, children...) creates an element. Undefined, null and
// false properties are skipped; class, style (a record) and dataset are
// set as such; on<Name> with a function listens to <name>; true sets an
// empty attribute; anything else sets the attribute. An on<Name> that is
// not a function, and a javascript: address, are refused, so no text can
// ever become code.
export function h(tag, props, ...children) {
  const el = SVG_TAGS.has(tag) ? document.createElementNS(SVG_NS, tag) : document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") el.setAttribute("class", value);
    else if (name === "style" && typeof value === "object") {
      for (const [k, v] of Object.entries(value)) {
        if (k.startsWith("--")) el.style.setProperty(k, v);
        else el.style[k] = v;
      }
    } else if (name === "dataset") Object.assign(el.dataset, value);
    else if (/^on/i.test(name)) {
      if (typeof value === "function") el.addEventListener(name.slice(2).toLowerCase(), value);
    } else if (!(URL_ATTRS.has(name) && /^\s*javascript:/i.test(String(value)))) {
      el.setAttribute(name, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.append(c);
    else el.append(String(c));
  }
}

export function clear(el) {
  el.replaceChildren();
}

// setText writes only a changed text, so selections and screen readers
// stay calm under the once-a-second refresh.
export function setText(el, text) {
  const s = String(text);
  if (el.textContent !== s) el.textContent = s;
}

// Line icons on a 24-unit grid, stroked in the text colour.
const ICONS = {
  copy: [["rect", { x: 9, y: 9, width: 12, height: 12, rx: 2 }], ["path", { d: "M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1" }]],
  check: [["path", { d: "M4 12.5l5 5L20 6.5" }]],
  clock: [["circle", { cx: 12, cy: 12, r: 9 }], ["path", { d: "M12 7v5l3 2" }]],
  play: [["path", { d: "M7 4.5v15l12-7.5z" }]],
  power: [["path", { d: "M12 3v8" }], ["path", { d: "M6.3 6.8a8 8 0 1 0 11.4 0" }]],
  refresh: [["path", { d: "M20 11a8 8 0 0 0-14.6-4.3L4 8.5" }], ["path", { d: "M4 3.5v5h5" }], ["path", { d: "M4 13a8 8 0 0 0 14.6 4.3l1.4-1.8" }], ["path", { d: "M20 20.5v-5h-5" }]],
  plus: [["path", { d: "M12 5v14M5 12h14" }]],
  trash: [["path", { d: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" }], ["path", { d: "M10 11v6M14 11v6" }]],
  download: [["path", { d: "M12 4v11M7 10.5l5 5 5-5M5 20h14" }]],
  folder: [["path", { d: "M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z" }]],
  scissors: [["circle", { cx: 6, cy: 7, r: 3 }], ["circle", { cx: 6, cy: 17, r: 3 }], ["path", { d: "M8.5 8.7L20 18M8.5 15.3L20 6" }]],
  warning: [["path", { d: "M12 3.5l9.5 16.5h-19z" }], ["path", { d: "M12 10v4.5M12 17.5v.01" }]],
  x: [["path", { d: "M6 6l12 12M18 6L6 18" }]],
  external: [["path", { d: "M14 4h6v6M20 4l-9 9" }], ["path", { d: "M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5" }]],
  eye: [["path", { d: "M2 12s3.6-6.5 10-6.5S22 12 22 12s-3.6 6.5-10 6.5S2 12 2 12z" }], ["circle", { cx: 12, cy: 12, r: 3 }]],
  eyeOff: [["path", { d: "M3 3l18 18" }], ["path", { d: "M10.6 6.1A10 10 0 0 1 12 6c6.4 0 10 6 10 6a17 17 0 0 1-2.8 3.4M6.6 6.6C3.8 8.3 2 12 2 12s3.6 6.5 10 6.5a9.6 9.6 0 0 0 4.4-1" }], ["path", { d: "M9.9 9.9a3 3 0 0 0 4.2 4.2" }]],
};

// icon gives a new icon element; an unknown name draws an empty icon.
export function icon(name) {
  const parts = (Object.hasOwn(ICONS, name) ? ICONS[name] : []).map(([tag, attrs]) => h(tag, attrs));
  return h(
    "svg",
    { class: "icon", viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": 2, "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true" },
    parts,
  );
}

// ---- formatting ----

const pad2 = (n) => String(n).padStart(2, "0");

// fmtDuration: whole seconds as "01:02:03", never negative.
export function fmtDuration(ms) {
  const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

// fmtDur: the short form, "42 s", "3m 05s" or "1h 02m".
export function fmtDur(ms) {
  const s = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${pad2(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${pad2(Math.floor((s % 3600) / 60))}m`;
}

export function fmtSec(ms, digits = 1) {
  return `${((Number(ms) || 0) / 1000).toFixed(digits)} s`;
}

export function fmtKbps(kbps) {
  if (!kbps) return "0 kb/s";
  if (kbps >= 1000) return `${(kbps / 1000).toFixed(1)} Mb/s`;
  return `${Math.round(kbps)} kb/s`;
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

export function fmtBytes(bytes) {
  if (!bytes) return "0 MB";
  if (bytes < MIB) return `${Math.max(1, Math.round(bytes / KIB))} KB`;
  if (bytes < GIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${(bytes / GIB).toFixed(2)} GB`;
}

// ---- hotkeys ----

const MODIFIER_CODES = new Set(["ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight"]);

// The key codes the shell can register; any other would be recorded but
// never fire.
const SUPPORTED_CODES = new Set([
  ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((c) => `Key${c}`),
  ...Array.from({ length: 10 }, (_, i) => `Digit${i}`),
  ...Array.from({ length: 10 }, (_, i) => `Numpad${i}`),
  ...Array.from({ length: 24 }, (_, i) => `F${i + 1}`),
  ..."Backquote Backslash BracketLeft BracketRight Comma Equal Minus Period Quote Semicolon Slash Backspace CapsLock Enter Space Tab Delete End Home Insert PageDown PageUp PrintScreen ScrollLock Pause ArrowDown ArrowLeft ArrowRight ArrowUp NumLock NumpadAdd NumpadDecimal NumpadDivide NumpadEnter NumpadEqual NumpadMultiply NumpadSubtract AudioVolumeDown AudioVolumeUp AudioVolumeMute MediaPlayPause MediaStop MediaTrackNext MediaTrackPrevious".split(
    " ",
  ),
]);

// hotkeyFromEvent gives the notation of a key press ("Ctrl+Shift+KeyD"),
// or null for a modifier pressed alone.
export function hotkeyFromEvent(e) {
  if (MODIFIER_CODES.has(e.code)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Win");
  parts.push(e.code);
  return parts.join("+");
}

export function hotkeySupported(code) {
  return SUPPORTED_CODES.has(code);
}

// hotkeyLabel shows a notation to people: "Ctrl + Shift + D", "Num 1".
export function hotkeyLabel(text) {
  if (!text) return t("hotkey.none");
  return text
    .split("+")
    .map((p) =>
      p
        .replace(/^Key(?=[A-Z]$)/, "")
        .replace(/^Digit(?=\d$)/, "")
        .replace(/^Numpad/, "Num "),
    )
    .join(" + ");
}

// endRecording ends the recording that runs now, if any: one recorder
// records at a time.
let endRecording = null;

// hotkeyRecorder shows a hotkey with Record and Clear. While it records,
// the shell's own hotkeys are suspended and every key press in the
// document goes to the recorder first. A recorder whose element leaves
// the document (an unmount or a re-render) ends its recording, so the
// shell's hotkeys never stay suspended; starting one ends any other.
export function hotkeyRecorder(value, onChange) {
  let current = value ?? "";
  let recording = false;
  let watcher = null;
  const label = h("span", { class: "hk-label" }, hotkeyLabel(current));
  const record = h("button", { type: "button", class: "btn", onClick: start }, t("hotkey.record"));
  const clearBtn = h("button", { type: "button", class: "btn quiet", onClick: clearValue }, t("hotkey.clear"));
  const el = h("span", { class: "hotkey" }, label, record, clearBtn);

  function suspend(on) {
    if (isDesktop) invoke("suspend_hotkeys", { suspended: on }).catch(() => {});
  }

  function start() {
    if (recording) return;
    endRecording?.();
    endRecording = end;
    recording = true;
    el.classList.add("recording");
    setText(label, t("hotkey.press"));
    suspend(true);
    window.addEventListener("keydown", onKey, true);
    watcher = new MutationObserver(() => {
      if (!el.isConnected) end();
    });
    watcher.observe(document, { childList: true, subtree: true });
  }

  function end() {
    if (!recording) return;
    recording = false;
    if (endRecording === end) endRecording = null;
    window.removeEventListener("keydown", onKey, true);
    watcher?.disconnect();
    watcher = null;
    el.classList.remove("recording");
    setText(label, hotkeyLabel(current));
    suspend(false);
  }

  function onKey(e) {
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.code === "Escape" || e.key === "Escape") {
      end();
      return;
    }
    const combo = hotkeyFromEvent(e);
    if (combo === null) return;
    if (!hotkeySupported(e.code)) {
      toast(t("hotkey.unsupported"), "warn");
      return;
    }
    current = combo;
    end();
    onChange?.(combo);
  }

  function clearValue() {
    end();
    if (current === "") return;
    current = "";
    setText(label, hotkeyLabel(current));
    onChange?.("");
  }

  el.set = (v) => {
    if (recording) return;
    current = v ?? "";
    setText(label, hotkeyLabel(current));
  };
  el.cancel = end;
  return el;
}

// ---- controls ----

// toggle is a switch; onChange gets the new state, set changes it quietly.
export function toggle(checked, onChange, opts = {}) {
  const input = h("input", { type: "checkbox", role: "switch", disabled: opts.disabled, onChange: () => onChange?.(input.checked) });
  input.checked = Boolean(checked);
  const el = h("label", { class: "switch" }, input, h("span", { class: "slider", "aria-hidden": "true" }));
  el.input = input;
  el.set = (v) => {
    input.checked = Boolean(v);
  };
  return el;
}

// segmented is a radio group of buttons. A click calls onChange; the
// highlight moves only through set, so it always shows what was saved.
export function segmented(options, value, onChange) {
  const buttons = options.map((o) =>
    h(
      "button",
      {
        type: "button",
        role: "radio",
        class: "seg-btn",
        dataset: { value: String(o.value) },
        onClick: () => {
          if (String(o.value) !== el.dataset.value) onChange?.(o.value);
        },
      },
      o.label,
    ),
  );
  const el = h("div", { class: "seg", role: "radiogroup" }, buttons);
  el.set = (v) => {
    el.dataset.value = String(v);
    for (const b of buttons) {
      const on = b.dataset.value === String(v);
      b.classList.toggle("on", on);
      b.setAttribute("aria-checked", String(on));
    }
  };
  el.setDisabled = (d) => {
    for (const b of buttons) b.disabled = Boolean(d);
  };
  el.set(value);
  return el;
}

export function select(options, value, onChange, cls) {
  const el = h(
    "select",
    { class: cls ? `select ${cls}` : "select", onChange: () => onChange?.(el.value) },
    options.map((o) => h("option", { value: String(o.value) }, o.label)),
  );
  el.value = String(value);
  return el;
}

// numberInput commits on change (Enter leaves the field). A rounded entry
// within min to max is kept and passed to onChange; anything else (an
// empty field is not 0) shows a warning and reverts to the last value.
export function numberInput(value, opts = {}) {
  const { min = -Infinity, max = Infinity, unit, onChange, placeholder } = opts;
  let last = value;
  const input = h("input", {
    type: "text",
    inputmode: "numeric",
    class: opts.class ? `num ${opts.class}` : "num",
    placeholder,
    onKeydown: (e) => {
      if (e.key === "Enter") input.blur();
    },
    onChange: commit,
  });
  input.value = value === undefined || value === null ? "" : String(value);

  function commit() {
    const text = input.value.trim();
    const v = text === "" ? NaN : Math.round(Number(text));
    if (!Number.isFinite(v) || v < min || v > max) {
      toast({ title: t("common.outOfRange"), text: t("common.range", { min, max }) }, "warn");
      input.value = last === undefined || last === null ? "" : String(last);
      return;
    }
    last = v;
    input.value = String(v);
    onChange?.(v);
  }

  const el = unit ? h("span", { class: "num-wrap" }, input, h("span", { class: "unit" }, unit)) : input;
  el.input = input;
  el.set = (v) => {
    last = v;
    input.value = v === undefined || v === null ? "" : String(v);
  };
  return el;
}

// orow is an option row: title and description left, the control right.
export function orow(title, desc, control, opts = {}) {
  return h(
    "div",
    { class: opts.sub ? "orow sub" : "orow" },
    h("div", { class: "orow-text" }, h("div", { class: "orow-title" }, title), desc ? h("div", { class: "orow-desc" }, desc) : null),
    h("div", { class: "orow-control" }, control),
  );
}

// sec is an inspector section with a title, header actions and a current
// value on the right (setCur changes it).
export function sec(title, opts = {}, ...body) {
  const cur = h("span", { class: "sec-cur" }, opts.cur ?? "");
  const el = h(
    "section",
    { class: "sec", id: opts.id },
    h("header", { class: "sec-head" }, h("i", { class: "tick", "aria-hidden": "true" }), h("h2", null, title), h("span", { class: "sec-actions" }, opts.actions), cur),
    h("div", { class: "sec-body" }, body),
  );
  el.setCur = (text) => setText(cur, text ?? "");
  return el;
}

const MASK = "••••••••";

// secretField shows a value a streamer would not want on camera: hidden
// unless revealed, and always hidden in Streamer Mode, where a click copies
// it without showing it.
export function secretField(text, opts = {}) {
  let value = String(text ?? "");
  let revealed = false;
  const streamer = () => store.config?.app?.streamerMode === true;
  const shown = h("code", { class: "secret-value", tabindex: 0, onClick: onValue, onKeydown: (e) => e.key === "Enter" && onValue() });
  const eye = h("button", { type: "button", class: "btn icon-btn", onClick: () => ((revealed = !revealed), draw()) });
  const copy = h("button", { type: "button", class: "btn icon-btn", title: t("common.copy"), "aria-label": t("common.copy"), onClick: () => copyText(value) }, icon("copy"));
  const el = h("span", { class: opts.accent ? "secret accent" : "secret" }, shown, eye, copy);

  function onValue() {
    if (streamer() || revealed) copyText(value);
    else {
      revealed = true;
      draw();
    }
  }

  function draw() {
    const locked = streamer();
    if (locked) revealed = false;
    setText(shown, revealed ? value : MASK);
    shown.title = locked ? t("common.streamerModeOn") : revealed ? t("common.clickToCopy") : t("common.clickToReveal");
    eye.disabled = locked;
    const eyeLabel = revealed ? t("common.hide") : t("common.reveal");
    eye.title = eyeLabel;
    eye.setAttribute("aria-label", eyeLabel);
    eye.replaceChildren(icon(revealed ? "eyeOff" : "eye"));
  }

  el.setText = (v) => {
    value = String(v ?? "");
    revealed = false;
    draw();
  };
  draw();
  return el;
}

const HOLD_MS = 1100;

// holdButton runs onConfirm only after a hold of 1.1 s (a primary pointer,
// or Space or Enter without key repeat). A click alone does nothing: a
// button clicks on Enter without any hold.
export function holdButton(label, onConfirm, cls) {
  let timer = null;
  const el = h(
    "button",
    { type: "button", class: cls ? `hold ${cls}` : "hold", title: t("common.holdToConfirm") },
    h("span", { class: "hold-fill", "aria-hidden": "true" }),
    icon("power"),
    h("span", { class: "hold-label" }, label),
  );

  function start() {
    if (el.disabled || timer !== null) return;
    el.classList.add("holding");
    timer = setTimeout(() => {
      timer = null;
      el.classList.remove("holding");
      onConfirm?.();
    }, HOLD_MS);
  }

  function cancel() {
    if (timer === null) return;
    clearTimeout(timer);
    timer = null;
    el.classList.remove("holding");
  }

  el.addEventListener("pointerdown", (e) => {
    if (e.isPrimary && e.button === 0) start();
  });
  for (const ev of ["pointerup", "pointerleave", "pointercancel", "keyup", "blur"]) el.addEventListener(ev, cancel);
  el.addEventListener("keydown", (e) => {
    if (e.key !== " " && e.key !== "Enter") return;
    e.preventDefault();
    if (!e.repeat) start();
  });
  return el;
}

const BRANDS = new Set(["twitch", "youtube", "kick", "tiktok", "facebook", "restream"]);

// platformBadge shows a platform's mark; every other platform, custom
// included, shows "RT".
export function platformBadge(platform) {
  const known = BRANDS.has(platform);
  return h(
    "span",
    { class: known ? `pbadge p-${platform}` : "pbadge p-other", "aria-hidden": "true" },
    known ? h("i", { class: "mark" }) : "RT",
  );
}

// ---- messages and dialogs ----

const TOAST_KINDS = new Set(["info", "success", "warn", "error"]);
const MAX_TOASTS = 3;
const TOAST_LEAVE_MS = 260;

// toast shows a message (a title, or a record of title and text) in the
// toast stack; the fourth removes the oldest at once.
export function toast(message, kind = "info", ms = 3000) {
  const stack = document.getElementById("toasts");
  if (!stack) return;
  const k = kind === "ok" ? "success" : TOAST_KINDS.has(kind) ? kind : "info";
  const title = typeof message === "object" && message !== null ? message.title : message;
  const text = typeof message === "object" && message !== null ? message.text : "";
  const el = h("div", { class: `toast ${k}`, role: k === "error" ? "alert" : "status" }, h("b", null, title ?? ""), text ? h("span", null, text) : null);
  stack.append(el);
  while (stack.children.length > MAX_TOASTS) stack.firstElementChild.remove();
  setTimeout(() => {
    el.classList.add("leaving");
    setTimeout(() => el.remove(), TOAST_LEAVE_MS);
  }, ms);
}

// copyText copies and confirms without showing the copied value. message
// is the toast's text, or a record of the caller's own title and text.
export async function copyText(text, message) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = h("textarea", { class: "copy-area", readonly: true, "aria-hidden": "true" });
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
  if (message && typeof message === "object") toast({ title: message.title, text: message.text }, "success");
  else toast({ title: t("toast.copied"), text: message ?? "" }, "success");
}

// richText is the translated text with every stretch between backquotes
// built as a code element.
export function richText(key, vars) {
  return h(
    "span",
    { class: "rich" },
    t(key, vars)
      .split("`")
      .map((part, i) => (i % 2 === 1 ? h("code", null, part) : part)),
  );
}

// guide is a collapsible block of numbered steps prefix.1 to prefix.<steps>
// (or the single text prefix.text when steps is 0); extra[n] follows step n.
export function guide(prefix, steps, vars, extra = {}) {
  const body =
    steps === 0
      ? h("p", null, richText(`${prefix}.text`, vars))
      : h(
          "ol",
          null,
          Array.from({ length: steps }, (_, i) => h("li", null, richText(`${prefix}.${i + 1}`, vars), extra[i + 1] ?? null)),
        );
  return h("details", { class: "guide" }, h("summary", null, t(`${prefix}.title`)), body);
}

// errorText turns an error into a text: the table's text for its code (or,
// without a code, its message) when there is one, else its detail or
// message.
export function errorText(err) {
  const id = err?.code || err?.message;
  if (id) {
    const key = `error.${id}`;
    const text = t(key);
    if (text !== key) return text;
  }
  return err?.detail || err?.message || String(err);
}

// modal opens a dialog and gives { close, box }. An action without onClick
// closes it; one with onClick disables its button while it runs, gets the
// close function, and keeps the dialog open when it returns exactly true.
export function modal({ title, body, actions, wide, dismissable = true, onClose } = {}) {
  const root = document.getElementById("modal-root") ?? document.body;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    backdrop.remove();
    document.removeEventListener("keydown", onKey, true);
    onClose?.();
  };
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    }
  };
  const buttons = (actions ?? []).map((a) => {
    const b = h("button", { type: "button", class: a.class || "btn" }, a.label);
    b.addEventListener("click", async () => {
      if (!a.onClick) return close();
      b.disabled = true;
      try {
        if ((await a.onClick(close)) !== true) close();
      } finally {
        b.disabled = false;
      }
    });
    return b;
  });
  const box = h(
    "div",
    { class: wide ? "modal wide" : "modal", role: "dialog", "aria-modal": "true", tabindex: -1 },
    h(
      "header",
      { class: "modal-head" },
      h("h2", null, title ?? ""),
      dismissable ? h("button", { type: "button", class: "btn icon-btn", title: t("common.close"), "aria-label": t("common.close"), onClick: close }, icon("x")) : null,
    ),
    h("div", { class: "modal-body" }, body),
    buttons.length ? h("footer", { class: "modal-foot" }, buttons) : null,
  );
  const backdrop = h("div", { class: "backdrop" }, box);
  if (dismissable) {
    backdrop.addEventListener("pointerdown", (e) => {
      if (e.target === backdrop) close();
    });
    document.addEventListener("keydown", onKey, true);
  }
  root.append(backdrop);
  box.focus();
  return { close, box };
}

// confirmDialog resolves true only when its confirm button closed it.
export function confirmDialog({ title, text, confirm, danger } = {}) {
  return new Promise((resolve) => {
    let confirmed = false;
    modal({
      title,
      body: h("p", null, text),
      actions: [
        { label: t("common.cancel"), class: "btn" },
        {
          label: confirm,
          class: danger ? "btn danger" : "btn primary",
          onClick: () => {
            confirmed = true;
          },
        },
      ],
      onClose: () => resolve(confirmed),
    });
  });
}

const TEXT_TYPES = new Set(["text", "password", "number", "search", "url", "email", "tel"]);

// isEditing tells whether a text field or drop-down inside root has the
// focus: a render now would take away what is being typed or chosen.
export function isEditing(root) {
  const a = document.activeElement;
  if (!root || !a || !root.contains(a)) return false;
  return a.tagName === "SELECT" || a.tagName === "TEXTAREA" || (a.tagName === "INPUT" && TEXT_TYPES.has(a.type));
}

// politeRedraw keeps a page's redraws (which replace its fields and
// buttons) out of the user's way. refresh() redraws at once, or owes the
// redraw while a text field or drop-down of the page has the focus, until
// the focus leaves them. A redraw asked for or owed while a press on the
// page is under way waits until the press is over: a button replaced
// between press and release gets no click (and a press on a button is
// what takes the focus out of a field). render calls rendered();
// attach(root) at mount, detach() at unmount.
//
// loading(load) runs a load whose answer draws the page again: until the
// last one is back the page is marked busy (aria-busy), so a screen reader
// waits for it.
export function politeRedraw(render) {
  let root = null;
  let owed = false;
  let pressing = false;
  let pending = 0;
  const markBusy = () => {
    if (pending > 0) root?.setAttribute("aria-busy", "true");
    else root?.removeAttribute("aria-busy");
  };
  const settle = () =>
    setTimeout(() => {
      if (owed && !pressing && root && !isEditing(root)) render();
    }, 0);
  const pressed = () => {
    pressing = true;
  };
  // After the release's click, which comes in the same task.
  const released = () => {
    if (!pressing) return;
    pressing = false;
    settle();
  };
  return {
    refresh() {
      if (!root) return;
      if (pressing || isEditing(root)) owed = true;
      else render();
    },
    rendered() {
      owed = false;
    },
    async loading(load) {
      pending++;
      markBusy();
      try {
        return await load();
      } finally {
        pending--;
        markBusy();
      }
    },
    attach(el) {
      root = el;
      owed = false;
      pressing = false;
      markBusy();
      el.addEventListener("focusout", settle);
      el.addEventListener("pointerdown", pressed);
      window.addEventListener("pointerup", released, true);
      window.addEventListener("pointercancel", released, true);
    },
    detach() {
      window.removeEventListener("pointerup", released, true);
      window.removeEventListener("pointercancel", released, true);
      root = null;
      owed = false;
      pressing = false;
    },
  };
}
