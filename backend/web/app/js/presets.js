// Delay presets: the built-in ones of common competitive rule sets, their
// names and the order the cycle hotkey steps through.
import { t } from "./i18n.js";

export const BUILTIN_PRESETS = [
  { seconds: 240, key: "dash.preset.tourneyHigh" },
  { seconds: 120, key: "dash.preset.tourneyLow" },
  { seconds: 25, key: "dash.preset.faceit" },
];
// The limits the settings document enforces as well.
export const MAX_OWN_PRESETS = 5;
export const MAX_PRESET_NAME = 20;

export function builtinPreset(seconds) {
  return BUILTIN_PRESETS.find((p) => p.seconds === seconds);
}

// presetLabel names a preset: the built-in name, else the user's own name,
// else the default name, which is shown but never stored so that it
// follows the language.
export function presetLabel(seconds, delay) {
  const builtin = builtinPreset(seconds);
  if (builtin) return t(builtin.key);
  const own = delay?.names?.[String(seconds)];
  return own || t("preset.custom");
}

// cycleOrder reads "9 s → 12 s → 20 s → 9 s": the presets ascending and the
// first again, where the cycle starts over.
export function cycleOrder(presets) {
  const sorted = [...(presets ?? [])].sort((a, b) => a - b);
  if (sorted.length === 0) return "";
  return [...sorted, sorted[0]].map((s) => `${s} ${t("unit.s")}`).join(" → ");
}
