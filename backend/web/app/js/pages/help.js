// The help page: guides with the current addresses, the session logs with
// download, the support bundle and data folder, the system and version
// information, the manual update check and the two outside links. The log
// list and the system information are loaded again on every mount.
import { attempt, cfg } from "../actions.js";
import { api, downloadUrl } from "../api.js";
import { invoke, isDesktop, listen, openExternal } from "../desktop.js";
import { t } from "../i18n.js";
import { COMMUNITY_URL, RELEASES_URL } from "../links.js";
import { store } from "../store.js";
import { checkUpdate, openUpdateDialog } from "../update.js";
import { errorText, fmtBytes, fmtDur, guide, h, icon, secretField, toast } from "../ui.js";

// guideValues: the addresses the guides show.
export function guideValues(state, config) {
  const routes = state?.routes ?? [];
  const route = routes.find((r) => r?.enabled) ?? routes[0];
  const server = route?.localUrl || `rtmp://127.0.0.1:${state?.ingest?.port ?? config?.network?.rtmpPort ?? 1935}/twitch`;
  const port = state?.httpPort ?? config?.network?.httpPort ?? 3333;
  return { server, dock: `http://127.0.0.1:${port}/dock`, overlay: state?.overlayUrl ?? `http://127.0.0.1:${port}/overlay` };
}

// updateFailure gives the text of a failed manual check: a missing release
// manifest means no release is published yet.
export function updateFailure(message) {
  const text = String(message ?? "");
  return /valid release json/i.test(text) ? { text: t("help.update.noRelease"), kind: "warn" } : { text, kind: "error" };
}

// aboutTiles gives the About tiles (value, label) of a system answer.
export function aboutTiles(sys, state) {
  return [
    [sys.version, t("help.about.version")],
    [`${sys.os} · ${sys.cpus} CPU`, t("help.about.system")],
    [sys.runtimeVersion, t("help.about.runtime")],
    [t("help.about.engineText", { pid: sys.pid, uptime: fmtDur(state?.uptimeMs ?? 0) }), t("help.about.engine")],
    [t("help.about.memoryText", { total: fmtBytes(sys.memoryBytes), tasks: sys.tasks }), t("help.about.memory")],
    [fmtBytes(sys.heapBytes), t("help.about.heap")],
  ].map(([value, label]) => ({ value: String(value ?? ""), label }));
}

// GUIDES: name and number of steps (0: one text); the OBS guide's second
// step is followed by the server address.
const GUIDES = [
  ["obs", 4],
  ["dock", 3],
  ["overlay", 3],
  ["hotkeys", 0],
  ["problems", 4],
];

let root = null;
let guides = null;
let logs = null;
let about = null;

function button(label, onClick, { cls = "btn", iconName } = {}) {
  return h("button", { type: "button", class: cls, onClick }, iconName ? icon(iconName) : null, h("span", null, label));
}

function card(title, headExtra, ...body) {
  return h("section", { class: "help-card" }, h("header", { class: "help-card-head" }, h("h2", null, title), headExtra), body);
}

function drawGuides() {
  if (!guides) return;
  const v = guideValues(store.state, cfg());
  guides.replaceChildren(...GUIDES.map(([name, steps]) => guide(`help.${name}`, steps, v, name === "obs" ? { 2: secretField(v.server) } : {})));
}

async function loadLogs() {
  const list = await attempt(() => api.logs(), t("help.logs.failed"));
  if (!root || !Array.isArray(list)) return;
  const rows = list.length
    ? list.map((f) =>
        h(
          "tr",
          { dataset: { name: String(f.name) } },
          h("td", null, h("span", { class: "mono" }, String(f.name)), f.active ? h("span", { class: "chip on help-active" }, t("help.logs.active")) : null),
          h("td", null, fmtBytes(f.bytes)),
          h("td", null, new Date(f.modified).toLocaleString()),
          h("td", null, h("a", { class: "btn quiet", href: downloadUrl(`/api/v1/logs/${encodeURIComponent(f.name)}`), download: String(f.name) }, icon("download"), h("span", null, t("help.logs.download")))),
        ),
      )
    : [h("tr", null, h("td", { colspan: 4, class: "help-none" }, t("help.logs.none")))];
  logs.replaceChildren(...rows);
}

