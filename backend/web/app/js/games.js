// The games the automation follows and the settings and state that belong
// to each.
import { t } from "./i18n.js";
import { store } from "./store.js";

export const GAMES = ["cs2", "dota2", "lol"];

export function gameName(g) {
  return t(`game.${g}`);
}

export function selectedGame() {
  return store.config?.automation?.game || "cs2";
}

export function gameRules(g) {
  return store.config?.automation?.[g] ?? undefined;
}

export function gameState(state, g) {
  return state?.automation?.[g] ?? undefined;
}

// modePatch is the automation patch that sets one game's mode. A game that
// acts (auto or hint) becomes the selected game and switches every other
// acting game off, so two games never switch the delay at the same time.
export function modePatch(g, mode) {
  const patch = { game: g, [g]: { mode } };
  if (mode === "off") return patch;
  for (const other of GAMES) {
    if (other === g) continue;
    const rules = gameRules(other);
    if (rules && rules.mode !== "off") patch[other] = { mode: "off" };
  }
  return patch;
}
