// The bridge to the desktop shell. In the shell's window the page-global
// __DESKTOP__ carries commands (core.invoke), events (event.listen) and
// the system browser (shell.open); in an ordinary browser or an OBS dock
// it is missing and every operation here degrades quietly.
const bridge = globalThis.__DESKTOP__;

export const isDesktop = Boolean(bridge?.core?.invoke);

// invoke runs a shell command with JSON arguments and gives its JSON
// result; it fails with the shell's error text.
export async function invoke(command, args) {
  if (!isDesktop) throw new Error("desktop app only");
  try {
    return await bridge.core.invoke(command, args ?? {});
  } catch (err) {
    throw new Error(typeof err === "string" ? err : (err?.message ?? String(err)));
  }
}

// listen calls handler with each payload of the shell event name and
// resolves to the function that stops listening.
export async function listen(name, handler) {
  if (!isDesktop || !bridge.event?.listen) return () => {};
  const stop = await bridge.event.listen(name, handler);
  return typeof stop === "function" ? stop : () => {};
}

// openExternal opens an address in the default browser: through the shell
// when it can, else in a new window without an opener.
export async function openExternal(url) {
  if (isDesktop && bridge.shell?.open) {
    try {
      await bridge.shell.open(url);
      return;
    } catch {
      // fall through to the page's own window
    }
  }
  globalThis.open?.(url, "_blank", "noopener,noreferrer");
}
