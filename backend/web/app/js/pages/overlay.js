// The overlay designer: a live preview (the on-stream monitor) and an
// inspector that edits the overlay settings. Edits are saved shortly after
// the last one and reach the overlay in OBS over its socket; a separate
// switch shows or hides the overlay in OBS at once.
import { api, apiBase } from "../api.js";
import { t } from "../i18n.js";
import { setConfig, setState, store } from "../store.js";
import { copyText, errorText, h, orow, sec, segmented, setText, toast, toggle } from "../ui.js";
import {
  ACCENTS,
  LOOKS,
  MAX_SUBTEXT,
  POS,
  POS_NAME,
  SIZES,
  accentOf,
  applyConfig,
  clipText,
  defaultSettings,
  delaySeconds,
  overlayState,
  parseHex,
  stageKit,
  toConfig,
} from "../overlay/stage.js";

const SAVE_MS = 350;
const ECHO_MS = 1500;
const JELLY_MS = 170;
const ONE_COLUMN_MAX = 999;
const DOCK_BELOW = 0.32;
const UNDOCK_ABOVE = 0.58;
const MINI_HIDE_MS = 320;
const DEFAULT_BASE = "http://127.0.0.1:3333";

// savedForm is the overlay section as the saved form compares it.
const savedForm = (section) => JSON.stringify(toConfig(applyConfig(defaultSettings(), section)));

// commonPrefix gives how many leading characters two texts share.
function commonPrefix(a, b) {
  const x = Array.from(a);
  const y = Array.from(b);
  let i = 0;
  while (i < x.length && i < y.length && x[i] === y[i]) i++;
  return i;
}

// overlayAddress is the address of the overlay for OBS.
export function overlayAddress(state) {
  const url = state?.overlayUrl;
  return typeof url === "string" && url !== "" ? url : `${apiBase || DEFAULT_BASE}/overlay`;
}

let page = null;

