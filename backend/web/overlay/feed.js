// What the overlay page does with each live-socket message, as a plain
// function node can table, and the socket's back-off.
import { applyConfig, defaultSettings, delaySeconds, overlayState, toConfig } from "../app/js/overlay/stage.js";

// PREVIEW_WIDTH is about the designer preview's width: the overlay scales
// by window width / PREVIEW_WIDTH to keep its proportions.
export const PREVIEW_WIDTH = 960;
export const POPUP_MS = 3000;
export const MIN_SCALE = 0.5;

export const scaleFor = (width) => Math.max(MIN_SCALE, width / PREVIEW_WIDTH);

// freshMemory is what the page knows before its first state: nothing
// shown, the default delay.
export function freshMemory() {
  return { shown: null, settings: "", off: true, seconds: defaultSettings().delay };
}

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// decide takes one message's text and the page's memory and gives
// { memory, section, steps }: section is the overlay section to apply to
// the stage settings (null when unchanged), steps what to do, in order:
//   "quiet"     show the state without a popup (first state after a connect)
//   "visibility" apply off and render
//   "pop"       the badge pops (visible again)
//   "switch"    play the switch with the popup
//   "silent"    only set the stage state (hidden)
//   "render"    render (settings or delay changed)
// A message that is not a state is skipped: the memory stays, no steps.
export function decide(text, memory) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return { memory, section: null, steps: [] };
  }
  if (!isRecord(msg) || msg.type !== "state" || !isRecord(msg.data)) return { memory, section: null, steps: [] };
  const st = msg.data;
  const raw = isRecord(st.overlay) ? st.overlay : {};
  const form = JSON.stringify(toConfig(applyConfig(defaultSettings(), raw)));
  const settingsChanged = form !== memory.settings;
  const off = raw.visible === false || st.cut === true;
  const seconds = delaySeconds(st, memory.seconds);
  const delayChanged = seconds !== memory.seconds;
  const show = overlayState(st);
  const next = { shown: show, settings: form, off, seconds };
  const section = settingsChanged ? raw : null;
  if (memory.shown === null) return { memory: next, section, steps: ["quiet"] };
  const steps = [];
  if (off !== memory.off) steps.push("visibility", ...(off ? [] : ["pop"]));
  if (show !== memory.shown) steps.push(off ? "silent" : "switch");
  else if ((settingsChanged || delayChanged) && !steps.length) steps.push("render");
  return { memory: next, section, steps };
}

// backoff gives the socket's reconnect waits: 300 ms doubling up to
// 4000 ms, from 300 again after a connection opened.
export function backoff() {
  let retry = 0;
  return {
    next: () => Math.min(4000, 300 * 2 ** retry++),
    opened: () => {
      retry = 0;
    },
  };
}
