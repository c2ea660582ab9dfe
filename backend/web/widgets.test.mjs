// The shared widgets in the real page, in the shell's window: outside text
// stays text, the number field, the hotkey recorder, the hold button,
// toasts, secret fields and dialogs.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openApp, patchConfig, pauseClock, ready, screenshot, startStack, stopStack, until } from "./test_support.mjs";

const HOSTILE = "<img src=x onerror=alert(1)>";
let s, app;

before(async () => {
  s = await startStack("zd-widgets-");
  await patchConfig(s, {
    app: { setupDone: true, language: "en" },
    routes: [{ id: "evil", name: HOSTILE, platform: "custom", enabled: false, server: "rtmp://127.0.0.1:9/x", followDelay: true }],
  });
  app = await openApp(s, { shell: true, hash: "#help", clock: true });
  await ready(app.page);
});

after(() => stopStack(s));

// inPage runs fn in the page with the app's modules: fn(m, arg), m holding
// ui, i18n, store and api.
function inPage(fn, arg) {
  return app.page.evaluate(
    async ([source, a]) => {
      const m = {
        ui: await import("./js/ui.js"),
        i18n: await import("./js/i18n.js"),
        store: await import("./js/store.js"),
        api: await import("./js/api.js"),
      };
      window.__results ??= {};
      return (0, eval)(`(${source})`)(m, a);
    },
    [fn.toString(), arg],
  );
}

const toastTexts = () => inPage(() => [...document.querySelectorAll("#toasts .toast")].map((t) => t.textContent));

test("outside text stays text: no element, no handler, no dialog", async () => {
  const got = await inPage(({ ui, i18n, store, api }, hostile) => {
    const name = store.store.state.routes.find((r) => r.id === "evil").name;
    const probe = ui.h("div", { id: "probe", onclick: "alert(1)", title: hostile }, name, [ui.h("b", null, "bold"), null, false, [" ", 7]]);
    const link = ui.h("a", { href: " JavaScript:alert(1)" }, "link");
    document.getElementById("content").append(probe);
    ui.toast({ title: name, text: "<b>x</b>" }, "error");
    ui.confirmDialog({ title: i18n.t("settings.platforms.removeTitle", { name }), text: name, confirm: "Remove", danger: true });
    const rich = ui.richText("help.dock.2", { dock: hostile });
    document.getElementById("content").append(rich);
    return {
      name,
      probe: probe.textContent,
      probeElements: probe.children.length,
      onclick: probe.getAttribute("onclick"),
      href: link.getAttribute("href"),
      title: probe.title,
      images: document.images.length - document.querySelectorAll("img.brand, .brand img").length,
      dialogTitle: document.querySelector("#modal-root .modal h2").textContent,
      code: rich.querySelector("code").textContent,
      error: ui.errorText(new api.ApiError(500, undefined, hostile)),
    };
  }, HOSTILE);
  assert.equal(got.name, HOSTILE);
  assert.equal(got.probe, `${HOSTILE}bold 7`);
  assert.equal(got.probeElements, 1);
  assert.equal(got.onclick, null);
  assert.equal(got.href, null);
  assert.equal(got.title, HOSTILE);
  assert.equal(got.images, 0);
  assert.equal(got.dialogTitle, `Remove ${HOSTILE}?`);
  assert.equal(got.code, HOSTILE);
  assert.equal(got.error, HOSTILE);
  assert.ok((await toastTexts()).includes(`${HOSTILE}<b>x</b>`));
  await screenshot(app.page, "widgets-hostile-text");
  await app.page.keyboard.press("Escape");
  await app.page.locator("#modal-root .modal").waitFor({ state: "detached" });
  assert.deepEqual(app.dialogs, []);
  assert.ok(!app.requests.some((u) => u.endsWith("/x")), "the image was never loaded");
});

test("the number field takes whole numbers within its range and reverts the rest", async () => {
  await inPage(({ ui }) => {
    window.__results.numbers = [];
    const field = ui.numberInput(25, { min: 1, max: 600, unit: "s", onChange: (v) => window.__results.numbers.push(v) });
    field.input.id = "num";
    document.getElementById("content").append(field);
  });
  const num = app.page.locator("#num");
  for (const [entry, shown, toast] of [
    ["", "25", true],
    ["abc", "25", true],
    ["601", "25", true],
    ["0", "25", true],
    ["42.6", "43", false],
    ["  7 ", "7", false],
    ["1e9", "7", true],
  ]) {
    await inPage(() => document.querySelectorAll("#toasts .toast").forEach((t) => t.remove()));
    await num.fill(entry);
    await num.press("Enter");
    assert.equal(await num.inputValue(), shown, JSON.stringify(entry));
    const texts = await toastTexts();
    assert.equal(texts.includes("Out of range1 to 600"), toast, `${JSON.stringify(entry)}: ${texts}`);
  }
  assert.deepEqual(await inPage(() => window.__results.numbers), [43, 7]);
});

