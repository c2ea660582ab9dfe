// The stream-deck page: ready-made quick-action addresses that any button
// able to open a web address can call. The addresses are built from the
// settings' port and token, never from the page's own address, so they
// work from any tool on this machine; they are secret fields, because the
// token works like a password.
import { cfg } from "../actions.js";
import { t } from "../i18n.js";
import { presetLabel } from "../presets.js";
import { store } from "../store.js";
import { guide, h, icon, secretField } from "../ui.js";

// QUICK_ACTIONS in display order: icon, label key, path after
// /api/v1/quick/.
export const QUICK_ACTIONS = [
  { icon: "power", key: "deck.toggle", path: "toggle" },
  { icon: "refresh", key: "deck.cycle", path: "cycle" },
  { icon: "check", key: "deck.enable", path: "enable" },
  { icon: "play", key: "deck.live", path: "disable" },
  { icon: "eye", key: "deck.overlay", path: "overlay" },
  { icon: "scissors", key: "deck.clip", path: "clip" },
];

// quickUrl is one quick address; extra is appended to the query.
export function quickUrl(config, path, extra = "") {
  const port = config?.network?.httpPort ?? 3333;
  return `http://127.0.0.1:${port}/api/v1/quick/${path}?token=${encodeURIComponent(config?.api?.token ?? "")}${extra}`;
}

// quickAddresses gives the page's rows: { actions, presets }, or null when
// there is no token yet. Presets follow the settings' order.
export function quickAddresses(config) {
  if (!config?.api?.token) return null;
  return {
    actions: QUICK_ACTIONS.map((a) => ({ ...a, label: t(a.key), url: quickUrl(config, a.path) })),
    presets: (config.delay?.presets ?? []).map((s) => ({ seconds: s, label: presetLabel(s, config.delay), url: quickUrl(config, "enable", `&seconds=${s}`) })),
  };
}

// deckKey names what the page shows: it is drawn again only when the
// port, the token or the presets change, or Streamer Mode, which locks
// the addresses hidden.
export function deckKey(config) {
  return JSON.stringify([config?.network?.httpPort, config?.api?.token, config?.delay?.presets, config?.delay?.names, config?.app?.streamerMode === true]);
}

const HOWTO = "howto";

let root = null;
let shown = null;

function row(badge, label, url) {
  return h("div", { class: "deck-row" }, badge, h("span", { class: "deck-label" }, label), secretField(url));
}

function render() {
  if (!root || !store.config) return;
  const c = cfg();
  shown = deckKey(c);
  const rows = quickAddresses(c);
  let list;
  if (!rows) list = h("p", { class: "deck-note warn deck-no-token" }, t("deck.noToken"));
  else {
    list = h(
      "div",
      { class: "deck-list" },
      rows.actions.map((a) => row(h("span", { class: "deck-badge" }, icon(a.icon)), a.label, a.url)),
      h("div", { class: "deck-divider" }, t("deck.presetsLabel")),
      rows.presets.map((p) => row(h("span", { class: "deck-badge deck-seconds" }, `${p.seconds} ${t("unit.s")}`), p.label, p.url)),
    );
  }
  root.replaceChildren(
    h("header", { class: "deck-head" }, h("h1", null, t("deck.title")), h("p", null, t("deck.intro")), guide(`deck.${HOWTO}`, 6)),
    h("p", { class: "deck-note warn" }, t("deck.tokenWarn")),
    list,
    h(
      "footer",
      { class: "deck-foot" },
      h("p", { class: "deck-note" }, t("deck.note")),
      h("a", { class: "btn", href: "#settings/delay" }, t("deck.editPresets")),
    ),
  );
}

export default {
  id: "streamdeck",
  label: () => t("nav.streamdeck"),
  mount(el) {
    root = h("section", { class: "page page-deck" });
    el.append(root);
    render();
  },
  update(reason) {
    if (reason === "config" && deckKey(cfg()) !== shown) render();
  },
  unmount() {
    root = null;
    shown = null;
  },
};
