// The overlay stage's model and the overlay page's decisions in node,
// without a browser: the settings mapping both ways, the LIVE/DELAYED
// mapping, the style variables, the count-up schedule, the page's handling
// of each socket message, the back-off, and random input that must never
// throw or leave a field outside its domain.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  ACCENTS,
  COUNT_MS,
  LOOKS,
  POS,
  applyConfig,
  countUp,
  countValue,
  defaultSettings,
  overlayState,
  parseHex,
  styleVars,
  toConfig,
} from "../app/js/overlay/stage.js";
import { overlayAddress } from "../app/js/pages/overlay.js";
import { backoff, decide, freshMemory, scaleFor } from "../overlay/feed.js";

const settingsOf = (section) => applyConfig(defaultSettings(), section);

test("applyConfig and toConfig", () => {
  const cases = [
    { name: "no badgeSize gives S, saved as s", section: { popupSize: "l" }, want: { badgeSize: 0, popupSize: 2 }, saved: { badgeSize: "s", popupSize: "l" } },
    { name: "a palette colour in lower case", section: { accent: "#22c55e" }, want: { accent: "green", hex: "#22C55E" }, saved: { accent: "#22C55E" } },
    { name: "a colour off the palette", section: { accent: "#123456" }, want: { accent: "custom", hex: "#123456" } },
    { name: "empty section: defaults", section: {}, want: { look: "stone", pos: "tr", accent: "yellow", hex: "#FBBF24", corners: 64, badge: true, popup: true, icon: true, soft: true, removeLive: false } },
    { name: "bad values take the defaults", section: { look: "x", position: "middle", badgeSize: "xl", accent: "#zzz", corners: "x" }, want: { look: "stone", pos: "tr", badgeSize: 0, hex: "#FBBF24", accent: "yellow", corners: 64 } },
    { name: "switches off stay off", section: { showBadge: false, showPopup: false, dot: false, softMotion: false }, want: { badge: false, popup: false, icon: false, soft: false } },
    { name: "switches on", section: { dotMinimal: true, dotTextColor: true, hideWhileLive: true, instantLive: true, liveGreen: true }, want: { minIcon: true, iconMatch: true, removeLive: true, instantLive: true, liveGreen: true } },
    { name: "position and corners", section: { position: "bottom-left", corners: 0, look: "frost" }, want: { pos: "bl", corners: 0, look: "frost" }, saved: { position: "bottom-left", corners: 0 } },
    { name: "subtext trimmed when saved", section: { subtext: "  chan  " }, want: { subtext: "  chan  " }, saved: { subtext: "chan" } },
    { name: "a 500-character subtext keeps 32", section: { subtext: "a".repeat(500) }, want: { subtext: "a".repeat(32) } },
    { name: "markup stays text", section: { subtext: "<img src=x onerror=1>" }, want: { subtext: "<img src=x onerror=1>" } },
  ];
  for (const c of cases) {
    const s = settingsOf(c.section);
    for (const [k, v] of Object.entries(c.want)) assert.equal(s[k], v, `${c.name}: ${k}`);
    const saved = toConfig(s);
    for (const [k, v] of Object.entries(c.saved ?? {})) assert.equal(saved[k], v, `${c.name}: saved ${k}`);
  }
  const saved = toConfig(settingsOf({ visible: false }));
  assert.deepEqual(Object.keys(saved), [
    "look", "position", "badgeSize", "popupSize", "accent", "corners", "showBadge", "showPopup",
    "dot", "dotMinimal", "dotTextColor", "hideWhileLive", "instantLive", "liveGreen", "softMotion", "subtext",
  ]);
  // A saved form read back is the same form.
  const full = { look: "tactical", position: "bottom-center", badgeSize: "l", popupSize: "m", accent: "#ABCDEF", corners: 12, showBadge: false, showPopup: true, dot: false, dotMinimal: true, dotTextColor: true, hideWhileLive: true, instantLive: true, liveGreen: true, softMotion: false, subtext: "x y" };
  assert.deepEqual(toConfig(settingsOf(full)), full);
});

test("hex parsing", () => {
  const cases = [
    ["22c55e", "#22C55E"],
    ["#22c55e", "#22C55E"],
    [" abcdef ", "#ABCDEF"],
    ["22c55", null],
    ["GGGGGG", null],
    ["#12345", null],
    ["#1234567", null],
    ["", null],
    [null, null],
  ];
  for (const [input, want] of cases) assert.equal(parseHex(input), want, String(input));
});

test("overlayState", () => {
  const cases = [
    [{ on: true, phase: "idle" }, "delayed"],
    [{ on: true, phase: "arming" }, "delayed"],
    [{ on: false, phase: "draining" }, "delayed"],
    [{ on: false, phase: "delayed" }, "delayed"],
    [{ on: false, phase: "live" }, "live"],
    [{ on: false, phase: "idle" }, "live"],
    [undefined, "live"],
    [null, "live"],
  ];
  for (const [delay, want] of cases) assert.equal(overlayState({ delay }), want, JSON.stringify(delay));
  assert.equal(overlayState(null), "live");
});

