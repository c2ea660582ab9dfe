// Prints how long the desktop shell takes from its start to its window
// being mapped and to the page's first backend_status answer (median of
// five starts; the bridge test variant, whose page asks for it first as the
// web UI does), the resident memory of the shell and of its web processes
// (WebKit's web and network processes) after 30 s, and how long a second
// copy takes to hand its start over to the running one and end (2 s and
// one start with --smoke). Runs under its own Xvfb and openbox.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { exited, sleep, startDisplay } from "../shell/testing/display.mjs";
import { startFakeBackend } from "../shell/testing/fake_backend.mjs";

const smoke = process.argv.includes("--smoke");
const binary = process.env.ZD_SHELL_BRIDGETEST;
assert.ok(binary, "ZD_SHELL_BRIDGETEST names the program");

function rssMiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

// descendants of pid, from every process's parent in /proc.
function descendants(pid) {
  const parents = new Map();
  for (const e of readdirSync("/proc")) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, "utf8");
      parents.set(Number(e), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {}
  }
  const out = [];
  for (let grew = true; grew; ) {
    grew = false;
    for (const [child, parent] of parents)
      if ((parent === pid || out.includes(parent)) && !out.includes(child)) {
        out.push(child);
        grew = true;
      }
  }
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const d = await startDisplay("zd-bench-shell-");
const fb = await startFakeBackend();
try {
  d.writeConfig({ network: { httpPort: fb.port } });
  const mapped = [];
  const status = [];
  let shell;
  const runs = smoke ? 1 : 5;
  for (let i = 0; i < runs; i++) {
    if (shell) {
      shell.kill("SIGTERM");
      await exited(shell);
    }
    const loads = fb.hellos.length;
    const t0 = Date.now();
    shell = d.startShell(binary, [], { ZD_TEST_DRIVER: String(fb.port) });
    for (;;) {
      if ((await d.windows(shell.pid)).length) break;
      await sleep(5);
    }
    mapped.push(Date.now() - t0);
    const hello = await fb.loaded(loads + 1);
    status.push(hello.statusAt - t0);
  }
  console.log(`shell start: window mapped ${median(mapped)} ms, first backend_status ${median(status)} ms (median of ${runs})`);
  await sleep(smoke ? 2000 : 30_000);
  const web = descendants(shell.pid).reduce((sum, pid) => sum + rssMiB(pid), 0);
  console.log(`resident after ${smoke ? 2 : 30} s: shell ${rssMiB(shell.pid).toFixed(1)} MiB, web processes ${web.toFixed(1)} MiB`);
  // A second copy hands its start over to the running one and ends.
  const handOver = [];
  for (let i = 0; i < runs; i++) {
    const t0 = Date.now();
    const second = d.startShell(binary);
    assert.equal(await exited(second), 0, second.output());
    handOver.push(Date.now() - t0);
  }
  console.log(`second start: handed over and ended ${median(handOver)} ms (median of ${runs})`);
} finally {
  await fb.close();
  await d.stop();
}
