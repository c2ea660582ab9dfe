// Display tests of the desktop shell: an X server of their own (Xvfb, the
// display number chosen by the server), the openbox window manager, a
// temporary home with its own XDG folders, and the shell copied into a
// temporary folder (as installed: beside it the backend it starts).
// Checks go through xdotool, wmctrl and xprop.
//
//   const d = await startDisplay("zd-window-");
//   const shell = d.startShell(process.env.ZD_SHELL);
//   const win = await d.waitForWindow(shell.pid);
//   assert.deepEqual(await d.geometry(win), { x: 360, y: 130, width: 1200, height: 860, viewable: true });
//   await d.stop();
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { promisify } from "node:util";
import { WAIT_MS, scaled } from "../../backend/web/test_limits.mjs";

const run = promisify(execFile);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const Screen = { width: 1920, height: 1080 };

// freePort is a loopback TCP port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// sockets counts the TCP sockets on a local port in a state ("0A"
// listening, "01" established).
export function sockets(port, state) {
  const local = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  let n = 0;
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readFileSync(table, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 3 && f[1].endsWith(local) && f[3] === state) n++;
    }
  }
  return n;
}

// waitFor polls fn until it returns a truthy value, for at most ms
// (scaled by ZD_TEST_SLOWDOWN, as every limit here): waitFor(fn, what) or
// waitFor(fn, ms, what).
export async function waitFor(fn, ms = WAIT_MS, what = "the condition") {
  if (typeof ms === "string") [ms, what] = [WAIT_MS, ms];
  const end = performance.now() + scaled(ms);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (performance.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// exited resolves with a child's exit code once it has ended (null after a
// signal), and fails when that takes longer than ms.
export function exited(child, ms = WAIT_MS) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`process ${child.pid} did not end within ${scaled(ms)} ms`)), scaled(ms));
    child.once("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

// startXvfb starts the X server on a display of its own and gives it with
// its number. The number is picked at random from a wide range, so that
// servers started at the same moment (other tests, another test run) do
// not race for the lowest free one; a number in use ends the server at
// once, and the next attempt picks another. The server names its number
// on descriptor 3 once it is ready.
async function startXvfb(dir, attempts = 10) {
  const log = join(dir, "xvfb.txt");
  for (let attempt = 1; ; attempt++) {
    const number = String(1000 + Math.floor(Math.random() * 30_000));
    const args = [`:${number}`, "-displayfd", "3", "-screen", "0", `${Screen.width}x${Screen.height}x24`, "-nolisten", "tcp"];
    const xvfb = spawn("Xvfb", args, { stdio: ["ignore", "ignore", openSync(log, "a"), "pipe"] });
    const ready = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), scaled(30_000));
      xvfb.stdio[3].once("data", () => {
        clearTimeout(timer);
        resolve(true);
      });
      xvfb.once("exit", () => {
        clearTimeout(timer);
        resolve(false);
      });
    });
    if (ready) return { xvfb, number };
    xvfb.kill("SIGKILL");
    await exited(xvfb);
    if (attempt === attempts) assert.fail("Xvfb did not start: " + readFileSync(log, "utf8"));
  }
}