test("style variables for corners and scales", () => {
  const cases = [
    { corners: 0, k: 0.5, want: { "--badge-r": "2px", "--popup-r": "3px", "--badge-fs": "6.5px", "--popup-w": "95px", "--inset": "12px" } },
    { corners: 64, k: 1, want: { "--badge-r": "17px", "--popup-r": "20px", "--badge-fs": "13px", "--badge-px": "14px", "--badge-py": "8px", "--popup-w": "190px", "--popup-fs": "15px" } },
    { corners: 100, k: 2, want: { "--badge-r": "50px", "--popup-r": "58px", "--badge-fs": "26px", "--popup-w": "380px", "--inset": "48px" } },
    { corners: 64, k: 0.6, want: { "--badge-fs": "7.8px", "--badge-px": "8.4px", "--badge-py": "4.8px", "--popup-fs": "9px" } },
  ];
  for (const c of cases) {
    const vars = styleVars({ ...defaultSettings(), corners: c.corners }, c.k);
    for (const [k, v] of Object.entries(c.want)) assert.equal(vars[k], v, `corners ${c.corners} k ${c.k}: ${k}`);
  }
  const accent = (over) => styleVars({ ...defaultSettings(), ...over }, 1)["--acc"];
  assert.equal(accent({ liveGreen: true, state: "live" }), "#22C55E");
  assert.equal(accent({ liveGreen: true, state: "delayed" }), "#FBBF24");
  assert.equal(accent({ liveGreen: false, state: "live", hex: "#123456" }), "#123456");
});

test("count-up of the delayed badge", () => {
  assert.equal(countValue(0, 25), 0);
  assert.equal(countValue(0.5, 25), 22);
  assert.equal(countValue(1, 25), 25);
  // Frames every 4 ms: writes only on a changed number, at most one per
  // 30 ms, the final number always.
  for (const delay of [25, 3, 600]) {
    const writes = [];
    const step = countUp(delay, (v) => writes.push({ v, at }));
    let at = 0;
    while (step(at)) at += 4;
    assert.equal(writes.at(-1).v, delay, `final of ${delay}`);
    assert.ok(at >= COUNT_MS);
    for (let i = 1; i < writes.length; i++) {
      assert.notEqual(writes[i].v, writes[i - 1].v, `${delay}: repeated write`);
      if (i < writes.length - 1) assert.ok(writes[i].at - writes[i - 1].at >= 30, `${delay}: writes ${writes[i - 1].at} and ${writes[i].at}`);
    }
    assert.ok(writes.length <= COUNT_MS / 30 + 2, `${delay}: ${writes.length} writes`);
  }
});

const msg = (data) => JSON.stringify({ type: "state", data });
const st = (over = {}) => ({ delay: { on: false, phase: "idle", seconds: 25 }, cut: false, overlay: { visible: true }, ...over });
const delayed = (seconds = 25) => ({ on: true, phase: "delayed", seconds });

test("the overlay page's handling of each message", () => {
  const shown = (over = {}) => ({ ...freshMemory(), shown: "live", off: false, settings: decide(msg(st()), freshMemory()).memory.settings, ...over });
  const cases = [
    { name: "not JSON", text: "", mem: freshMemory(), steps: [], same: true },
    { name: "half JSON", text: "{", mem: shown(), steps: [], same: true },
    { name: "a state without data", text: '{"type":"state"}', mem: shown(), steps: [], same: true },
    { name: "null data", text: '{"type":"state","data":null}', mem: shown(), steps: [], same: true },
    { name: "an event", text: JSON.stringify({ type: "event", data: st() }), mem: shown(), steps: [], same: true },
    { name: "an array", text: "[1,2]", mem: shown(), steps: [], same: true },
    { name: "first state: quiet", text: msg(st({ delay: delayed() })), mem: freshMemory(), steps: ["quiet"], want: { shown: "delayed", off: false } },
    { name: "first state while hidden: quiet and off", text: msg(st({ overlay: { visible: false } })), mem: freshMemory(), steps: ["quiet"], want: { off: true } },
    { name: "data without delay or overlay", text: msg({}), mem: freshMemory(), steps: ["quiet"], want: { shown: "live", off: false, seconds: 25 } },
    { name: "an unchanged heartbeat", text: msg(st()), mem: shown(), steps: [] },
    { name: "switch on: the popup", text: msg(st({ delay: delayed() })), mem: shown(), steps: ["switch"], want: { shown: "delayed" } },
    { name: "switch off", text: msg(st()), mem: shown({ shown: "delayed" }), steps: ["switch"], want: { shown: "live" } },
    { name: "switch while hidden: no popup", text: msg(st({ delay: delayed(), overlay: { visible: false } })), mem: shown({ off: true }), steps: ["silent"], want: { shown: "delayed" } },
    { name: "hidden", text: msg(st({ overlay: { visible: false } })), mem: shown(), steps: ["visibility"], want: { off: true } },
    { name: "cut", text: msg(st({ cut: true })), mem: shown(), steps: ["visibility"], want: { off: true } },
    { name: "shown again: the badge pops", text: msg(st()), mem: shown({ off: true }), steps: ["visibility", "pop"], want: { off: false } },
    { name: "shown again in a new state", text: msg(st({ delay: delayed() })), mem: shown({ off: true }), steps: ["visibility", "pop", "switch"] },
    { name: "hidden while switching", text: msg(st({ delay: delayed(), cut: true })), mem: shown(), steps: ["visibility", "silent"] },
    { name: "new seconds", text: msg(st({ delay: delayed(40) })), mem: shown({ shown: "delayed" }), steps: ["render"], want: { seconds: 40 } },
    { name: "new settings", text: msg(st({ overlay: { visible: true, position: "bottom-left" } })), mem: shown(), steps: ["render"], section: true },
    { name: "bad seconds keep the last", text: msg(st({ delay: { on: false, seconds: "x" } })), mem: shown({ seconds: 30 }), steps: [], want: { seconds: 30 } },
  ];
  for (const c of cases) {
    const d = decide(c.text, c.mem);
    assert.deepEqual(d.steps, c.steps, c.name);
    if (c.same) assert.equal(d.memory, c.mem, `${c.name}: memory kept`);
    for (const [k, v] of Object.entries(c.want ?? {})) assert.equal(d.memory[k], v, `${c.name}: ${k}`);
    if (c.section) assert.equal(d.section.position, "bottom-left", c.name);
  }
});

