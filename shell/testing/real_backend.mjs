// The real backend beside a display test's shell: started on free loopback
// ports with the display's settings folder, as the web UI in the window
// finds it (the ports are saved in the settings). pageSees and asksFirst
// look into that web UI, in the page of zentu_delay_uitest.
//
//   const backend = await startBackend(d, process.env.ZD_BACKEND, { closeToTray: true });
//   ... the shell's page connects to backend.http ...
//   await backend.goLive();  // ffmpeg publishes until stop
//   await pageSees(shell, (store) => store.state?.streaming === true, "the stream");
//   await backend.stop();
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { startPublisher } from "../../backend/web/test_support.mjs";
import { exited, freePort, sleep, sockets, waitFor } from "./display.mjs";

// startBackend writes the settings (app on top of a finished setup, and one
// route "main" whose destination is a closed loopback port) and starts the
// backend; it resolves once the backend listens. goLive has ffmpeg publish
// into the ingest until stop and resolves once the backend reports the
// stream.
export async function startBackend(d, binary, app = {}) {
  const [http, rtmp] = [await freePort(), await freePort()];
  const route = { id: "main", name: "Main", platform: "custom", enabled: true, server: "rtmp://127.0.0.1:9/x" };
  d.writeConfig({ app: { setupDone: true, ...app }, routes: [route] });
  const backend = spawn(binary, ["-data", d.dataDir, "-http-port", String(http), "-rtmp-port", String(rtmp)], { stdio: "ignore" });
  let publisher;
  const stop = async () => {
    await publisher?.stop();
    if (backend.exitCode === null && backend.signalCode === null) backend.kill("SIGTERM");
    await exited(backend);
  };
  const goLive = async () => {
    publisher = startPublisher(`rtmp://127.0.0.1:${rtmp}/main/k1`);
    const streaming = async () => {
      const res = await fetch(`http://127.0.0.1:${http}/api/v1/state`).catch(() => null);
      return res?.ok && (await res.json()).streaming === true;
    };
    await waitFor(streaming, "the stream");
  };
  try {
    await waitFor(() => sockets(http, "0A") > 0, "the backend");
  } catch (e) {
    await stop();
    throw e;
  }
  return { http, stop, goLive };
}

// pageSees waits until check, a function of the web UI's store
// (js/store.js), holds in the page of shell (zentu_delay_uitest) and the
// shell has handled what the page sent it before (the page's listeners
// among it). check runs in the page, from its source: it can use nothing
// of the test.
export function pageSees(shell, check, what) {
  const body = `if (!location.href.startsWith("zentu://localhost/")) return false;
    const { store } = await import("zentu://localhost/js/store.js");
    if (!(${check})(store)) return false;
    await window.__DESKTOP__.core.invoke("backend_status");
    return true;`;
  return waitFor(() => shell.page(body), what);
}

// asksFirst checks that shell, asked at asked (performance.now()) to quit
// while live, leaves it to the page: the page asks (its dialog with the
// danger button), and the shell still runs then and 3 s after it was asked.
export async function asksFirst(shell, asked) {
  const question = () => document.querySelector("#modal-root .modal .btn.danger") !== null;
  await pageSees(shell, question, "the page's question");
  await sleep(asked + 3000 - performance.now());
  assert.equal(shell.exitCode, null, "the shell quit while live");
}
