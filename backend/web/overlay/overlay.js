// The overlay page OBS shows as a browser source: the overlay stage on a
// transparent, window-filling canvas that follows the backend's live
// socket. It sends nothing and stores nothing.
import { defaultSettings, applyConfig, stageKit } from "../app/js/overlay/stage.js";
import { POPUP_MS, backoff, decide, freshMemory, scaleFor } from "./feed.js";

const settings = defaultSettings();
const kit = stageKit(settings);
const stage = kit.createStage(document.getElementById("stage"), scaleFor(window.innerWidth));
stage.popupOff = true;
stage.off = true;
let memory = freshMemory();
let popupTimer = null;
const waits = backoff();

function clearPopup() {
  clearTimeout(popupTimer);
  popupTimer = null;
}

// playSwitch shows a LIVE or DELAYED switch with the popup, which leaves
// after POPUP_MS; the badge stays.
function playSwitch() {
  clearPopup();
  stage.popupOff = false;
  kit.enterStage(stage, { exit: true, fx: true });
  popupTimer = setTimeout(() => {
    kit.burst(stage.popup, "out");
    popupTimer = setTimeout(() => {
      popupTimer = null;
      stage.popupOff = true;
      kit.renderStage(stage);
    }, 200);
  }, POPUP_MS);
}

function hideAll() {
  clearPopup();
  kit.stop(stage);
  stage.popupOff = true;
  stage.off = true;
  kit.renderStage(stage);
}

// The root element tells what is shown: none (no state), hidden, live or
// delayed.
function mark() {
  const v = memory.shown === null ? "none" : memory.off ? "hidden" : memory.shown;
  if (document.documentElement.dataset.shown !== v) document.documentElement.dataset.shown = v;
}

function onMessage(text) {
  const d = decide(text, memory);
  memory = d.memory;
  mark();
  if (d.section) applyConfig(settings, d.section);
  settings.delay = memory.seconds;
  for (const step of d.steps) {
    if (step === "quiet") {
      clearPopup();
      kit.stop(stage);
      settings.state = memory.shown;
      stage.popupOff = true;
      stage.off = memory.off;
      kit.renderStage(stage);
      kit.burst(stage.badge, "in");
    } else if (step === "visibility") {
      stage.off = memory.off;
      if (memory.off) clearPopup();
      if (memory.off) stage.popupOff = true;
      kit.renderStage(stage);
    } else if (step === "pop") kit.burst(stage.badge, "a-pop");
    else if (step === "switch") {
      settings.state = memory.shown;
      playSwitch();
    } else if (step === "silent") {
      kit.stop(stage);
      settings.state = memory.shown;
      kit.renderStage(stage);
    } else if (step === "render") kit.renderStage(stage);
  }
}

function connect() {
  const ws = new WebSocket(`${location.origin.replace(/^http/, "ws")}/api/v1/live`);
  ws.onopen = () => waits.opened();
  ws.onmessage = (e) => {
    if (typeof e.data === "string") onMessage(e.data);
  };
  ws.onclose = () => {
    hideAll();
    memory = { ...memory, shown: null };
    mark();
    setTimeout(connect, waits.next());
  };
}

window.addEventListener("resize", () => {
  stage.k = scaleFor(window.innerWidth);
  kit.renderStage(stage);
});
kit.renderStage(stage);
mark();
connect();
document.documentElement.dataset.ready = "true";
