// The dashboard's pure parts in node: the timeline's arithmetic, the
// viewers mark, the digits, the status texts and the apply sequence.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setLanguage } from "../app/js/i18n.js";
import {
  applySequence,
  autoText,
  bubbleText,
  futureTicks,
  geometry,
  graceAsks,
  labelStep,
  platformStatus,
  positions,
  reelDigits,
  scaleFor,
  secondsAt,
  statusLine,
  ticks,
  usable,
  viewersText,
  xAt,
} from "../app/js/pages/dashboard.js";

setLanguage("en");

test("the scale holds the delay and the preview, in steps", () => {
  for (const [seconds, preview, want] of [
    [500, null, 600],
    [100, null, 120],
    [0, 130, 180],
    [undefined, undefined, 120],
    [120, null, 120],
    [121, null, 180],
    [240, 300, 300],
    [301, null, 420],
    [10, 599, 600],
    [700, null, 600],
  ]) {
    assert.equal(scaleFor(seconds, preview), want, `${seconds} / ${preview}`);
  }
});

test("you, pixels per second, label step and future ticks by width", () => {
  for (const [width, youX, step, future] of [
    [400, 304, 30, 40],
    [1000, 860, 10, 19],
    [1600, 1376, 10, 19],
  ]) {
    const g = geometry(width, 120);
    assert.equal(g.youX, youX, `you at ${width}`);
    assert.equal(g.pps, (youX - 30) / 120);
    assert.equal(labelStep(g.pps), step, `label step at ${width}`);
    assert.equal(futureTicks(g), future, `future ticks at ${width}`);
    const list = ticks(g);
    assert.equal(list[0].i, -future);
    assert.equal(list[list.length - 1].i, 120);
    assert.equal(list[list.length - 1].x, 30, "the farthest tick keeps the pad");
    assert.ok(list.filter((k) => k.future).every((k) => k.i < 0 && k.x > youX));
    const labels = list.filter((k) => k.label).map((k) => k.label);
    assert.deepEqual(labels, Array.from({ length: 120 / step }, (_, n) => `${(n + 1) * step}s`));
    // Minor ticks only at 5 px per second or more.
    assert.equal(list.some((k) => k.kind === "minor"), g.pps >= 5, `minor ticks at ${width}`);
  }
  assert.equal(labelStep(1), 60, "60 even when too narrow");
  const kinds = ticks(geometry(1600, 120)).filter((k) => [0, 5, 7, 10, -10].includes(k.i));
  assert.deepEqual(
    kinds.map((k) => [k.i, k.kind]),
    [[-10, "major"], [0, "major"], [5, "mid"], [7, "minor"], [10, "major"]],
  );
});

test("seconds under the pointer, clamped to the scale", () => {
  const g = geometry(1000, 120);
  assert.equal(secondsAt(g, g.youX), 0);
  assert.equal(secondsAt(g, xAt(g, 45)), 45);
  assert.equal(secondsAt(g, xAt(g, 45) + 0.4 * g.pps), 45);
  assert.equal(secondsAt(g, g.width), 0, "right of you is live");
  assert.equal(secondsAt(g, -500), 120, "left of the ruler is the scale");
  // A timeline not measured yet still gives numbers.
  assert.ok(Number.isFinite(secondsAt(geometry(0, 120), 10)));
});

test("viewers position and text for each phase", () => {
  const d = (phase, on, extra = {}) => ({ on, seconds: 10, phase, readyInMs: -1, ...extra });
  for (const [name, delay, cut, preview, cur, target, text] of [
    ["idle, off", d("idle", false), false, null, 0, 0, "Viewers see you live"],
    ["armed", d("idle", true), false, null, 10, 10, "10 s when the stream starts"],
    ["arming 3 s left of 10", d("arming", true, { readyInMs: 3000 }), false, null, 7, 10, "Catching up · 3 s"],
    ["arming without a time", d("arming", true), false, null, 0.5, 10, "Catching up · 0 s"],
    ["delayed", d("delayed", true), false, null, 10, 10, "Viewers 10 s behind"],
    ["draining", d("draining", true), false, null, 10, 10, "Viewers 10 s behind"],
    ["live", d("live", false), false, null, 0, 0, "Viewers see you live"],
    ["cut", d("delayed", true), true, null, 0, 10, "emergency stop"],
    ["preview", d("delayed", true), false, 45, 45, 45, "Viewers 45 s behind"],
    ["preview of live", d("delayed", true), false, 0, 0, 0, "Viewers see you live"],
    ["unknown phase", d("sideways", true), false, null, 0, 10, "Viewers see you live"],
    ["no delay record", undefined, false, null, 0, 0, "Viewers see you live"],
  ]) {
    const pos = positions(delay, cut, preview);
    assert.ok(Math.abs(pos.cur - cur) < 1e-9, `${name}: cur ${pos.cur}`);
    assert.equal(pos.target, target, `${name}: target`);
    assert.equal(viewersText(delay, cut, preview, pos.cur), text, name);
  }
});

