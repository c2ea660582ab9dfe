// The settings page's pure parts in node: route ids, the preset add field,
// own preset names, the Twitch server choices and preset hotkeys.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setLanguage } from "../app/js/i18n.js";
import {
  addPresetDecision,
  closestIngest,
  ingestOptions,
  newRoute,
  nextRouteId,
  ownPresetName,
  presetHotkeys,
} from "../app/js/pages/settings.js";

const routes = (...ids) => ids.map((id) => ({ id }));

test("the next free route id", () => {
  for (const [base, taken, want] of [
    ["youtube", [], "youtube"],
    ["youtube", ["twitch"], "youtube"],
    ["youtube", ["youtube"], "youtube-2"],
    ["youtube", ["youtube", "youtube-2"], "youtube-3"],
    ["youtube", ["youtube", "youtube-3"], "youtube-2"],
    ["kick", ["kick", "kick-2", "kick-3", "kick-4"], "kick-5"],
  ]) {
    assert.equal(nextRouteId(base, routes(...taken)), want, `${base} with ${taken}`);
  }
  assert.equal(nextRouteId("custom", undefined), "custom");
});

test("a new route: off, the preset's server (none for twitch), a custom one without presets", () => {
  setLanguage("en");
  const youtube = { id: "youtube", name: "YouTube", defaultServer: "rtmps://yt.example:443/live2", needsServer: false };
  assert.deepEqual(newRoute(youtube, routes("youtube", "youtube-2")), {
    id: "youtube-3",
    name: "YouTube",
    platform: "youtube",
    enabled: false,
    server: "rtmps://yt.example:443/live2",
    followDelay: true,
  });
  assert.equal(newRoute({ id: "twitch", name: "Twitch", defaultServer: "rtmp://tw.example/app" }, []).server, "");
  assert.equal(newRoute({ id: "kick", name: "Kick", defaultServer: "", needsServer: true }, []).server, "");
  assert.deepEqual(newRoute(undefined, routes("custom")), {
    id: "custom-2",
    name: "New platform",
    platform: "custom",
    enabled: false,
    server: "",
    followDelay: true,
  });
});

test("the add field's decision", () => {
  const five = [25, 30, 40, 50, 60, 70];
  for (const [value, presets, want] of [
    [0, [25], { result: "range" }],
    [601, [25], { result: "range" }],
    [NaN, [25], { result: "range" }],
    [-3, [25], { result: "range" }],
    [25, [25, 120], { result: "active" }],
    [45, [45, 120], { result: "active" }],
    [25, [120, 240], { result: "builtin", presets: [25, 120, 240] }],
    // A built-in preset is switched on even with five own ones.
    [120, five, { result: "builtin", presets: [25, 30, 40, 50, 60, 70, 120] }],
    [90, five, { result: "full" }],
    [90, [240, 25], { result: "add", presets: [25, 90, 240] }],
    [1, [], { result: "add", presets: [1] }],
    [600, undefined, { result: "add", presets: [600] }],
  ]) {
    assert.deepEqual(addPresetDecision(value, presets), want, `${value} with ${presets}`);
  }
});

test("an own preset's name: trimmed, held to 20, none for blanks or the default name", () => {
  setLanguage("en");
  for (const [text, want] of [
    ["Warm-up", "Warm-up"],
    ["  Warm-up  ", "Warm-up"],
    ["", null],
    ["    ", null],
    ["Own preset", null],
    ["  Own preset  ", null],
    ["own preset", "own preset"],
    ["abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst"],
    ["żółćżółćżółćżółćżółćżółć", "żółćżółćżółćżółćżółć"],
  ]) {
    assert.equal(ownPresetName(text), want, JSON.stringify(text));
  }
  // The default name is the current language's.
  setLanguage("de");
  assert.equal(ownPresetName("Own preset"), "Own preset");
  setLanguage("en");
});

test("the Twitch server choices: automatic, by time, unmeasured last, an unlisted current one added", () => {
  setLanguage("en");
  const ingests = [
    { id: "fra", name: "Frankfurt", server: "rtmp://fra.example/app" },
    { id: "ams", name: "Amsterdam", server: "rtmp://ams.example/app", rttMs: 31 },
    { id: "waw", name: "Warsaw", server: "rtmp://waw.example/app", rttMs: 12 },
    { id: "lhr", name: "London", server: "rtmp://lhr.example/app" },
    { id: "cdg", name: "Paris", server: "rtmp://cdg.example/app", rttMs: 0 },
  ];
  const labels = (opts) => opts.map((o) => `${o.value}=${o.label}`);
  assert.deepEqual(labels(ingestOptions(ingests, "auto")), [
    "auto=Automatic",
    "rtmp://waw.example/app=Warsaw · 12 ms",
    "rtmp://ams.example/app=Amsterdam · 31 ms",
    "rtmp://fra.example/app=Frankfurt",
    "rtmp://lhr.example/app=London",
    "rtmp://cdg.example/app=Paris",
  ]);
  assert.deepEqual(labels(ingestOptions(null, "rtmp://mine.example/app")), ["auto=Automatic", "rtmp://mine.example/app=rtmp://mine.example/app"]);
  assert.equal(ingestOptions(ingests, "rtmp://ams.example/app").length, 6);
  assert.equal(ingestOptions(ingests, "").length, 6);

  assert.equal(closestIngest(ingests).id, "waw");
  assert.equal(closestIngest([{ name: "x", server: "rtmp://x/app", rttMs: 0 }, { name: "y", server: "rtmp://y/app" }]), null);
  assert.equal(closestIngest(undefined), null);
});

test("preset hotkeys after a change", () => {
  const list = [
    { key: "F1", seconds: 25 },
    { key: "F2", seconds: 120 },
  ];
  for (const [before, seconds, key, want] of [
    [list, 120, "F9", [{ key: "F1", seconds: 25 }, { key: "F9", seconds: 120 }]],
    [list, 120, "", [{ key: "F1", seconds: 25 }]],
    [list, 240, "F3", [...list, { key: "F3", seconds: 240 }]],
    [null, 25, "Ctrl+KeyA", [{ key: "Ctrl+KeyA", seconds: 25 }]],
    [null, 25, "", []],
  ]) {
    assert.deepEqual(presetHotkeys(before, seconds, key), want, `${seconds} ${key}`);
  }
  assert.equal(list.length, 2, "the list given is not changed");
});