test("the hotkey recorder: modifiers wait, unusable keys are refused, Escape restores, a removed recorder ends", async () => {
  const { page, desktop } = app;
  const suspends = () => desktop.calls("suspend_hotkeys").map((a) => a.suspended);
  await inPage(({ ui }) => {
    window.__results.keys = [];
    const rec = ui.hotkeyRecorder("F8", (v) => window.__results.keys.push(v));
    rec.id = "rec";
    document.getElementById("content").append(rec);
  });
  const label = page.locator("#rec .hk-label");
  const record = page.locator("#rec button", { hasText: "Record" });
  assert.equal(await label.textContent(), "F8");

  await record.click();
  await until(() => suspends().length === 1, "suspend_hotkeys");
  assert.equal(await label.textContent(), "Press a key…");
  for (const key of ["Shift", "Control", "ContextMenu"]) await page.keyboard.press(key);
  // The key left of Z on ISO keyboards, which the keyboard here lacks.
  await page.evaluate(() => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "<", code: "IntlBackslash", bubbles: true })));
  assert.equal(await label.textContent(), "Press a key…", "still recording");
  const refused = (await toastTexts()).filter((t) => t.startsWith("This key cannot be used"));
  assert.equal(refused.length, 2);
  await page.keyboard.press("Control+Shift+KeyD");
  assert.equal(await label.textContent(), "Ctrl + Shift + D");
  await until(() => suspends().length === 2, "the hotkeys back");
  assert.deepEqual(suspends(), [true, false]);

  await record.click();
  await page.keyboard.press("Escape");
  assert.equal(await label.textContent(), "Ctrl + Shift + D");
  await page.locator("#rec button", { hasText: "Clear" }).click();
  assert.equal(await label.textContent(), "None");
  assert.deepEqual(await inPage(() => window.__results.keys), ["Ctrl+Shift+KeyD", ""]);

  // A re-render drops the recorder while it records: the recording ends
  // and the shell's hotkeys come back.
  await record.click();
  await until(() => suspends().length === 5, "suspended again");
  await inPage(() => document.getElementById("rec").remove());
  await until(() => suspends().length === 6, "the hotkeys back after the removal");
  assert.equal(suspends().at(-1), false);
  const passed = await page.evaluate(() => {
    const e = new KeyboardEvent("keydown", { key: "a", code: "KeyA", bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return !e.defaultPrevented;
  });
  assert.ok(passed, "key presses reach the page again");
  assert.deepEqual(await inPage(() => window.__results.keys), ["Ctrl+Shift+KeyD", ""]);
});

test("two hotkey recorders: starting one ends the other, the key goes to the second, the suspensions balance", async () => {
  const { page, desktop } = app;
  const from = desktop.calls("suspend_hotkeys").length;
  const suspends = () => desktop.calls("suspend_hotkeys").slice(from).map((a) => a.suspended);
  await inPage(({ ui }) => {
    window.__results.pairs = [];
    for (const id of ["one", "two"]) {
      const rec = ui.hotkeyRecorder("", (v) => window.__results.pairs.push([id, v]));
      rec.id = `rec-${id}`;
      document.getElementById("content").append(rec);
    }
  });
  for (const id of ["one", "two"]) await page.locator(`#rec-${id} button`, { hasText: "Record" }).click();
  await until(() => suspends().length === 3, "the second recording");
  assert.equal(await page.locator("#rec-one .hk-label").textContent(), "None");
  await page.keyboard.press("F9");
  await until(() => suspends().length === 4, "the hotkeys back");
  assert.deepEqual(suspends(), [true, false, true, false]);
  assert.deepEqual(await inPage(() => window.__results.pairs), [["two", "F9"]]);
  assert.equal(await page.locator(".hotkey.recording").count(), 0);
  await inPage(() => ["one", "two"].forEach((id) => document.getElementById(`rec-${id}`).remove()));
});

test("the hold button fires only after 1.1 s held, never on a click", async () => {
  const { page } = app;
  await pauseClock(page);
  await inPage(({ ui }) => {
    window.__results.holds = 0;
    const b = ui.holdButton("Cut", () => window.__results.holds++, "danger");
    b.id = "hold";
    document.getElementById("content").append(b);
  });
  const hold = page.locator("#hold");
  const holds = () => inPage(() => window.__results.holds);
  const box = await hold.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);

  await hold.click();
  await hold.focus();
  await page.keyboard.press("Enter");
  await page.keyboard.press("Space");
  await page.clock.runFor(2000);
  assert.equal(await holds(), 0, "clicks and key presses without a hold");

  await page.mouse.down();
  await page.clock.runFor(1000);
  await page.mouse.up();
  await page.clock.runFor(2000);
  assert.equal(await holds(), 0, "released after 1 s");

  await page.mouse.down();
  await page.clock.runFor(1100);
  await page.mouse.up();
  await page.clock.runFor(2000);
  assert.equal(await holds(), 1, "held for 1.1 s");

  await hold.focus();
  await page.keyboard.down("Space");
  await page.clock.runFor(1100);
  await page.keyboard.up("Space");
  assert.equal(await holds(), 2, "Space held for 1.1 s");

  await hold.evaluate((b) => (b.disabled = true));
  await page.mouse.down();
  await page.clock.runFor(1500);
  await page.mouse.up();
  assert.equal(await holds(), 2, "disabled");
});

