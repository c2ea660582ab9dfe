// The setup assistant's decisions in node: steps and moves, the platform
// choice and the routes it leaves, the Twitch server rows, the OBS step's
// checklist, buttons and instruction, and step 6's stage and media line;
// then a seeded run of random OBS answers and server lists.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setLanguage, t } from "../app/js/i18n.js";
import {
  applyPlatforms,
  chosenPlatforms,
  chosenRoutes,
  fastestIngest,
  hostOf,
  ingestRows,
  keyframeHint,
  landStep,
  localAddress,
  mediaLine,
  nextAllowed,
  obsButtons,
  obsChecklist,
  obsFailure,
  obsInstruction,
  progress,
  serverOk,
  stepOf,
  streamStage,
  visibleSteps,
} from "../app/js/pages/setup.js";
import { ApiError } from "../app/js/api.js";

setLanguage("en");

test("visible steps, moves and sub-routes by workflow", () => {
  assert.deepEqual(visibleSteps("obs"), [1, 2, 4, 5, 6]);
  assert.deepEqual(visibleSteps("streamlabs"), [1, 2, 3, 4, 5, 6]);
  assert.deepEqual(visibleSteps("multistream"), [1, 2, 3, 4, 5, 6]);
  for (const [target, dir, workflow, want] of [
    [3, 1, "obs", 4], // Next from step 2
    [3, -1, "obs", 2], // Back from the OBS step
    [3, 1, "streamlabs", 3],
    [3, -1, "multistream", 3],
    [0, -1, "obs", 1],
    [7, 1, "obs", 6],
    [5, 1, "obs", 5],
  ]) {
    assert.equal(landStep(target, dir, workflow), want, `${target} ${dir} ${workflow}`);
  }
  for (const [sub, workflow, want] of [
    ["1", "obs", 1],
    ["6", "obs", 6],
    ["3", "obs", 2],
    ["3", "multistream", 3],
    ["0", "obs", null],
    ["7", "obs", null],
    ["x", "obs", null],
    ["", "obs", null],
    ["4x", "obs", null],
    [undefined, "obs", null],
  ]) {
    assert.equal(stepOf(sub, workflow), want, `#setup/${sub} in ${workflow}`);
  }
  // Five nodes numbered 1 to 5 for "obs": step 4 is the third.
  assert.deepEqual(progress(4, "obs"), { n: 3, total: 5, fill: 0.5 });
  assert.deepEqual(progress(1, "obs"), { n: 1, total: 5, fill: 0 });
  assert.deepEqual(progress(6, "multistream"), { n: 6, total: 6, fill: 1 });
  assert.deepEqual(progress(3, "streamlabs"), { n: 3, total: 6, fill: 0.4 });
});

test("Next waits for OBS on step 4, except for Streamlabs", () => {
  for (const [step, workflow, status, want] of [
    [4, "obs", null, false],
    [4, "obs", { pointsToZentu: false }, false],
    [4, "obs", { pointsToZentu: true }, true],
    [4, "multistream", { connected: true }, false],
    [4, "streamlabs", null, true],
    [2, "obs", null, true],
    [5, "obs", null, true],
  ]) {
    assert.equal(nextAllowed(step, workflow, status), want, `${step} ${workflow} ${JSON.stringify(status)}`);
  }
});

const route = (id, platform, enabled, server = "") => ({ id, name: id, platform, enabled, server, followDelay: true });

test("chosen platforms and routes", () => {
  const routes = [route("twitch", "twitch", true), route("yt", "youtube", true), route("kick", "kick", false), route("yt2", "youtube", true)];
  for (const [chosen, rs, workflow, want] of [
    [null, routes, "multistream", ["twitch", "youtube"]],
    [null, routes, "obs", ["twitch"]],
    [null, [], "multistream", ["twitch"]],
    [null, [route("k", "kick", false)], "obs", ["twitch"]],
    [["kick", "custom"], routes, "multistream", ["kick", "custom"]],
    [["kick", "custom"], routes, "streamlabs", ["kick"]],
    [[], routes, "multistream", []],
  ]) {
    assert.deepEqual(chosenPlatforms(chosen, rs, workflow), want, `${chosen} ${workflow}`);
  }
  assert.deepEqual(
    chosenRoutes(routes, ["youtube", "kick"]).map((r) => r.id),
    ["yt", "yt2"],
  );
  const state = { routes: [{ id: "yt", localUrl: "rtmp://127.0.0.1:1940/yt" }] };
  assert.equal(localAddress(routes[1], state, {}), "rtmp://127.0.0.1:1940/yt");
  assert.equal(localAddress(routes[2], state, { network: { rtmpPort: 2000 } }), "rtmp://127.0.0.1:2000/kick");
});

