// A process known by pid and start time: a pid that now names another
// process (a reused pid, shown by a start time that differs) is not
// signalled.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { test } from "node:test";
import { exited } from "./display.mjs";
import { procOf, running, signal } from "./procs.mjs";

test("a process is signalled while it is the one procOf named, never after", async () => {
  const child = spawn("sleep", ["600"], { stdio: "ignore" });
  const p = procOf(child.pid);
  assert.ok(p && running(p));
  const other = { ...p, start: String(Number(p.start) + 1) };
  assert.equal(running(other), false);
  assert.equal(signal(other, "SIGKILL"), false);
  assert.ok(running(p), "the process that the pid names now is left alone");
  assert.equal(signal(p, "SIGTERM"), true);
  await exited(child);
  assert.equal(running(p), false);
  assert.equal(signal(p, "SIGKILL"), false);
  assert.equal(running(null), false);
});