// startDisplay starts Xvfb and openbox and makes the temporary home.
export async function startDisplay(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const home = join(dir, "home");
  const runtime = join(dir, "run");
  const bin = join(dir, "bin");
  for (const d of [home, runtime, bin]) mkdirSync(d, { recursive: true, mode: 0o700 });
  chmodSync(runtime, 0o700);
  // The system's xdg-open would start a browser: this one writes down what
  // it was asked to open.
  const opened = join(dir, "opened.txt");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });

  const { xvfb, number } = await startXvfb(dir);
  const env = {
    PATH: `${bin}:${process.env.PATH}`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_RUNTIME_DIR: runtime,
    DISPLAY: `:${number}`,
    NO_AT_BRIDGE: "1",
    // Mesa's shader cache is written by web processes that may outlive a
    // killed shell; without it the folder can go at the end.
    MESA_SHADER_CACHE_DISABLE: "true",
    LANG: "C.UTF-8",
    // A closed port: no shell here reaches an update server but the one a
    // test serves (update.test.mjs sets its own).
    ZD_UPDATE_ENDPOINT: "https://127.0.0.1:9/latest.json",
  };
  const d = new Display(dir, env, xvfb, opened);
  // openbox, on a loaded machine, sometimes ends with 1 at its start and
  // says nothing: such a start is made again.
  const managed = async () => (await d.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")).includes("window id");
  try {
    for (let attempt = 1; ; attempt++) {
      d.openbox = spawn("openbox", ["--sm-disable"], { env, stdio: ["ignore", "ignore", openSync(join(dir, "openbox.txt"), "a")] });
      const ended = () => d.openbox.exitCode !== null || d.openbox.signalCode !== null;
      await waitFor(async () => ended() || (await managed()), 60_000, "openbox");
      if (!ended()) break;
      if (attempt === 3) assert.fail(`openbox ended with ${d.openbox.exitCode ?? d.openbox.signalCode}`);
    }
  } catch (e) {
    // The test ends here: nothing it started may keep it running.
    const ended = d.openbox.exitCode ?? d.openbox.signalCode;
    const log = readFileSync(join(dir, "openbox.txt"), "utf8") + readFileSync(join(dir, "xvfb.txt"), "utf8");
    await d.stop();
    e.message += ` (display :${number}; openbox ${ended === null ? "running" : `ended: ${ended}`}) ${log}`;
    throw e;
  }
  return d;
}

class Display {
  constructor(dir, env, xvfb, opened) {
    Object.assign(this, { dir, env, xvfb, openedFile: opened, shells: [] });
    this.dataDir = join(env.XDG_CONFIG_HOME, "ZentuDelay");
  }

  // x runs an X tool on this display and gives its output ("" on failure,
  // also when it does not end within its limit).
  async x(tool, ...args) {
    try {
      return (await run(tool, args, { env: this.env, timeout: scaled(30_000), killSignal: "SIGKILL" })).stdout;
    } catch {
      return "";
    }
  }

  // writeConfig writes the backend's settings file as the shell reads it.
  writeConfig(doc) {
    mkdirSync(this.dataDir, { recursive: true });
    writeFileSync(join(this.dataDir, "config.json"), typeof doc === "string" ? doc : JSON.stringify(doc));
  }

  // install copies a program into the display's program folder (once per
  // name; folder "app" unless named) and gives its path there.
  install(binary, name = "app") {
    const folder = join(this.dir, name);
    mkdirSync(folder, { recursive: true });
    const to = join(folder, basename(binary));
    if (!existsSync(to)) {
      copyFileSync(binary, to);
      chmodSync(to, 0o755);
    }
    return to;
  }

  // startShell starts the copied program with args and extra environment
  // (from the program folder named folder, "app" unless named); its output
  // goes to files named after its start.
  //
  // page runs the body of an async function in the page of a shell started
  // from zentu_delay_uitest (which takes such scripts on its standard
  // input) and gives the result; it fails with the page's error. drawn
  // waits until that page has drawn what it holds.
  startShell(binary, args = [], env = {}, folder = "app") {
    const n = this.shells.length;
    const program = this.install(binary, folder);
    const out = join(this.dir, `shell${n}.out`);
    const child = spawn(program, args, {
      cwd: this.dir,
      env: { ...this.env, ...env },
      stdio: ["pipe", openSync(out, "w"), openSync(join(this.dir, `shell${n}.err`), "w")],
    });
    child.output = () => readFileSync(out, "utf8") + readFileSync(join(this.dir, `shell${n}.err`), "utf8");
    // A shell that has ended takes no more scripts.
    child.stdin.on("error", () => {});
    let scripts = 0;
    child.page = async (body, ms = WAIT_MS) => {
      const line = `[Page] ${++scripts} `;
      child.stdin.write(JSON.stringify(body) + "\n");
      const answer = await waitFor(() => {
        const found = readFileSync(out, "utf8").split("\n").find((l) => l.startsWith(line));
        const ended = child.exitCode ?? child.signalCode;
        if (!found && ended !== null) assert.fail(`the shell ended (${ended})`);
        return found;
      }, ms, "the page's answer");
      const outcome = JSON.parse(answer.slice(line.length));
      if ("error" in outcome) assert.fail(`the page: ${outcome.error}`);
      return outcome.ok;
    };
    child.drawn = () => child.page("await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));");
    this.shells.push(child);
    return child;
  }

