// What every page does with the backend: save settings with feedback, run
// control actions one at a time, and re-register the shell's hotkeys.
import { api } from "./api.js";
import { invoke, isDesktop } from "./desktop.js";
import { t } from "./i18n.js";
import { setConfig, store } from "./store.js";
import { errorText, hotkeyLabel, toast } from "./ui.js";

// cfg is the current settings document, or an empty record before it loaded.
export function cfg() {
  return store.config ?? {};
}

// saveConfig sends a merge patch and gives the new settings document, or
// null when the backend refused it; then the settings are loaded again, so
// the page shows what the backend really holds. what labels the toast;
// exactly false saves quietly unless a restart is needed.
export async function saveConfig(patch, what) {
  const label = what || "";
  try {
    const res = await api.patchConfig(patch);
    setConfig(res.config);
    if (res.restartRequired === true) {
      toast({ title: t("save.saved"), text: t("save.restart", { what: label }) }, "warn", 5000);
    } else if (what !== false) {
      toast({ title: t("save.saved"), text: label }, "ok", 1800);
    }
    return res.config;
  } catch (err) {
    toast({ title: t("save.failed"), text: errorText(err) }, "error", 5000);
    try {
      setConfig(await api.config());
    } catch {
      // the next open or revision change loads them again
    }
    return null;
  }
}

// saveRoutes saves the route list, always as a whole.
export function saveRoutes(routes, what) {
  return saveConfig({ routes }, what);
}

let controlBusy = false;

// control runs one delay or stream action; one started while another runs
// is dropped, not queued, so a double click sends one request.
export async function control(fn) {
  if (controlBusy) return;
  controlBusy = true;
  try {
    await fn();
  } catch (err) {
    toast({ title: t("action.failed"), text: errorText(err) }, "error", 5000);
  } finally {
    controlBusy = false;
  }
}

// attempt runs any other request; it gives the result, or nothing after a
// failure, which is shown under title.
export async function attempt(fn, title) {
  try {
    return await fn();
  } catch (err) {
    toast({ title: title || t("action.failed"), text: errorText(err) }, "error", 5000);
    return undefined;
  }
}

let hotkeysBusy = false;
let hotkeysAgain = false;

// reloadHotkeys has the shell register the saved hotkeys again. Requests
// made while a reload runs cause exactly one more reload afterwards; the
// refused bindings are reported only by the last one.
export async function reloadHotkeys() {
  if (!isDesktop) return;
  if (hotkeysBusy) {
    hotkeysAgain = true;
    return;
  }
  hotkeysBusy = true;
  try {
    do {
      hotkeysAgain = false;
      const results = await invoke("reload_hotkeys");
      const refused = (Array.isArray(results) ? results : []).filter((r) => r?.ok === false);
      if (refused.length > 0 && !hotkeysAgain) {
        const text = refused.map((r) => `${hotkeyLabel(r.key)}: ${r.error || "?"}`).join(" · ");
        toast({ title: t("settings.hotkeys.failed"), text }, "warn", 6000);
      }
    } while (hotkeysAgain);
  } catch {
    // the shell may not be ready; the next change tries again
  } finally {
    hotkeysBusy = false;
  }
}
