// Processes the tests did not start themselves (a shell started by an
// installer, a shell's backend or web process), known by more than their
// pid. Once such a process has ended and its parent has reaped it, its pid
// goes to the next process started on the machine: a signal by pid alone
// may then end another program, or another test run's process. Here a
// process is its pid and its start time (clock ticks since boot, from
// /proc/<pid>/stat), which together name one process while the machine
// runs.
//
//   const backend = procOf(pid);       // null if it has ended already
//   signal(backend, "SIGSTOP");        // only while it is still that process
//   await waitFor(() => !running(backend), "the backend's end");
import { readFileSync } from "node:fs";

// fieldsOf gives the fields of /proc/<pid>/stat that follow the command
// name (the state first), or null once the pid names no process.
function fieldsOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}

const ended = (fields) => /^[ZX]/.test(fields[0]);
const startOf = (fields) => fields[19];

// procOf gives the process that pid names now as { pid, start }, or null
// when it has ended (a zombie has).
export function procOf(pid) {
  const f = fieldsOf(pid);
  return f && !ended(f) ? { pid, start: startOf(f) } : null;
}

// running tells whether p (from procOf; null counts as ended) still runs.
export function running(p) {
  const f = p ? fieldsOf(p.pid) : null;
  return f !== null && startOf(f) === p.start && !ended(f);
}

// signal sends sig to p if it still runs, and tells whether it did.
export function signal(p, sig) {
  if (!running(p)) return false;
  process.kill(p.pid, sig);
  return true;
}
