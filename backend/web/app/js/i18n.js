// Text lookup: every visible text of the web UI comes from one of the three
// tables by key. A key missing from the current table falls back to
// English, and a key missing there too echoes itself, which callers use to
// test whether a text exists.
import en from "./lang/en.js";
import de from "./lang/de.js";
import pl from "./lang/pl.js";

const TABLES = { en, de, pl };
let current = "de";

// t gives the text of key in the current language with every {word} that
// has a value in values replaced, in one pass: a replaced value is never
// looked at again, so a value that itself holds braces stays as it is.
export function t(key, values) {
  const text = TABLES[current]?.[key] ?? en[key] ?? key;
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, word) => {
    const v = Object.hasOwn(values, word) ? values[word] : undefined;
    return v === undefined || v === null ? whole : String(v);
  });
}

// detectLanguage gives preferred when there is a table for it, else the
// environment's language when there is one (German when the environment
// reports none), else English.
export function detectLanguage(preferred) {
  if (preferred && Object.hasOwn(TABLES, preferred)) return preferred;
  const env = String(globalThis.navigator?.language || "de").slice(0, 2).toLowerCase();
  return Object.hasOwn(TABLES, env) ? env : "en";
}

export function setLanguage(code) {
  current = Object.hasOwn(TABLES, code) ? code : "en";
  if (globalThis.document) document.documentElement.lang = current;
}

export function currentLanguage() {
  return current;
}