  // windows lists the ids of the windows of process pid (only mapped ones
  // when visible).
  async windows(pid, visible = true) {
    const only = visible ? ["--onlyvisible"] : [];
    const out = await this.x("xdotool", "search", "--all", ...only, "--pid", String(pid), "--name", "^ZentuDelay$");
    return out.split("\n").filter(Boolean).map(Number);
  }

  // menus lists the ids of the popup menus process pid shows.
  async menus(pid) {
    const out = [];
    for (const id of (await this.x("xdotool", "search", "--all", "--onlyvisible", "--pid", String(pid))).split("\n")) {
      if (id && (await this.property(id, "_NET_WM_WINDOW_TYPE")).includes("_NET_WM_WINDOW_TYPE_POPUP_MENU")) out.push(Number(id));
    }
    return out;
  }

  async waitForWindow(pid, ms = WAIT_MS) {
    return (await waitFor(async () => (await this.windows(pid))[0], ms, "the window")) ?? assert.fail("no window");
  }

  // geometry of a window's client area, and whether it is viewable.
  async geometry(id) {
    const info = await this.x("xwininfo", "-id", String(id));
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
    return {
      x: num("Absolute upper-left X"),
      y: num("Absolute upper-left Y"),
      width: num("Width"),
      height: num("Height"),
      viewable: info.includes("IsViewable"),
    };
  }

  // managed lists the windows the window manager keeps for a taskbar
  // (_NET_CLIENT_LIST): minimised ones too, hidden ones not.
  async managed() {
    const out = await this.x("xprop", "-root", "_NET_CLIENT_LIST");
    return (out.match(/0x[0-9a-f]+/gi) ?? []).map(Number);
  }

  async activeWindow() {
    return Number((await this.x("xdotool", "getactivewindow")).trim());
  }

  // property gives xprop's text of one property of a window.
  async property(id, name) {
    return this.x("xprop", "-id", String(id), "-len", "64", name);
  }

  // close asks the window manager to close the window, as its close button does.
  async close(id) {
    await this.x("wmctrl", "-i", "-c", "0x" + id.toString(16));
  }

  // key activates a window and presses keys on the keyboard (real key
  // events, not ones sent to the window, which toolkits may ignore).
  async key(id, ...keys) {
    await this.x("xdotool", "windowactivate", "--sync", String(id));
    await this.x("xdotool", "key", "--delay", "50", ...keys);
  }

  // click clicks at a point of a window's client area.
  async click(id, x, y) {
    await this.x("xdotool", "mousemove", "--window", String(id), String(x), String(y), "click", "1");
  }

  // screenshot saves the screen as <name>.png in the folder ZD_SCREENSHOTS
  // (the build folder's "shell-shots"), for people to look at; with shell
  // (zentu_delay_uitest) once its page has drawn what it holds.
  async screenshot(name, shell) {
    const folder = process.env.ZD_SCREENSHOTS;
    if (!folder) return;
    if (shell) await shell.drawn();
    mkdirSync(folder, { recursive: true });
    const size = `${Screen.width}x${Screen.height}`;
    const args = ["-v", "error", "-y", "-f", "x11grab", "-video_size", size, "-i", this.env.DISPLAY, "-frames:v", "1", join(folder, `${name}.png`)];
    await run("ffmpeg", args, { timeout: scaled(30_000), killSignal: "SIGKILL" });
  }

  // opened lists the addresses handed to xdg-open so far.
  opened() {
    try {
      return readFileSync(this.openedFile, "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  }

  // stop ends every program it started, by process id; after a failed test
  // it prints their output first.
  async stop() {
    for (const s of this.shells) {
      if (process.exitCode) process.stderr.write(`--- shell ${s.pid}:\n${s.output()}`);
      if (s.exitCode === null && s.signalCode === null) {
        s.kill("SIGKILL");
        await exited(s);
      }
    }
    for (const p of [this.openbox, this.xvfb]) {
      if (p && p.exitCode === null && p.signalCode === null) {
        p.kill("SIGTERM");
        await exited(p);
      }
    }
    // The web processes of a killed shell may still be writing their caches.
    // A folder still in use after the retries is left in the temp folder
    // rather than failing the test that ran.
    try {
      rmSync(this.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch (e) {
      console.error(`# left ${this.dir}: ${e.message}`);
    }
  }
}
