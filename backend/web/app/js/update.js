// Update notices: the shell is asked for an update 15 s after start and
// then every 6 hours; the dialog offers the install, never in the middle
// of a stream, because installing restarts the application.
import { invoke, isDesktop } from "./desktop.js";
import { t } from "./i18n.js";
import { emit, store, subscribe } from "./store.js";
import { h, modal, toast } from "./ui.js";

export const FIRST_CHECK_MS = 15_000;
export const INTERVAL_MS = 6 * 60 * 60 * 1000;

// canOffer: inside the shell, with update information, settings loaded and
// update notices not switched off.
export function canOffer(desktop, info, config) {
  return Boolean(desktop) && Boolean(info) && Boolean(config) && config.app?.updateMode !== "off";
}

// blocked: installing now would end a stream: OBS sending, a recovery
// waiting for OBS, or a delayed tail still going out.
export function blocked(state) {
  return state?.streaming === true || Boolean(state?.recovery) || (state?.routes ?? []).some((r) => r?.draining === true);
}

// quietCheckDue: a background check runs only with the settings loaded and
// update notices not off.
export function quietCheckDue(config) {
  return Boolean(config) && config.app?.updateMode !== "off";
}

export function updateAvailable() {
  return canOffer(isDesktop, store.updateInfo, store.config);
}

export function updateBlocked() {
  return blocked(store.state);
}

// checkUpdate asks the shell, keeps and announces the answer, and gives it.
export async function checkUpdate() {
  const info = await invoke("check_update");
  store.updateInfo = info && typeof info === "object" ? info : null;
  emit("update");
  return store.updateInfo;
}

async function quietCheck() {
  if (!quietCheckDue(store.config)) return;
  try {
    await checkUpdate();
  } catch (err) {
    console.warn("[update]", err?.message ?? err);
  }
}

let started = false;

export function startUpdateChecks() {
  if (!isDesktop || started) return;
  started = true;
  setTimeout(() => {
    quietCheck();
    setInterval(quietCheck, INTERVAL_MS);
  }, FIRST_CHECK_MS);
}

// openUpdateDialog shows the update; its install button follows every
// state change while the dialog is open.
export function openUpdateDialog() {
  const info = store.updateInfo;
  if (!info) return;
  const live = h("p", { class: "update-live" }, t("update.live"));
  const notes = typeof info.notes === "string" && info.notes !== "" ? h("pre", { class: "update-notes" }, info.notes) : null;
  let installBtn = null;
  let stop = () => {};
  const sync = () => {
    const b = updateBlocked();
    live.hidden = !b;
    if (!installBtn) return;
    installBtn.disabled = b;
    installBtn.textContent = t(b ? "update.installAfter" : "update.install");
  };
  const dlg = modal({
    title: t("update.title", { v: info.version }),
    wide: true,
    body: [h("p", null, t("update.text", { v: info.version, current: info.currentVersion })), notes, live],
    actions: [
      { label: t("update.later"), class: "btn" },
      {
        label: t("update.install"),
        class: "btn primary update-install",
        onClick: async () => {
          if (updateBlocked()) {
            setTimeout(sync, 0);
            return true;
          }
          toast({ title: t("update.installing"), text: t("update.installingText") }, "info", 8000);
          try {
            await invoke("install_update");
          } catch (err) {
            toast({ title: t("update.failed"), text: err?.message ?? String(err) }, "error", 6000);
          }
          return false;
        },
      },
    ],
    onClose: () => stop(),
  });
  installBtn = dlg.box.querySelector(".update-install");
  // The modal re-enables a button after its action: sync again then.
  installBtn.addEventListener("click", () => setTimeout(sync, 0));
  stop = subscribe((reason) => {
    if (reason === "state") sync();
  });
  sync();
  return dlg;
}