test("digits right-aligned into three reels; the bubble", () => {
  assert.deepEqual(reelDigits(0), [null, null, 0]);
  assert.deepEqual(reelDigits(45), [null, 4, 5]);
  assert.deepEqual(reelDigits(600), [6, 0, 0]);
  assert.deepEqual(reelDigits(-5), [null, null, 0]);
  assert.deepEqual(reelDigits(44.6), [null, 4, 5]);
  assert.deepEqual(reelDigits(undefined), [null, null, 0]);
  assert.equal(bubbleText(0), "Live");
  assert.equal(bubbleText(45), "45 s");
});

test("usable needs the backend up and the control enabled", () => {
  const state = { controls: { select: { enabled: true }, cut: { enabled: false, reason: "not_streaming" } } };
  assert.equal(usable(state, false, "select"), true);
  assert.equal(usable(state, true, "select"), false);
  assert.equal(usable(state, false, "cut"), false);
  assert.equal(usable({}, false, "select"), false);
  assert.equal(usable(null, false, "select"), false);
});

test("the status line: first match wins, then the select reason", () => {
  const base = { streaming: true, cut: false, routes: [], controls: { select: { enabled: true } } };
  const delay = (phase, on, extra = {}) => ({ on, seconds: 30, phase, readyInMs: -1, instantMaxMs: 0, strategy: "standby", standbySeconds: 20, ...extra });
  const lagging = [
    { id: "a", enabled: false, followDelay: true, delay: { lagMs: 90_000 } },
    { id: "b", enabled: true, followDelay: true, delay: { lagMs: 31_600 } },
  ];
  for (const [name, state, cfgDelay, down, want] of [
    ["down", { ...base, delay: delay("delayed", true) }, undefined, true, ""],
    ["cut", { ...base, cut: true, delay: delay("delayed", true) }, undefined, false, "Emergency cut: nothing goes out"],
    ["arming", { ...base, delay: delay("arming", true, { readyInMs: 2100 }) }, undefined, false, "Building up the delay · ready in 3 s"],
    ["arming, no time", { ...base, delay: delay("arming", true) }, undefined, false, "Building up the delay…"],
    ["delayed", { ...base, delay: delay("delayed", true) }, undefined, false, "Delayed by 30 s"],
    ["delayed, lagging", { ...base, routes: lagging, delay: delay("delayed", true) }, undefined, false, "Delayed by 30 s · actually 31.6 s"],
    ["delayed, lag within 0.5 s", { ...base, routes: [{ ...lagging[1], delay: { lagMs: 30_500 } }], delay: delay("delayed", true) }, undefined, false, "Delayed by 30 s"],
    ["draining", { ...base, delay: delay("draining", true) }, undefined, false, "OBS stopped. The rest of the delayed footage is still going out."],
    ["live, standby", { ...base, delay: delay("live", false, { instantMaxMs: 12_400 }) }, undefined, false, "Live · up to 12 s can be switched on at once"],
    ["live, standby, none yet", { ...base, delay: delay("live", false) }, undefined, false, "Live · up to 20 s can be switched on at once"],
    ["live, settings say eco", { ...base, delay: delay("live", false) }, { strategy: "eco" }, false, "Live · the delay builds up when you switch it on"],
    ["armed", { ...base, streaming: false, delay: delay("idle", true) }, undefined, false, "Delay of 30 s starts with the stream"],
    ["idle", { ...base, streaming: false, delay: delay("idle", false), controls: { select: { enabled: false, reason: "not_streaming" } } }, undefined, false, "Waiting for OBS · drag the timeline to choose a delay"],
    ["reason", { ...base, delay: delay("delayed", true), controls: { select: { enabled: false, reason: "cut" } } }, undefined, false, "emergency cut is active"],
    ["unknown reason", { ...base, delay: delay("delayed", true), controls: { select: { enabled: false, reason: "odd" } } }, undefined, false, "odd"],
    ["nothing", {}, undefined, false, "Waiting for OBS · drag the timeline to choose a delay"],
  ]) {
    assert.equal(statusLine(state, cfgDelay, down), want, name);
  }
});