test("the overlay address: the state's, else the default base", () => {
  assert.equal(overlayAddress({ overlayUrl: "http://127.0.0.1:4444/overlay" }), "http://127.0.0.1:4444/overlay");
  for (const st of [null, {}, { overlayUrl: "" }, { overlayUrl: 7 }]) assert.equal(overlayAddress(st), "http://127.0.0.1:3333/overlay", JSON.stringify(st));
});

test("scale and back-off", () => {
  assert.equal(scaleFor(400), 0.5);
  assert.equal(scaleFor(1920), 2);
  assert.equal(scaleFor(960), 1);
  const b = backoff();
  const waits = Array.from({ length: 6 }, () => b.next());
  assert.deepEqual(waits, [300, 600, 1200, 2400, 4000, 4000]);
  b.opened();
  assert.equal(b.next(), 300);
});

// rng is a small seeded generator, so a failure repeats.
function rng(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 2 ** 32;
  };
}

test("random sections and messages never throw or leave the domain", () => {
  const r = rng(20_261_216);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const values = [undefined, null, true, false, 0, -1, 1e300, NaN, "", "x", "#zzz", "#22c55e", "s", "m", "l", "xl", "top-left", "middle", "a".repeat(500), "<img src=x onerror=1>", [], {}, { a: 1 }];
  const keys = ["look", "position", "badgeSize", "popupSize", "accent", "corners", "showBadge", "showPopup", "dot", "dotMinimal", "dotTextColor", "hideWhileLive", "instantLive", "liveGreen", "softMotion", "subtext", "visible"];
  const randomValue = () => (r() < 0.3 ? Math.floor(r() * 300) - 100 : pick(values));
  const randomSection = () => (r() < 0.1 ? pick(values) : Object.fromEntries(keys.filter(() => r() < 0.5).map((k) => [k, randomValue()])));
  const randomState = () => ({
    delay: r() < 0.2 ? pick(values) : { on: randomValue(), phase: pick(["idle", "arming", "delayed", "draining", "live", 3, null]), seconds: randomValue() },
    cut: randomValue(),
    overlay: randomSection(),
  });
  const bools = ["badge", "popup", "icon", "minIcon", "iconMatch", "removeLive", "instantLive", "liveGreen", "soft"];
  let mem = freshMemory();
  for (let i = 0; i < 10_000; i++) {
    const s = applyConfig(defaultSettings(), randomSection());
    assert.ok(LOOKS.some((l) => l.id === s.look), s.look);
    assert.ok(POS.some((p) => p.id === s.pos), s.pos);
    assert.ok([0, 1, 2].includes(s.badgeSize) && [0, 1, 2].includes(s.popupSize));
    assert.match(s.hex, /^#[0-9A-F]{6}$/);
    assert.ok(s.accent === "custom" || ACCENTS.some((a) => a.id === s.accent && a.hex === s.hex));
    assert.ok(Number.isInteger(s.corners) && s.corners >= 0 && s.corners <= 100, String(s.corners));
    for (const b of bools) assert.equal(typeof s[b], "boolean", b);
    assert.ok(typeof s.subtext === "string" && Array.from(s.subtext).length <= 32);
    const text = r() < 0.1 ? pick(["", "{", '{"type":"state"}', '{"type":"state","data":null}', "null", "7"]) : JSON.stringify({ type: r() < 0.9 ? "state" : "event", data: randomState() });
    const d = decide(text, mem);
    mem = d.memory;
    assert.ok([null, "live", "delayed"].includes(mem.shown));
    assert.equal(typeof mem.off, "boolean");
    assert.ok(Number.isInteger(mem.seconds) && mem.seconds >= 0, String(mem.seconds));
    for (const step of d.steps) assert.ok(["quiet", "visibility", "pop", "switch", "silent", "render"].includes(step), step);
    if (r() < 0.05) mem = { ...mem, shown: null };
  }
});
