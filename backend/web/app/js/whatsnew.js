// The what's-new note: once after an update, what changed in the new
// version. A fresh install marks its version seen in the setup assistant,
// so only users who updated see it.
import { reloadHotkeys, saveConfig } from "./actions.js";
import { isDesktop } from "./desktop.js";
import { t } from "./i18n.js";
import { cycleOrder } from "./presets.js";
import { store } from "./store.js";
import { h, hotkeyLabel, hotkeyRecorder, icon, modal } from "./ui.js";

// NEWS by version: the items (their texts are news.<item>.title and
// news.<item>.text) and whether an item carries the cycle hotkey's
// recorder.
export const NEWS = {
  "0.3.1": [{ item: "031.presets" }, { item: "031.cycle", cycle: true }, { item: "031.instant" }],
};

// newsDecision tells what to do at start: "none", "mark" (a version
// without an entry, marked seen silently) or "show" with its items.
export function newsDecision(config, version) {
  if (!config || !version || config.app?.setupDone !== true || config.app?.seenVersion === version) return { action: "none" };
  const items = Object.hasOwn(NEWS, version) ? NEWS[version] : null;
  return items ? { action: "show", items } : { action: "mark" };
}

let done = false;

function markSeen(version) {
  return saveConfig({ app: { seenVersion: version } }, false);
}

export function maybeShowNews() {
  if (done) return;
  const version = store.state?.version;
  const d = newsDecision(store.config, version);
  if (d.action === "none") return;
  done = true;
  if (d.action === "mark") {
    markSeen(version);
    return;
  }
  let recorder = null;
  const items = d.items.map((item) => {
    let control = null;
    if (item.cycle) {
      if (isDesktop) {
        recorder = hotkeyRecorder(store.config?.hotkeys?.cycle ?? "", async (key) => {
          const saved = await saveConfig({ hotkeys: { cycle: key } }, t("settings.hotkeys.saved", { what: t("settings.hotkeys.cycle"), key: hotkeyLabel(key) }));
          if (saved) reloadHotkeys();
        });
        control = recorder;
      } else control = h("p", { class: "news-note" }, t("setup.s5.desktopOnly"));
    }
    const vars = item.cycle ? { order: cycleOrder(store.config?.delay?.presets) } : undefined;
    return h(
      "li",
      { class: "news-item" },
      icon("check"),
      h("div", null, h("b", null, t(`news.${item.item}.title`)), h("p", null, t(`news.${item.item}.text`, vars)), control),
    );
  });
  modal({
    title: t("news.title", { v: version }),
    body: [h("p", null, t("news.intro")), h("ul", { class: "news-list" }, items)],
    actions: [
      {
        label: t("news.settings"),
        class: "btn",
        onClick: () => {
          location.hash = "#settings/hotkeys";
        },
      },
      { label: t("news.ok"), class: "btn primary" },
    ],
    onClose: () => {
      recorder?.cancel();
      markSeen(version);
    },
  });
}