const presets = [
  { id: "twitch", name: "Twitch", defaultServer: "rtmp://live.twitch.tv/app", needsServer: false },
  { id: "youtube", name: "YouTube", defaultServer: "rtmps://yt.example/live2", needsServer: false },
  { id: "kick", name: "Kick", defaultServer: "", needsServer: true },
  { id: "custom", name: "Custom RTMP", defaultServer: "", needsServer: true },
];

test("the server rule of step 2", () => {
  for (const [text, want] of [
    ["", false],
    ["  ", false],
    ["http://x", false],
    ["rtmp://", false],
    ["rtmp:// x", false],
    ["rtmps://a", true],
    ["rtmp://127.0.0.1:1935/dest", true],
    ["RTMP://x", false],
  ]) {
    assert.equal(serverOk(text), want, JSON.stringify(text));
  }
  for (const typed of ["", "  ", "http://x", "rtmp://"]) {
    assert.deepEqual(
      applyPlatforms({ chosen: ["custom"], typed: { custom: typed }, routes: [], presets, workflow: "obs" }),
      { error: "serverMissing", name: "Custom RTMP" },
      JSON.stringify(typed),
    );
  }
  const ok = applyPlatforms({ chosen: ["custom"], typed: { custom: " rtmps://a " }, routes: [], presets, workflow: "obs" });
  assert.deepEqual(ok.routes, [{ id: "custom", name: "Custom RTMP", platform: "custom", enabled: true, server: "rtmps://a", followDelay: true }]);
  assert.deepEqual(applyPlatforms({ chosen: [], typed: {}, routes: [], presets, workflow: "multistream" }), { error: "pick" });
  // Nothing typed: the route's own server counts.
  const kept = applyPlatforms({ chosen: ["kick"], typed: {}, routes: [route("kick", "kick", false, "rtmp://k/app")], presets, workflow: "obs" });
  assert.equal(kept.routes[0].server, "rtmp://k/app");
});

test("applying platforms: kick-2 next to a custom kick route, others off outside multistream", () => {
  const routes = [route("twitch", "twitch", true), route("kick", "custom", true, "rtmp://mine/app"), route("yt", "youtube", true, "")];
  const single = applyPlatforms({ chosen: ["kick"], typed: { kick: "rtmp://kick.example/app" }, routes, presets, workflow: "obs" });
  assert.deepEqual(
    single.routes.map((r) => [r.id, r.platform, r.enabled, r.server]),
    [
      ["twitch", "twitch", false, ""],
      ["kick", "custom", false, "rtmp://mine/app"],
      ["yt", "youtube", false, ""],
      ["kick-2", "kick", true, "rtmp://kick.example/app"],
    ],
  );
  assert.equal(single.routes[3].name, "Kick");
  assert.equal(routes[0].enabled, true, "the settings' list is not changed");
  const multi = applyPlatforms({ chosen: ["youtube", "twitch", "custom"], typed: {}, routes, presets, workflow: "multistream" });
  assert.deepEqual(
    multi.routes.map((r) => [r.id, r.enabled, r.server]),
    [
      ["twitch", true, ""],
      ["kick", true, "rtmp://mine/app"],
      ["yt", true, "rtmps://yt.example/live2"],
    ],
  );
  // A platform without a preset needs a server unless it is Twitch.
  assert.deepEqual(applyPlatforms({ chosen: ["facebook"], typed: {}, routes: [], presets, workflow: "obs" }), { error: "serverMissing", name: "facebook" });
});

