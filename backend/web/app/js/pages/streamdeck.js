// The streamdeck page. Its content comes later; until then it mounts an empty
// section.
import { t } from "../i18n.js";
import { h } from "../ui.js";

export default {
  id: "streamdeck",
  label: () => t("nav.streamdeck"),
  mount(el) {
    el.append(h("section", { class: "page page-streamdeck" }));
  },
};
