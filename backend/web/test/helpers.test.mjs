// The web UI's pure helpers in node, without a browser: formatters, hotkey
// notation, presets, games and text lookup.
import { test } from "node:test";
import assert from "node:assert/strict";
import { reasonText, platformName } from "../app/js/format.js";
import { modePatch, selectedGame } from "../app/js/games.js";
import { currentLanguage, detectLanguage, setLanguage, t } from "../app/js/i18n.js";
import { cycleOrder, presetLabel } from "../app/js/presets.js";
import { store } from "../app/js/store.js";
import {
  errorText,
  fmtBytes,
  fmtDur,
  fmtDuration,
  fmtKbps,
  fmtSec,
  hotkeyFromEvent,
  hotkeyLabel,
  hotkeySupported,
} from "../app/js/ui.js";

// Runs first: the language before any setLanguage is German.
test("the language is German until one is set", () => {
  assert.equal(currentLanguage(), "de");
});

test("formatter and hotkey figures", () => {
  setLanguage("en");
  const key = (code, mods = {}) => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  const cases = [
    [fmtDuration, 3_723_000, "01:02:03"],
    [fmtDuration, -5000, "00:00:00"],
    [fmtDuration, 999, "00:00:00"],
    [fmtDuration, 360_000_000, "100:00:00"],
    [fmtDur, 59_600, "1m 00s"],
    [fmtDur, 42_000, "42 s"],
    [fmtDur, 185_000, "3m 05s"],
    [fmtDur, 3_720_000, "1h 02m"],
    [fmtSec, 30_040, "30.0 s"],
    [(ms) => fmtSec(ms, 2), 30_040, "30.04 s"],
    [fmtKbps, 0, "0 kb/s"],
    [fmtKbps, undefined, "0 kb/s"],
    [fmtKbps, 999.4, "999 kb/s"],
    [fmtKbps, 6000, "6.0 Mb/s"],
    [fmtBytes, 0, "0 MB"],
    [fmtBytes, 100, "1 KB"],
    [fmtBytes, 1_572_864, "1.5 MB"],
    [fmtBytes, 3 * 1024 ** 3, "3.00 GB"],
    [hotkeyLabel, "Ctrl+Numpad1", "Ctrl + Num 1"],
    [hotkeyLabel, "Ctrl+Shift+KeyD", "Ctrl + Shift + D"],
    [hotkeyLabel, "Alt+Digit7", "Alt + 7"],
    [hotkeyLabel, "F8", "F8"],
    [hotkeyLabel, "NumpadAdd", "Num Add"],
    [hotkeyLabel, "", "None"],
    [hotkeyFromEvent, key("ShiftLeft", { shiftKey: true }), null],
    [hotkeyFromEvent, key("MetaRight", { metaKey: true }), null],
    [hotkeyFromEvent, key("KeyD", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+KeyD"],
    [hotkeyFromEvent, key("F8", { metaKey: true, altKey: true }), "Alt+Win+F8"],
    [hotkeyFromEvent, key("ContextMenu"), "ContextMenu"],
    [hotkeySupported, "ContextMenu", false],
    [hotkeySupported, "IntlBackslash", false],
    [hotkeySupported, "NumpadComma", false],
    [hotkeySupported, "Numpad1", true],
    [hotkeySupported, "F24", true],
    [hotkeySupported, "MediaTrackPrevious", true],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${JSON.stringify(input)})`);
});

test("text lookup: fallbacks, placeholders and languages", () => {
  setLanguage("en");
  assert.equal(t("common.range", { min: 1 }), "1 to {max}");
  assert.equal(t("common.range", { min: 1, max: 600 }), "1 to 600");
  assert.equal(t("no.such.key"), "no.such.key");
  // One pass: a value holding a placeholder stays as given.
  assert.equal(t("top.targets", { n: "{live}", live: 2 }), "{live} targets · 2 live");
  setLanguage("xx");
  assert.equal(currentLanguage(), "en");
  setLanguage("de");
  assert.equal(t("common.range", { min: 1, max: 5 }), "1 bis 5");
  // A key the German table lacks would show the English text; every key is
  // in every table, so the fallback is seen through a key echo instead.
  assert.equal(t("no.such.key"), "no.such.key");

  const env = (language) => Object.defineProperty(globalThis, "navigator", { value: { language }, configurable: true });
  for (const [preferred, language, want] of [
    ["pl", "de-AT", "pl"],
    ["", "de-AT", "de"],
    ["", "fr-FR", "en"],
    [undefined, "PL", "pl"],
    ["", undefined, "de"],
    ["xx", "en-GB", "en"],
  ]) {
    env(language);
    assert.equal(detectLanguage(preferred), want, `${preferred} with ${language}`);
  }
});

test("presets, games and reasons", () => {
  setLanguage("en");
  assert.equal(cycleOrder([20, 9, 12]), "9 s → 12 s → 20 s → 9 s");
  assert.equal(cycleOrder([]), "");
  assert.equal(presetLabel(240, {}), t("dash.preset.tourneyHigh"));
  assert.equal(presetLabel(45, { names: { 45: "Scrims" } }), "Scrims");
  assert.equal(presetLabel(45, { names: {} }), t("preset.custom"));
  assert.equal(reasonText("cut"), "emergency cut is active");
  assert.equal(reasonText("new_reason"), "new_reason");
  assert.equal(platformName("kick", [{ id: "kick", name: "Kick.com" }]), "Kick.com");
  assert.equal(platformName("custom", []), "Custom RTMP");

  store.config = { automation: { game: "", cs2: { mode: "hint" }, dota2: { mode: "off" }, lol: { mode: "auto" } } };
  assert.equal(selectedGame(), "cs2");
  assert.deepEqual(modePatch("dota2", "auto"), { game: "dota2", dota2: { mode: "auto" }, cs2: { mode: "off" }, lol: { mode: "off" } });
  assert.deepEqual(modePatch("cs2", "off"), { game: "cs2", cs2: { mode: "off" } });
  store.config = { automation: { cs2: { mode: "hint" }, dota2: { mode: "off" } } };
  assert.deepEqual(modePatch("dota2", "auto"), { game: "dota2", dota2: { mode: "auto" }, cs2: { mode: "off" } });
  store.config = null;
});

test("error texts", () => {
  setLanguage("en");
  assert.equal(errorText({ code: "clip_busy", message: "x" }), t("error.clip_busy"));
  assert.equal(errorText(new Error("clip_disabled")), t("error.clip_disabled"));
  assert.equal(errorText({ code: "invalid_config", detail: "delay.seconds: out of range", message: "m" }), "delay.seconds: out of range");
  assert.equal(errorText(new Error("Failed to fetch")), "Failed to fetch");
  assert.equal(errorText("plain"), "plain");
});