test("platform card status", () => {
  for (const [output, streaming, text, mark] of [
    ["live", true, "Live", "on"],
    ["connecting", true, "Connecting", "connecting"],
    ["retrying", true, "Reconnecting", "retrying"],
    ["draining", false, "Finishing", "draining"],
    ["stopped", true, "Stopped", "stopped"],
    [undefined, true, "Stopped", "stopped"],
    [undefined, false, "Waiting for stream", "stopped"],
    ["exploded", false, "Waiting for stream", "stopped"],
  ]) {
    assert.deepEqual(platformStatus(output ? { output: { state: output } } : {}, streaming), { text, mark }, `${output} ${streaming}`);
  }
});

test("the automatic mode text", () => {
  const on = (game, extra = {}) => ({ mode: "auto", connected: true, pendingOff: false, game: { phase: "live", round: 7, map: "de_inferno", own: true, ...game }, ...extra });
  for (const [name, game, setup, status, rules, want] of [
    ["file missing", "cs2", { installed: false }, on(), {}, { text: "The Counter-Strike 2 game file is not installed · ", link: true }],
    ["no status", "cs2", null, undefined, {}, { text: "Waiting for Counter-Strike 2", link: false }],
    ["running, silent", "cs2", null, { connected: false, running: true }, {}, { text: "Restart the game once so it starts sending its state", link: false }],
    ["spectating", "cs2", null, on({ own: false }), { onlyOwnMatches: true }, { text: "Watching someone else's match: the delay stays as it is", link: false }],
    ["live round", "cs2", { installed: true }, on(), {}, { text: "de_inferno · Match live · round 7", link: false }],
    ["live, no round", "lol", null, on({ round: undefined, map: "" }), {}, { text: "Match live", link: false }],
    ["draft", "dota2", null, on({ phase: "warmup", map: "" }), {}, { text: "Hero draft", link: false }],
    ["warm-up", "cs2", null, on({ phase: "warmup", map: "" }), {}, { text: "Warm-up", link: false }],
    ["gameover, pending", "cs2", null, on({ phase: "gameover", map: "" }, { pendingOff: true }), { offGraceSeconds: 15 }, { text: "Match over · delay off in 15 s", link: false }],
    ["menu", "dota2", null, on({ phase: "menu", map: "" }), {}, { text: "Dota 2 is in the menu", link: false }],
  ]) {
    assert.deepEqual(autoText(game, setup, status, rules), want, name);
  }
});

test("the long-delay check", () => {
  assert.equal(graceAsks(90, true, 10, null), true);
  assert.equal(graceAsks(90, true, 10, { d: 90, g: 10 }), false, "kept pair");
  assert.equal(graceAsks(90, true, 20, { d: 90, g: 10 }), true, "the wait changed");
  assert.equal(graceAsks(120, true, 10, { d: 90, g: 10 }), true, "the delay changed");
  assert.equal(graceAsks(59, true, 0, null), false, "below 60 s");
  assert.equal(graceAsks(90, true, 90, null), false, "the wait covers it");
  assert.equal(graceAsks(90, false, 0, null), false, "manual mode");
});

test("apply sequence: one in flight, the last queued value wins, refusals and failures", async () => {
  const log = [];
  const held = new Map();
  const seq = applySequence({
    check: async (s) => s !== 13,
    stage: (s) => log.push(`stage ${s}`),
    send: (s) => {
      log.push(`send ${s}`);
      if (s === 66) return Promise.reject(new Error("no"));
      return new Promise((r) => held.set(s, r));
    },
    fail: (err) => log.push(`fail ${err.message}`),
    settle: () => log.push("settle"),
  });
  const first = seq.apply(10);
  await new Promise((r) => setImmediate(r));
  assert.equal(seq.busy(), true);
  await seq.apply(20);
  await seq.apply(30);
  await seq.apply(null);
  await seq.apply(13);
  held.get(10)();
  await new Promise((r) => setImmediate(r));
  held.get(30)();
  await first;
  // 20 is skipped; the refused 13 only clears the staged value.
  assert.deepEqual(log, ["stage 10", "send 10", "stage 20", "stage 30", "settle", "stage 30", "send 30", "settle"]);
  assert.equal(seq.busy(), false);
  log.length = 0;
  await seq.apply(66);
  assert.deepEqual(log, ["stage 66", "send 66", "fail no", "settle"]);
});
