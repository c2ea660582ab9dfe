// The help page. Its content comes later; until then it mounts an empty
// section.
import { t } from "../i18n.js";
import { h } from "../ui.js";

export default {
  id: "help",
  label: () => t("nav.help"),
  mount(el) {
    el.append(h("section", { class: "page page-help" }));
  },
};
