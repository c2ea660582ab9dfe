// Texts for values the backend reports: control reasons and platform names.
import { t } from "./i18n.js";

// reasonText gives the text of a disabled control's reason, or the reason
// code itself when the tables have none.
export function reasonText(reason) {
  const key = `reason.${reason}`;
  const text = t(key);
  return text === key ? String(reason) : text;
}

// platformName gives the name of the platform preset with that id from the
// backend's list, else the table's name for it.
export function platformName(id, platforms) {
  const preset = (platforms ?? []).find((p) => p?.id === id);
  return preset?.name || t(`platform.${id}`);
}
