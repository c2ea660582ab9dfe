// The outside addresses the help page opens in the system browser: the
// community invite and the releases page. They are settings of the build
// and nothing else names them.
export const COMMUNITY_URL = "https://discord.gg/zentudelay";
export const RELEASES_URL = "https://github.com/zentudelay/zentudelay/releases";
