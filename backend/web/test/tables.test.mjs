// The text tables and the shape of the app's source: the three tables hold
// the same keys with the same placeholders, every key the scripts name is
// in English, no script parses markup, every module loads without a DOM,
// and the third-party assets are exact copies of their pinned packages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import de from "../app/js/lang/de.js";
import en from "../app/js/lang/en.js";
import pl from "../app/js/lang/pl.js";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const app = join(web, "app");

// The placeholders the pages fill in; anything else would show its braces.
const PLACEHOLDERS = new Set(
  "s n live what min max port process pid who left v current g d cut game name key media order total tasks uptime ms rtmp http dock overlay server".split(" "),
);
const KEY_SHAPE = /^[a-z][A-Za-z0-9]*(\.[A-Za-z0-9_]+)+$/;

function files(dir, ext) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return files(p, ext);
    return p.endsWith(ext) ? [p] : [];
  });
}

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test("the three tables have the same keys and placeholders", () => {
  const keys = Object.keys(en);
  assert.equal(keys.length, 632);
  for (const [name, table] of [
    ["de", de],
    ["pl", pl],
  ]) {
    assert.deepEqual(Object.keys(table).sort(), [...keys].sort(), `${name} keys`);
    for (const key of keys) {
      assert.equal(typeof table[key], "string", `${name} ${key}`);
      assert.notEqual(table[key].trim(), "", `${name} ${key} is empty`);
      assert.deepEqual(placeholders(table[key]), placeholders(en[key]), `${name} ${key} placeholders`);
      assert.equal(table[key].split("`").length % 2, 1, `${name} ${key} has an open code span`);
    }
  }
  for (const key of keys) {
    assert.match(key, KEY_SHAPE, key);
    for (const p of placeholders(en[key])) assert.ok(PLACEHOLDERS.has(p), `${key}: {${p}}`);
  }
});

test("every key the scripts name is in the English table", () => {
  const areas = new Set(Object.keys(en).map((k) => k.split(".")[0]));
  const missing = [];
  for (const file of files(join(app, "js"), ".js")) {
    if (file.includes(`${join("js", "lang")}`)) continue;
    const source = readFileSync(file, "utf8");
    for (const m of source.matchAll(/["'`]([a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9_]+)+)["'`]/g)) {
      const key = m[1];
      if (areas.has(key.split(".")[0]) && !Object.hasOwn(en, key)) missing.push(`${relative(web, file)}: ${key}`);
    }
  }
  assert.deepEqual(missing, []);
});

test("no script parses markup", () => {
  const found = [];
  for (const file of files(app, ".js")) {
    const source = readFileSync(file, "utf8");
    for (const bad of ["innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "DOMParser", "createContextualFragment", "eval("]) {
      if (source.includes(bad)) found.push(`${relative(web, file)}: ${bad}`);
    }
  }
  for (const file of [...files(join(web, "overlay"), ".js"), ...files(join(web, "overlay"), ".html")]) {
    if (readFileSync(file, "utf8").includes("innerHTML")) found.push(relative(web, file));
  }
  assert.deepEqual(found, []);
});

test("every module loads without a DOM", async () => {
  for (const file of files(join(app, "js"), ".js")) await import(pathToFileURL(file).href);
});

// The copies scripts/web-assets.sh makes; checked when the packages are
// installed (scripts/deps.sh installs them).
test("the fonts and marks are copies of their pinned packages", (t) => {
  const mods = join(web, "node_modules");
  if (!existsSync(join(mods, "simple-icons"))) return t.skip("npm packages not installed");
  const pairs = [];
  for (const subset of ["latin", "latin-ext"]) {
    for (const w of [500, 600, 700]) pairs.push([`@fontsource/chakra-petch/files/chakra-petch-${subset}-${w}-normal.woff2`, `fonts/chakra-petch-${subset}-${w}-normal.woff2`]);
    pairs.push([`@fontsource-variable/manrope/files/manrope-${subset}-wght-normal.woff2`, `fonts/manrope-${subset}-wght-normal.woff2`]);
    pairs.push([`@fontsource-variable/jetbrains-mono/files/jetbrains-mono-${subset}-wght-normal.woff2`, `fonts/jetbrains-mono-${subset}-wght-normal.woff2`]);
  }
  for (const mark of ["twitch", "youtube", "kick", "tiktok", "facebook"]) pairs.push([`simple-icons/icons/${mark}.svg`, `brands/${mark}.svg`]);
  pairs.push(["@fontsource/chakra-petch/LICENSE", "fonts/chakra-petch-LICENSE.txt"]);
  for (const [from, to] of pairs) assert.ok(readFileSync(join(mods, from)).equals(readFileSync(join(app, "assets", to))), to);
});
