// Update notices. They come with the help page; until then nothing is
// checked and no update is offered.
export async function checkUpdate() {
  return null;
}

export function startUpdateChecks() {}

export function updateAvailable() {
  return false;
}

export function updateBlocked() {
  return false;
}

export function openUpdateDialog() {}