test("Twitch server rows: auto, eight by time, untimed last, the stored custom one", () => {
  const ingests = [
    { id: 1, name: "Slow", server: "rtmp://slow.example/app", rttMs: 31 },
    { id: 2, name: "Untimed", server: "rtmp://untimed.example/app", rttMs: 0 },
    ...[9, 3, 12, 7, 15, 21, 5, 40].map((ms, i) => ({ id: 10 + i, name: `S${ms}`, server: `rtmp://s${ms}.example:1935/app`, rttMs: ms })),
  ];
  const list = { auto: "rtmp://auto.example/app", ingests };
  const rows = ingestRows(list, "");
  assert.equal(rows.length, 9);
  assert.deepEqual(rows[0], { value: "auto", name: t("setup.ingest.auto"), host: "auto.example", time: "–", slow: false, on: true });
  assert.deepEqual(
    rows.slice(1).map((r) => r.time),
    ["3 ms", "5 ms", "7 ms", "9 ms", "12 ms", "15 ms", "21 ms", "31 ms"],
  );
  assert.deepEqual(
    rows.slice(1).map((r) => r.slow),
    [false, false, false, false, false, false, true, true],
  );
  assert.equal(rows[1].host, "s3.example:1935");
  // Untimed ones go last: with fewer than eight timed they show "–".
  const few = ingestRows({ auto: "", ingests: [ingests[1], ingests[0]] }, "rtmp://slow.example/app");
  assert.deepEqual(
    few.map((r) => [r.name, r.time, r.on]),
    [
      [t("setup.ingest.auto"), "–", false],
      ["Slow", "31 ms", true],
      ["Untimed", "–", false],
    ],
  );
  const custom = ingestRows(list, "rtmp://mine.example:1936/app");
  assert.deepEqual(custom.at(-1), { value: "rtmp://mine.example:1936/app", name: t("setup.ingest.custom"), host: "mine.example:1936", time: "–", slow: false, on: true, custom: true });
  // A stored server beyond the eight shown is the custom row too.
  assert.equal(ingestRows(list, "rtmp://untimed.example/app").at(-1).custom, true);
  assert.equal(fastestIngest(list).name, "S3");
  assert.equal(fastestIngest({ ingests: [ingests[1]] }), null);
  for (const [server, want] of [
    ["rtmp://a.example:1935/app", "a.example:1935"],
    ["rtmps://b.example/app/x", "b.example"],
    ["not an address", "not an address"],
    ["rtmp://", "rtmp://"],
  ]) {
    assert.equal(hostOf(server), want, server);
  }
});

const OFF = { running: false, webSocketFound: false, webSocketEnabled: false, connected: false, authFailed: false, streaming: false, hasKey: false, pointsToZentu: false, overlayPresent: false, hasBackup: false, mode: "files", keyframeConfigurable: false, keyframeOk: false };
const obs = (over) => ({ ...OFF, ...over });

// The OBS step's fixtures, from a first start to OBS pointing here.
const FIXTURES = [
  ["never run", obs({}), { enable: false, apply: false }, ["info", "setup.obs.firstRun"]],
  ["websocket off, OBS closed", obs({ webSocketFound: true }), { enable: true, apply: false }, ["info", "setup.obs.enableReady"]],
  ["websocket off, OBS running", obs({ webSocketFound: true, running: true, mode: "websocket" }), { enable: false, apply: false }, ["warn", "setup.obs.enableCloseObs"]],
  ["enabled, OBS closed", obs({ webSocketFound: true, webSocketEnabled: true }), { enable: false, apply: false }, ["info", "setup.obs.startObs"]],
  ["running, not connected", obs({ webSocketFound: true, webSocketEnabled: true, running: true }), { enable: false, apply: false }, ["wait", "setup.obs.connecting"]],
  ["connected", obs({ webSocketFound: true, webSocketEnabled: true, running: true, connected: true, version: "31.0.0" }), { enable: false, apply: true }, ["info", "setup.obs.readyApply"]],
  [
    "points here with overlay",
    obs({ webSocketFound: true, webSocketEnabled: true, running: true, connected: true, pointsToZentu: true, overlayPresent: true, hasBackup: true, server: "rtmp://127.0.0.1:1935/twitch" }),
    { enable: false, apply: true },
    ["ok", "setup.obs.ok"],
  ],
  ["points here, OBS closed", obs({ webSocketFound: true, webSocketEnabled: true, pointsToZentu: true, hasBackup: true }), { enable: false, apply: false }, ["ok", "setup.obs.okNoOverlay"]],
  ["points here, running without overlay", obs({ webSocketFound: true, webSocketEnabled: true, running: true, connected: true, pointsToZentu: true }), { enable: false, apply: true }, ["info", "setup.obs.readyApply"]],
];