async function loadAbout() {
  const sys = await attempt(() => api.system(), t("help.about.failed"));
  if (!root || !sys || typeof sys !== "object") return;
  about.head.textContent = `v${sys.version}`;
  about.tiles.replaceChildren(...aboutTiles(sys, store.state).map((tile) => h("div", { class: "help-tile" }, h("b", null, tile.value), h("span", null, tile.label))));
  about.paths.replaceChildren(
    ...[
      ["help.about.data", sys.dataDir],
      ["help.about.configPath", sys.configPath],
      ["help.about.logDir", sys.logDir],
    ].map(([key, path]) => h("div", { class: "help-path" }, h("span", null, t(key)), secretField(path ?? ""))),
  );
}

async function manualCheck(e) {
  const b = e.currentTarget;
  b.disabled = true;
  try {
    const info = await checkUpdate();
    if (info) openUpdateDialog();
    else toast({ title: t("help.update.none"), text: t("help.update.noneText", { v: store.state?.version ?? "" }) }, "ok");
  } catch (err) {
    const f = updateFailure(err?.message ?? err);
    toast({ title: t("help.update.failed"), text: f.text }, f.kind, 6000);
  } finally {
    b.disabled = false;
  }
}

function render() {
  guides = h("div", { class: "help-guides" });
  logs = h("tbody");
  const spinner = () => h("span", { class: "spinner", "aria-hidden": "true" });
  about = { head: h("span", { class: "help-version mono" }), tiles: h("div", { class: "help-tiles" }, spinner(), spinner(), spinner()), paths: h("div", { class: "help-paths" }) };
  const dataFolder = isDesktop
    ? button(
        t("help.dataFolder"),
        async () => {
          try {
            await invoke("open_folder", { kind: "data" });
          } catch (err) {
            toast({ title: t("action.failed"), text: errorText(err) }, "error", 5000);
          }
        },
        { iconName: "folder", cls: "btn help-data" },
      )
    : null;
  root.replaceChildren(
    card(t("help.guides"), null, guides),
    card(
      t("help.logs.title"),
      button(t("help.logs.refresh"), () => loadLogs(), { iconName: "refresh", cls: "btn quiet help-refresh" }),
      h(
        "table",
        { class: "help-logs" },
        h("thead", null, h("tr", null, h("th", null, t("help.logs.session")), h("th", null, t("help.logs.size")), h("th", null, t("help.logs.modified")), h("th", null, ""))),
        logs,
      ),
      h(
        "div",
        { class: "help-actions" },
        h("a", { class: "btn primary help-bundle", href: downloadUrl("/api/v1/support-bundle"), download: "" }, icon("download"), h("span", null, t("help.bundle"))),
        dataFolder,
      ),
      h("p", { class: "help-note" }, t("help.bundleNote")),
    ),
    card(
      t("help.about.title"),
      about.head,
      about.tiles,
      about.paths,
      h(
        "div",
        { class: "help-actions" },
        isDesktop ? button(t("help.update.check"), manualCheck, { iconName: "refresh", cls: "btn help-update" }) : null,
        button("Discord", () => openExternal(COMMUNITY_URL), { iconName: "external", cls: "btn help-discord" }),
        button(t("help.releases"), () => openExternal(RELEASES_URL), { iconName: "external", cls: "btn help-releases" }),
      ),
    ),
  );
  drawGuides();
  loadLogs();
  loadAbout();
}

// watchDownloads tells where the shell saved a download of this page (a
// log or the support bundle), or why it could not.
export function watchDownloads() {
  listen("download-finished", (p) => toast({ title: t("help.saved"), text: String(p?.path ?? "") }, "ok", 8000));
  listen("download-failed", (p) => toast({ title: t("help.saveFailed"), text: String(p?.error ?? "") }, "error", 8000));
}

export default {
  id: "help",
  label: () => t("nav.help"),
  mount(el) {
    root = h("section", { class: "page page-help" });
    el.append(root);
    render();
  },
  update(reason) {
    if (reason === "config") drawGuides();
  },
  unmount() {
    root = null;
    guides = null;
    logs = null;
    about = null;
  },
};
