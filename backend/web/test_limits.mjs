// How long a test may wait. Tests wait for events (a request seen, a state,
// a window mapped), never for time to pass; a wait's limit only ends one
// that would never succeed. ZD_TEST_SLOWDOWN (a number, at least 1; 1 when
// unset) multiplies every limit, for machines far slower than a
// developer's; the C++ tests read the same variable. Kept apart from
// test_support.mjs so that small test programs load no browser driver.
export const slowdown = (() => {
  const f = Number(process.env.ZD_TEST_SLOWDOWN);
  return Number.isFinite(f) && f >= 1 && f <= 1000 ? f : 1;
})();

// scaled is a wait's limit of ms on this machine.
export const scaled = (ms) => Math.round(ms * slowdown);

// WAIT_MS is the usual limit of a wait: twice what a browser or the desktop
// app was seen to need to start, load a page and answer on a machine
// running three tests per core while other work loads its disk and memory.
export const WAIT_MS = 120_000;