test("OBS fixtures: buttons and the one instruction", () => {
  for (const [name, s, want, [kind, key]] of FIXTURES) {
    const b = obsButtons(s, { busy: false, hasRoute: true });
    assert.equal(b.enable.possible, want.enable, `${name}: enable`);
    assert.equal(b.enable.primary, want.enable, `${name}: enable primary`);
    assert.equal(b.apply.possible, want.apply, `${name}: apply`);
    assert.equal(b.revert.possible, s.hasBackup, `${name}: revert`);
    assert.deepEqual(obsInstruction(s, ""), { kind, text: t(key) }, `${name}: instruction`);
    // Busy disables every action; an error wins over everything.
    const busy = obsButtons(s, { busy: true, hasRoute: true });
    assert.deepEqual([busy.enable.possible, busy.apply.possible, busy.revert.possible, busy.refresh.possible, busy.refresh.spinning], [false, false, false, false, true], name);
    assert.deepEqual(obsInstruction(s, "boom"), { kind: "error", text: "boom", retry: true }, name);
  }
  const connected = FIXTURES[5][1];
  assert.equal(obsButtons(connected, { busy: false, hasRoute: false }).apply.possible, false, "apply needs a chosen route");
});

test("OBS checklist rows and the keyframe hint", () => {
  const byId = (s) => Object.fromEntries(obsChecklist(s).map((r) => [r.id, [r.state, r.detail]]));
  assert.deepEqual(byId(obs({})), {
    running: ["bad", t("setup.obs.notRunning")],
    wsFound: ["warn", t("setup.obs.wsMissing")],
    wsEnabled: ["warn", t("setup.obs.notEnabled")],
    connected: ["neutral", "–"],
    points: ["warn", t("setup.obs.notYet")],
    overlay: ["neutral", "–"],
    backup: ["neutral", "–"],
    keyframe: ["neutral", "–"],
  });
  const full = byId(FIXTURES[6][1]);
  assert.deepEqual(full.running, ["ok", t("common.yes")]);
  assert.deepEqual(byId(obs({ running: true })).running, ["ok", t("common.yes")]);
  assert.deepEqual(byId(obs({ running: true, version: "30.2" })).running, ["ok", "OBS 30.2"]);
  assert.deepEqual(full.points, ["ok", "rtmp://127.0.0.1:1935/twitch"]);
  assert.deepEqual(byId(obs({ pointsToZentu: true })).points, ["ok", t("common.yes")]);
  assert.deepEqual(byId(obs({ server: "rtmp://live.twitch.tv/app" })).points, ["warn", "rtmp://live.twitch.tv/app"]);
  assert.deepEqual(full.backup, ["ok", t("setup.obs.backupSaved")]);
  assert.deepEqual(byId(obs({ authFailed: true })).connected, ["bad", t("setup.obs.authFailedShort")]);
  assert.deepEqual(byId(obs({ connected: true })).connected, ["ok", t("setup.obs.authenticated")]);
  for (const [over, row, hint] of [
    [{ outputMode: "simple" }, ["warn", t("setup.obs.keyframeSimple")], "setup.obs.keyframeHintSimple"],
    [{ outputMode: "advanced" }, ["warn", t("setup.obs.keyframeAuto")], "setup.obs.keyframeHintAdvanced"],
    [{ outputMode: "advanced", keyframeSeconds: 2, keyframeOk: true }, ["ok", t("setup.obs.keyframeOk", { s: 2 })], null],
    [{ outputMode: "advanced", keyframeSeconds: 5 }, ["warn", t("setup.obs.keyframeBad", { s: 5 })], "setup.obs.keyframeHintAdvanced"],
    [{}, ["neutral", "–"], null],
  ]) {
    assert.deepEqual(byId(obs(over)).keyframe, row, JSON.stringify(over));
    assert.equal(keyframeHint(obs(over)), hint && t(hint), JSON.stringify(over));
  }
});