test("toasts: a fourth removes the oldest at once; each leaves after its time", async () => {
  const { page } = app;
  await inPage(({ ui }) => {
    document.querySelectorAll("#toasts .toast").forEach((t) => t.remove());
    for (const n of [1, 2, 3, 4]) ui.toast({ title: `toast ${n}` }, n === 4 ? "ok" : "info", 3000);
  });
  assert.deepEqual(await toastTexts(), ["toast 2", "toast 3", "toast 4"]);
  assert.equal(await page.locator("#toasts .toast.success").count(), 1);
  await page.clock.runFor(3300);
  assert.deepEqual(await toastTexts(), []);
});

test("secret fields: hidden, revealed on a click, and in Streamer Mode copied without being shown", async () => {
  const { page } = app;
  const secret = "rtmp://127.0.0.1:1935/main";
  await inPage(({ ui }, value) => {
    const f = ui.secretField(value);
    f.id = "secret";
    document.getElementById("content").append(f);
  }, secret);
  const shown = page.locator("#secret .secret-value");
  assert.equal(await shown.textContent(), "••••••••");
  await shown.click();
  assert.equal(await shown.textContent(), secret);
  await shown.click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);

  await patchConfig(s, { app: { streamerMode: true } });
  await until(() => inPage(({ store }) => store.store.config.app.streamerMode), "Streamer Mode in the page");
  await page.evaluate(() => navigator.clipboard.writeText("-"));
  await inPage(({ ui }, value) => {
    document.querySelectorAll("#toasts .toast").forEach((t) => t.remove());
    const f = ui.secretField(value);
    f.id = "secret2";
    document.getElementById("content").append(f);
  }, secret);
  const locked = page.locator("#secret2 .secret-value");
  assert.equal(await locked.textContent(), "••••••••");
  assert.equal(await locked.getAttribute("title"), "Streamer Mode is on: click to copy without showing it");
  assert.equal(await page.locator("#secret2 button").first().isDisabled(), true);
  await locked.click();
  assert.equal(await locked.textContent(), "••••••••");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
  const toasts = await toastTexts();
  assert.deepEqual(toasts, ["Copied"]);
  await patchConfig(s, { app: { streamerMode: false } });
});

test("dialogs and choices: a handler keeps its dialog open with true; segmented moves only through set", async () => {
  const got = await inPage(async ({ ui }) => {
    const r = { closes: 0, runs: 0, changes: [] };
    const { box } = ui.modal({
      title: "Test",
      body: "body",
      actions: [{ label: "Stay", class: "btn primary", onClick: async () => (r.runs++, true) }],
      onClose: () => r.closes++,
    });
    box.querySelector(".modal-foot button").click();
    // (The page's clock stands still: let the handler's promise settle.)
    for (let i = 0; i < 5; i++) await null;
    r.openAfterTrue = box.isConnected;
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    r.openAfterEscape = box.isConnected;

    const seg = ui.segmented([{ value: 1, label: "one" }, { value: 2, label: "two" }], 1, (v) => r.changes.push(v));
    document.getElementById("content").append(seg);
    const [one, two] = seg.querySelectorAll("button");
    one.click();
    two.click();
    r.highlight = seg.querySelector(".on").textContent;
    seg.set(2);
    r.highlightAfterSet = seg.querySelector(".on").textContent;
    seg.setDisabled(true);
    r.disabled = two.disabled;

    const g = ui.guide("help.obs", 4, {}, { 2: ui.h("span", { class: "extra" }, "x") });
    r.steps = g.querySelectorAll("li").length;
    r.extraInStep = g.querySelectorAll("li")[1].querySelector(".extra") !== null;
    r.summary = g.querySelector("summary").textContent;
    return r;
  });
  assert.deepEqual(got, {
    closes: 1,
    runs: 1,
    changes: [2],
    openAfterTrue: true,
    openAfterEscape: false,
    highlight: "one",
    highlightAfterSet: "two",
    disabled: true,
    steps: 4,
    extraInStep: true,
    summary: "Stream from OBS through ZentuDelay",
  });
  assert.deepEqual(app.errors, []);
});
