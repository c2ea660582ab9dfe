// The stream-deck addresses, the help page's values, the update rules and
// the what's-new choice, in node.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setLanguage, t } from "../app/js/i18n.js";
import { aboutTiles, guideValues, updateFailure } from "../app/js/pages/help.js";
import { deckKey, quickAddresses, quickUrl } from "../app/js/pages/streamdeck.js";
import { FIRST_CHECK_MS, INTERVAL_MS, blocked, canOffer, quietCheckDue } from "../app/js/update.js";
import { NEWS, newsDecision } from "../app/js/whatsnew.js";

setLanguage("en");

const config = (token, presets = [25, 120, 240], names = {}) => ({ network: { httpPort: 4567 }, api: { token }, delay: { presets, names } });

test("quick addresses: from the settings' port and token, presets in settings order", () => {
  const rows = quickAddresses(config("a b&c/ü+1", [40, 25]));
  const enc = "a%20b%26c%2F%C3%BC%2B1";
  assert.deepEqual(
    rows.actions.map((a) => a.url),
    ["toggle", "cycle", "enable", "disable", "overlay", "clip"].map((p) => `http://127.0.0.1:4567/api/v1/quick/${p}?token=${enc}`),
  );
  assert.deepEqual(
    rows.actions.map((a) => a.label),
    ["deck.toggle", "deck.cycle", "deck.enable", "deck.live", "deck.overlay", "deck.clip"].map((k) => t(k)),
  );
  assert.deepEqual(
    rows.presets.map((p) => [p.seconds, p.url]),
    [
      [40, `http://127.0.0.1:4567/api/v1/quick/enable?token=${enc}&seconds=40`],
      [25, `http://127.0.0.1:4567/api/v1/quick/enable?token=${enc}&seconds=25`],
    ],
  );
  assert.equal(rows.presets[1].label, t("dash.preset.faceit"));
  assert.equal(quickAddresses(config("tok", [33], { 33: "Scrims" })).presets[0].label, "Scrims");
  assert.equal(quickUrl(config("x"), "enable", "&seconds=25"), "http://127.0.0.1:4567/api/v1/quick/enable?token=x&seconds=25");
  for (const c of [config(""), config(undefined), {}, null]) assert.equal(quickAddresses(c), null, JSON.stringify(c));
  // Drawn again only when what the addresses name changes.
  const base = config("tok");
  assert.equal(deckKey(base), deckKey({ ...base, app: { language: "de" } }));
  for (const other of [config("tok2"), { ...base, network: { httpPort: 1 } }, config("tok", [25]), config("tok", undefined, { 25: "x" }), { ...base, app: { streamerMode: true } }]) {
    assert.notEqual(deckKey(other), deckKey(base));
  }
});

test("update rules: when an update is offered and when installing waits", () => {
  const info = { version: "0.4.0", currentVersion: "0.3.1", notes: null, date: null, required: false };
  for (const [desktop, inf, cfg, want] of [
    [true, info, { app: { updateMode: "notify" } }, true],
    [true, info, { app: {} }, true],
    [true, info, { app: { updateMode: "off" } }, false],
    [false, info, { app: {} }, false],
    [true, null, { app: {} }, false],
    [true, info, null, false],
  ]) {
    assert.equal(canOffer(desktop, inf, cfg), want, JSON.stringify([desktop, inf, cfg]));
  }
  for (const [state, want] of [
    [null, false],
    [{ streaming: false, routes: [] }, false],
    [{ streaming: true, routes: [] }, true],
    [{ streaming: false, recovery: { stage: "waiting" }, routes: [] }, true],
    [{ streaming: false, routes: [{ draining: false }, { draining: true }] }, true],
  ]) {
    assert.equal(blocked(state), want, JSON.stringify(state));
  }
  assert.equal(quietCheckDue(null), false);
  assert.equal(quietCheckDue({ app: { updateMode: "off" } }), false);
  assert.equal(quietCheckDue({ app: { updateMode: "notify" } }), true);
  assert.equal(FIRST_CHECK_MS, 15_000);
  assert.equal(INTERVAL_MS, 21_600_000);
  assert.deepEqual(updateFailure("Could not fetch a VALID RELEASE JSON from the remote"), { text: t("help.update.noRelease"), kind: "warn" });
  assert.deepEqual(updateFailure("network down"), { text: "network down", kind: "error" });
});

test("what's new: shown once after an update, marked silently without an entry", () => {
  const cfg = (setupDone, seenVersion) => ({ app: { setupDone, seenVersion } });
  for (const [c, version, want] of [
    [cfg(true, "0.3.0"), "0.3.1", "show"],
    [cfg(true, ""), "0.3.1", "show"],
    [cfg(true, "0.3.1"), "0.3.1", "none"],
    [cfg(false, "0.3.0"), "0.3.1", "none"],
    [cfg(true, "0.3.1"), "0.3.2", "mark"],
    [cfg(true, "0.3.0"), "", "none"],
    [null, "0.3.1", "none"],
  ]) {
    assert.equal(newsDecision(c, version).action, want, JSON.stringify([c, version]));
  }
  assert.equal(newsDecision(cfg(true, "0.3.0"), "0.3.1").items.length, 3);
  for (const item of NEWS["0.3.1"]) {
    for (const part of ["title", "text"]) assert.notEqual(t(`news.${item.item}.${part}`), `news.${item.item}.${part}`);
  }
});

test("help: the guides' addresses and the About tiles", () => {
  const state = { httpPort: 4000, overlayUrl: "http://127.0.0.1:4000/overlay", ingest: { port: 1940 }, uptimeMs: 65_000, routes: [{ id: "a", enabled: false, localUrl: "rtmp://127.0.0.1:1940/a" }, { id: "b", enabled: true, localUrl: "rtmp://127.0.0.1:1940/b" }] };
  assert.deepEqual(guideValues(state, {}), { server: "rtmp://127.0.0.1:1940/b", dock: "http://127.0.0.1:4000/dock", overlay: "http://127.0.0.1:4000/overlay" });
  assert.equal(guideValues({ ...state, routes: [state.routes[0]] }, {}).server, "rtmp://127.0.0.1:1940/a");
  assert.equal(guideValues({ ...state, routes: [] }, {}).server, "rtmp://127.0.0.1:1940/twitch");
  const sys = { version: "0.3.1", pid: 42, runtimeVersion: "gcc 12", os: "linux/amd64", cpus: 8, memoryBytes: 3 * 1024 * 1024, heapBytes: 512 * 1024, tasks: 5 };
  assert.deepEqual(
    aboutTiles(sys, state).map((x) => x.value),
    ["0.3.1", "linux/amd64 · 8 CPU", "gcc 12", t("help.about.engineText", { pid: 42, uptime: "1m 05s" }), t("help.about.memoryText", { total: "3.0 MB", tasks: 5 }), "512 KB"],
  );
});