function mount(container) {
  const S = defaultSettings();
  const st0 = store.state ?? {};
  applyConfig(S, store.config?.overlay ?? st0.overlay);
  S.delay = delaySeconds(st0, S.delay);
  S.state = overlayState(st0);
  const p = {
    S,
    alive: true,
    lastSaved: JSON.stringify(toConfig(S)),
    lastReal: S.state,
    saveTimer: null,
    saving: false,
    again: false,
    saveEnded: -Infinity,
    jellyTimer: null,
    docked: false,
    miniTimer: null,
    frame: 0,
    off: [],
  };
  page = p;
  const label = h("input", {
    class: "input ov-label",
    type: "text",
    maxlength: String(MAX_SUBTEXT),
    placeholder: t("overlay.label.placeholder"),
    "aria-label": t("overlay.sec.label"),
  });
  const kit = stageKit(S, () => document.activeElement === label);
  p.kit = kit;

  // ---- monitor ----
  const mainEl = h("div", { class: "ov-main", title: t("overlay.replay") });
  const main = kit.createStage(mainEl, 1);
  const miniEl = h("div", { title: t("overlay.replay") });
  const mini = kit.createStage(miniEl, 0.6, true);
  p.stages = [main, mini];
  const each = (fn) => p.stages.forEach(fn);
  const enter = () => each((st) => kit.enterStage(st, { exit: true, fx: true }));
  mainEl.addEventListener("click", enter);
  miniEl.addEventListener("click", enter);

  const rails = [];
  const rail = () => {
    const live = h("button", { type: "button", class: "rail-btn", dataset: { state: "live" } }, h("b", null, t("overlay.rail.live")), h("span", null, t("overlay.rail.liveSub")));
    const delayedSub = h("span");
    const delayed = h("button", { type: "button", class: "rail-btn", dataset: { state: "delayed" } }, h("b", null, t("overlay.rail.delayed")), delayedSub);
    const el = h("div", { class: "ov-rail", role: "radiogroup" }, live, delayed);
    for (const b of [live, delayed]) {
      b.addEventListener("click", () => {
        if (S.state === b.dataset.state) return;
        S.state = b.dataset.state;
        syncRail();
        enter();
      });
    }
    rails.push({ live, delayed, delayedSub });
    return el;
  };
  function syncRail() {
    for (const r of rails) {
      setText(r.delayedSub, t("overlay.rail.delayedSub", { s: S.delay }));
      r.live.classList.toggle("on", S.state === "live");
      r.delayed.classList.toggle("on", S.state !== "live");
      r.live.setAttribute("aria-checked", String(S.state === "live"));
      r.delayed.setAttribute("aria-checked", String(S.state !== "live"));
    }
  }

  const address = h("button", { type: "button", class: "ov-url mono" });
  const copy = () => copyText(overlayAddress(store.state), { title: t("overlay.copyUrlTitle"), text: t("overlay.copyUrlText") });
  address.addEventListener("click", copy);
  const syncDot = h("span", { class: "ov-sync", dataset: { sync: "synced" } });
  const syncText = h("span", { class: "ov-sync-text" }, t("overlay.synced"));
  function showSync(kind) {
    syncDot.dataset.sync = kind;
    const key = { dirty: "overlay.saving", saving: "overlay.saving", synced: "overlay.synced", failed: "overlay.notSaved" }[kind];
    setText(syncText, t(key));
  }
  const visible = toggle(true, (v) => setVisible(v));
  visible.input.setAttribute("aria-label", t("overlay.visible.title"));

  const monitor = h(
    "div",
    { class: "ov-monitor" },
    h("div", { class: "ov-monitor-head" }, h("span", { class: "eyebrow" }, t("overlay.monitor")), rail()),
    mainEl,
    h(
      "div",
      { class: "ov-source" },
      h("span", { class: "ov-source-label" }, t("overlay.source")),
      address,
      h("span", { class: "ov-sync-wrap" }, syncDot, syncText),
      h("button", { type: "button", class: "btn quiet icon-btn", title: t("overlay.replay"), "aria-label": t("overlay.replay"), onClick: enter }, "↻"),
      h("button", { type: "button", class: "btn ov-copy", onClick: copy }, t("overlay.copyUrl")),
    ),
    orow(t("overlay.visible.title"), t("overlay.visible.desc"), visible),
  );
  const miniBox = h("div", { class: "ov-mini", hidden: true }, h("div", { class: "ov-mini-head" }, h("span", { class: "eyebrow" }, t("overlay.mini.monitor")), rail()), miniEl);

  // ---- inspector ----
  // react applies one edit: the stages render with the control's own
  // animation, then the summaries follow and the save is scheduled.
  const react = (fn) => {
    fn();
    syncControls();
    markDirty();
  };

  const lookBtns = LOOKS.map((l) =>
    h(
      "button",
      {
        type: "button",
        class: "ov-look",
        dataset: { look: l.id },
        onClick: () => {
          const flip = () => each((st) => kit.fxBoth(st, "a-flip"));
          if (S.look === l.id) return flip();
          react(() => {
            S.look = l.id;
            each((st) => kit.renderStage(st));
            flip();
          });
        },
      },
      h("span", { class: `ov-sample t-${l.id}` }, h("span", { class: "ov-badge" }, h("span", { class: "ov-row" }, h("i", { class: "ov-dot" }), h("span", null, "LIVE")))),
      h("span", { class: "ov-look-name" }, l.name),
    ),
  );
  const anchorBtns = POS.map((pos) =>
    h(
      "button",
      { type: "button", class: "ov-anchor", title: POS_NAME[pos.id], dataset: { pos: pos.id }, style: { left: `${pos.x}%`, top: `${pos.y}%` }, onClick: () => {
        if (S.pos === pos.id) return;
        react(() => {
          S.pos = pos.id;
          each((st) => kit.glideBadge(st));
        });
      } },
      "LIVE",
    ),
  );
  const sizeOptions = SIZES.map((s, i) => ({ value: i, label: s.letter }));
  const sizeSeg = (field) =>
    segmented(sizeOptions, S[field], (v) =>
      react(() => {
        S[field] = Number(v);
        each((st) => {
          kit.renderStage(st);
          kit.bboxFlash(st);
        });
      }),
    );
  const badgeSize = sizeSeg("badgeSize");
  const popupSize = sizeSeg("popupSize");
  const paint = () =>
    each((st) => {
      kit.renderStage(st);
      kit.fxBoth(st, "a-wipe");
      kit.fxLayer(st, ["hue", "ring"]);
    });
  const accentBtns = ACCENTS.map((a) => {
    const b = h("button", { type: "button", class: "ov-accent", title: a.name, "aria-label": a.name, style: { "--c": a.hex }, dataset: { accent: a.id } });
    b.addEventListener("click", () =>
      react(() => {
        S.accent = a.id;
        S.hex = a.hex;
        kit.burst(b, "a-pop");
        paint();
      }),
    );
    return b;
  });
  const hex = h("input", { class: "input mono ov-hex", type: "text", maxlength: "7", spellcheck: "false", "aria-label": t("overlay.aria.hex") });
  hex.addEventListener("input", () => {
    const v = parseHex(hex.value);
    if (!v || v === S.hex) return;
    react(() => {
      S.hex = v;
      S.accent = accentOf(v);
      paint();
    });
  });
  hex.addEventListener("blur", () => syncControls());
  const corners = h("input", { type: "range", min: "0", max: "100", step: "1", class: "ov-range", "aria-label": t("overlay.aria.corners") });
  const cornersVal = h("span", { class: "ov-range-val mono" });
  const glyph = h("i", { class: "ov-glyph", "aria-hidden": "true" });
  corners.addEventListener("input", () =>
    react(() => {
      S.corners = Math.min(100, Math.max(0, Math.round(Number(corners.value)) || 0));
      each((st) => kit.renderStage(st));
      clearTimeout(p.jellyTimer);
      p.jellyTimer = setTimeout(() => each((st) => kit.fxBoth(st, "a-jelly")), JELLY_MS);
    }),
  );

  // Switches: the setting and its reaction once rendered.
  const switchRow = (key, field, reaction, sub) => {
    const sw = toggle(S[field], (v) =>
      react(() => {
        S[field] = v;
        each((st) => {
          kit.renderStage(st);
          reaction(st, v);
        });
      }),
    );
    sw.input.setAttribute("aria-label", t(key));
    sw.field = field;
    const row = orow(t(key), t(`${key}Desc`), sw, { sub });
    row.dataset.field = field;
    return { sw, row };
  };
  const visibleBadge = (st) => !st.badge.classList.contains("gone");
  const switches = [
    switchRow("overlay.badge.show", "badge", (st, v) => v && kit.burst(st.badge, "a-pop")),
    switchRow("overlay.badge.dot", "icon", (st, v) => v && kit.icoBurst(st, "a-dotin")),
    switchRow("overlay.badge.miniDot", "minIcon", (st) => kit.icoBurst(st, "a-tick"), true),
    switchRow("overlay.badge.dotMatch", "iconMatch", (st) => kit.icoBurst(st, "a-ping"), true),
    switchRow("overlay.badge.hideLive", "removeLive", (st, v) => !v && S.state === "live" && visibleBadge(st) && kit.burst(st.badge, "a-pop")),
    switchRow("overlay.badge.snapLive", "instantLive", (st) => kit.burst(st.badge, "a-flash")),
    switchRow("overlay.popup.transition", "popup", (st, v) => v && kit.burst(st.popup, "a-pop")),
    switchRow("overlay.motion.soft", "soft", (st) => kit.fxBoth(st, "a-wobble")),
    switchRow("overlay.motion.greenLive", "liveGreen", (st) => {
      kit.fxBoth(st, "a-wipe");
      kit.fxLayer(st, ["ring"]);
    }),
  ];
  const row = (field) => switches.find((s) => s.sw.field === field).row;
  label.addEventListener("input", () => {
    const text = clipText(label.value);
    const from = commonPrefix(S.subtext, text);
    react(() => {
      S.subtext = text;
      each((st) => kit.renderSub(st, from));
    });
  });
  const subFocus = () => each((st) => kit.renderSub(st));
  label.addEventListener("focus", subFocus);
  label.addEventListener("blur", subFocus);
  const labelCount = h("span", { class: "ov-count mono" });

  const secs = {
    look: sec(t("overlay.sec.look"), { id: "ov-sec-look" }, h("div", { class: "ov-looks" }, lookBtns)),
    anchor: sec(t("overlay.sec.anchor"), { id: "ov-sec-anchor" }, h("div", { class: "ov-anchors" }, anchorBtns)),
    scale: sec(
      t("overlay.sec.scale"),
      { id: "ov-sec-scale" },
      orow(t("overlay.scale.badge"), null, badgeSize),
      orow(t("overlay.scale.popup"), null, popupSize),
    ),
    color: sec(t("overlay.sec.color"), { id: "ov-sec-color" }, h("div", { class: "ov-accents" }, accentBtns), h("label", { class: "ov-hex-row" }, h("span", { class: "mono" }, "#"), hex)),
    corners: sec(t("overlay.sec.corners"), { id: "ov-sec-corners" }, h("div", { class: "ov-range-row" }, glyph, corners, cornersVal)),
    behavior: sec(
      t("overlay.sec.behavior"),
      { id: "ov-sec-behavior" },
      h("div", { class: "ov-grp" }, t("overlay.grp.badge")),
      ["badge", "icon", "minIcon", "iconMatch", "removeLive", "instantLive"].map(row),
      h("div", { class: "ov-grp" }, t("overlay.grp.popup")),
      row("popup"),
      h("div", { class: "ov-grp" }, t("overlay.grp.motion")),
      ["soft", "liveGreen"].map(row),
    ),
    label: sec(t("overlay.sec.label"), { id: "ov-sec-label" }, label, h("div", { class: "ov-hint" }, t("overlay.label.hint"))),
  };

  // syncControls puts every control and summary in the settings' state.
  function syncControls() {
    for (const b of lookBtns) b.classList.toggle("on", b.dataset.look === S.look);
    for (const b of anchorBtns) b.classList.toggle("on", b.dataset.pos === S.pos);
    badgeSize.set(S.badgeSize);
    popupSize.set(S.popupSize);
    for (const b of accentBtns) b.classList.toggle("on", b.dataset.accent === S.accent);
    if (document.activeElement !== hex) hex.value = S.hex.slice(1);
    if (document.activeElement !== corners) corners.value = String(S.corners);
    setText(cornersVal, `${S.corners}%`);
    glyph.style.setProperty("--g", `${Math.round(2 + S.corners * 0.09)}px`);
    for (const s of switches) s.sw.set(S[s.sw.field]);
    for (const f of ["minIcon", "iconMatch"]) row(f).classList.toggle("dim", !S.icon);
    if (document.activeElement !== label && label.value !== S.subtext) label.value = S.subtext;
    setText(labelCount, `${Array.from(S.subtext).length} / ${MAX_SUBTEXT}`);
    secs.look.setCur(S.look);
    secs.anchor.setCur(POS_NAME[S.pos]);
    secs.scale.setCur(`badge ${SIZES[S.badgeSize].letter} · popup ${SIZES[S.popupSize].letter}`);
    secs.color.setCur(S.accent === "custom" ? S.hex : ACCENTS.find((a) => a.id === S.accent).name);
    secs.corners.setCur(`${S.corners}%`);
    secs.label.setCur(`${Array.from(S.subtext).length} / ${MAX_SUBTEXT}`);
    setText(address, overlayAddress(store.state));
  }

  // ---- saving ----
  // One PATCH at a time: a timer that fires while a save runs saves the
  // newest form right after it, so an older form never lands last.
  function markDirty() {
    showSync("dirty");
    clearTimeout(p.saveTimer);
    p.saveTimer = setTimeout(save, SAVE_MS);
  }
  async function save() {
    p.saveTimer = null;
    if (p.saving) {
      p.again = true;
      return;
    }
    const form = JSON.stringify(toConfig(S));
    if (form === p.lastSaved) {
      if (p.alive) showSync("synced");
      return;
    }
    p.saving = true;
    if (p.alive) showSync("saving");
    try {
      const res = await api.patchConfig({ overlay: JSON.parse(form) });
      p.lastSaved = savedForm(res?.config?.overlay);
      if (res?.config) setConfig(res.config);
      if (p.alive && !p.saveTimer && !p.again) showSync("synced");
    } catch (err) {
      if (p.alive) {
        showSync("failed");
        toast({ title: t("overlay.notSavedTitle"), text: errorText(err) }, "error", 5000);
      }
    } finally {
      p.saving = false;
      p.saveEnded = performance.now();
      if (p.again) {
        p.again = false;
        save();
      }
    }
  }
  p.flush = () => {
    if (!p.saveTimer) return;
    clearTimeout(p.saveTimer);
    save();
  };

  async function setVisible(v) {
    try {
      setState(await api.overlay({ visible: v }));
    } catch (err) {
      visible.set(!v);
      toast({ title: t("action.failed"), text: errorText(err) }, "error", 5000);
    }
  }
  function syncVisible() {
    if (document.activeElement === visible.input) return;
    const v = store.state?.overlay?.visible ?? store.config?.overlay?.visible;
    visible.set(v !== false);
  }

  // ---- live data ----
  p.update = () => {
    const state = store.state;
    if (!state) return;
    syncVisible();
    const seconds = delaySeconds(state, S.delay);
    if (seconds !== S.delay) {
      S.delay = seconds;
      syncRail();
      each((st) => kit.renderStage(st));
    }
    const real = overlayState(state);
    if (real !== p.lastReal) {
      p.lastReal = real;
      if (real !== S.state) {
        S.state = real;
        syncRail();
        enter();
      }
    }
    if (state.overlay && typeof state.overlay === "object") {
      const form = savedForm(state.overlay);
      if (form !== p.lastSaved && !p.saving && !p.saveTimer && !p.again && performance.now() - p.saveEnded > ECHO_MS) {
        applyConfig(S, state.overlay);
        p.lastSaved = form;
        each((st) => kit.renderStage(st));
      }
    }
    syncControls();
  };

  // ---- mini monitor ----
  const topH = () => document.getElementById("topbar")?.getBoundingClientRect().height ?? 0;
  function checkDock() {
    p.frame = 0;
    const narrow = window.innerWidth <= ONE_COLUMN_MAX;
    if (!narrow) {
      if (p.docked) undock();
      return;
    }
    const r = mainEl.getBoundingClientRect();
    const top = topH();
    const frac = r.height > 0 ? Math.max(0, (Math.min(r.bottom, window.innerHeight) - Math.max(r.top, top)) / r.height) : 1;
    if (!p.docked && frac < DOCK_BELOW && r.top < top) dock();
    else if (p.docked && frac > UNDOCK_ABOVE) undock();
  }
  function dock() {
    p.docked = true;
    clearTimeout(p.miniTimer);
    miniBox.hidden = false;
    miniBox.classList.remove("leaving");
    mainEl.classList.add("docked");
    kit.renderStage(mini);
    kit.enterStage(mini);
  }
  function undock() {
    p.docked = false;
    mainEl.classList.remove("docked");
    miniBox.classList.add("leaving");
    clearTimeout(p.miniTimer);
    p.miniTimer = setTimeout(() => {
      miniBox.hidden = true;
      miniBox.classList.remove("leaving");
    }, MINI_HIDE_MS);
    kit.burst(main.badge, "a-pop");
    kit.burst(main.popup, "a-pop");
  }
  const onScroll = () => {
    if (!p.frame) p.frame = requestAnimationFrame(checkDock);
  };
  window.addEventListener("scroll", onScroll, { passive: true });
  window.addEventListener("resize", onScroll);
  p.off.push(() => window.removeEventListener("scroll", onScroll), () => window.removeEventListener("resize", onScroll));

  const root = h(
    "section",
    { class: "page page-overlay" },
    h("div", { class: "ov-grid" }, monitor, h("div", { class: "ov-inspector" }, Object.values(secs))),
    miniBox,
  );
  secs.label.querySelector(".sec-body").append(labelCount);
  container.append(root);

  syncControls();
  syncRail();
  syncVisible();
  root.style.setProperty("--topH", `${Math.round(topH())}px`);
  each((st) => {
    kit.renderStage(st);
    kit.enterStage(st, { fx: true });
  });
  checkDock();
}

function unmount() {
  const p = page;
  if (!p) return;
  page = null;
  p.alive = false;
  for (const off of p.off) off();
  for (const st of p.stages) p.kit.stop(st);
  clearTimeout(p.jellyTimer);
  clearTimeout(p.miniTimer);
  if (p.frame) cancelAnimationFrame(p.frame);
  p.flush();
}

export default {
  id: "overlay",
  label: () => t("nav.overlay"),
  mount,
  update: () => page?.update(),
  unmount,
};
