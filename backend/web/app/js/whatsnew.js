// The what's-new note after an update. It comes with the help page; until
// then it shows nothing.
export function maybeShowNews() {}