test("OBS failures: a known detail's text, an unknown one as it is", () => {
  assert.equal(obsFailure(new ApiError(409, "obs_apply_failed", "obs_streaming")), t("error.obs_streaming"));
  assert.equal(obsFailure(new ApiError(409, "obs_apply_failed", "obs_running")), t("error.obs_running"));
  assert.equal(obsFailure(new ApiError(409, "obs_apply_failed", "something odd")), "something odd");
  assert.equal(obsFailure(new Error("The operation was aborted.")), "The operation was aborted.");
});

test("step 6: stage over the chosen routes and the media line", () => {
  const media = { video: { codec: "H.264", width: 1280, height: 720, fps: 29.97 }, audio: { codec: "AAC", sampleRate: 44100, channels: 2 }, bitrateKbps: 2500 };
  const state = {
    routes: [
      { id: "a", name: "A", source: { media: { video: null } } },
      { id: "b", name: "B", source: { media } },
      { id: "c", name: "C" },
    ],
  };
  assert.deepEqual(streamStage(state, ["c"]), { stage: 0, route: null });
  assert.deepEqual(streamStage(state, ["a", "c"]), { stage: 1, route: null });
  assert.equal(streamStage(state, ["a", "b"]).route.id, "b");
  assert.equal(streamStage(state, ["a", "b"]).stage, 2);
  assert.deepEqual(streamStage(null, ["a"]), { stage: 0, route: null });
  assert.equal(mediaLine(media), "H.264 1280×720 30 fps, AAC 44.1 kHz, 2.5 Mb/s");
  assert.equal(mediaLine({ video: { codec: "H.264", width: 640, height: 360, fps: 25 }, bitrateKbps: 800 }), "H.264 640×360 25 fps, 800 kb/s");
});

// A small seeded generator, so a failure repeats.
function rng(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 2 ** 32;
  };
}

test("10,000 random OBS answers and server lists: no throw", () => {
  const r = rng(20261216);
  const any = () => {
    const pick = Math.floor(r() * 9);
    return [true, false, 0, 1, -3, "", "x<b>", null, undefined][pick];
  };
  const keys = ["running", "webSocketFound", "webSocketEnabled", "connected", "authFailed", "pointsToZentu", "overlayPresent", "hasBackup", "keyframeOk", "keyframeSeconds", "outputMode", "server", "version", "error"];
  for (let i = 0; i < 10_000; i++) {
    const s = r() < 0.05 ? [null, undefined, "text", 7, []][Math.floor(r() * 5)] : Object.fromEntries(keys.filter(() => r() < 0.7).map((k) => [k, r() < 0.5 ? any() : k === "outputMode" ? ["advanced", "simple", ""][Math.floor(r() * 3)] : Boolean(r() < 0.5)]));
    const rows = obsChecklist(s);
    assert.equal(rows.length, 8);
    for (const row of rows) assert.equal(typeof row.detail, "string");
    obsButtons(s, { busy: r() < 0.2, hasRoute: r() < 0.8 });
    const ins = obsInstruction(s, r() < 0.1 ? "err" : "");
    assert.equal(typeof ins.text, "string");
    keyframeHint(s);
    nextAllowed(4, "obs", s);
    const n = Math.floor(r() * 14);
    const list =
      r() < 0.05
        ? [null, "x", 3, { ingests: "no" }][Math.floor(r() * 4)]
        : {
            auto: r() < 0.8 ? "rtmp://auto.example/app" : any(),
            ingests: Array.from({ length: n }, (_, k) =>
              r() < 0.1 ? any() : { name: r() < 0.9 ? `S${k}` : any(), server: r() < 0.9 ? `rtmp://s${k}.example:${Math.floor(r() * 70000)}/app` : any(), rttMs: r() < 0.2 ? any() : Math.floor(r() * 100) - 5 },
            ),
          };
    const ingestList = ingestRows(list, r() < 0.5 ? "auto" : any());
    assert.ok(ingestList.length >= 1 && ingestList.length <= 10);
    for (const row of ingestList) assert.equal(typeof row.host, "string");
    fastestIngest(list);
  }
});
