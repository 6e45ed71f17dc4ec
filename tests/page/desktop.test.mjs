// The page object YeltDesktop and the rebound badge functions, seen from a
// page in a real engine.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openTab, refuse } from "./harness.mjs";

const env = useBrowser();

test("the page object names this platform and a framed window", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const got = await tab.page.evaluate(() => [YeltDesktop.platform, YeltDesktop.frameless]);
    assert.deepEqual(got, ["linux", false]);
  } finally {
    await tab.close();
  }
});

test("the badge count is rounded down and held between 0 and 9999", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const cases = [
      { given: "12.7", sent: 12 },
      { given: 12.7, sent: 12 },
      { given: -3, sent: 0 },
      { given: -0.5, sent: 0 },
      { given: 123456, sent: 9999 },
      { given: 9999, sent: 9999 },
      { given: "abc", sent: 0 },
      { given: "NaN", sent: 0 },
      { given: "undefined", sent: 0 },
      { given: "Infinity", sent: 9999 },
      { given: "7", sent: 7 },
      { given: "null", sent: 0 },
      { given: "object", sent: 0 },
      { given: "symbol", sent: 0 },
    ];
    for (const c of cases) {
      tab.calls.length = 0;
      const answer = await tab.page.evaluate((given) => {
        const special = {
          NaN: NaN,
          undefined: undefined,
          Infinity: Infinity,
          null: null,
          object: { valueOf() { throw new Error("no number here"); } },
          symbol: Symbol("n"),
        };
        const value = typeof given === "string" && given in special ? special[given] : given;
        return YeltDesktop.setBadge(value);
      }, c.given);
      assert.deepEqual(tab.callsOf("badge").map((x) => x.args), [{ n: c.sent }], `setBadge(${c.given})`);
      assert.equal(answer, null, "answers the command's answer");
    }
  } finally {
    await tab.close();
  }
});

test("navigator.setAppBadge and clearAppBadge go to the badge command", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const cases = [
      { call: "navigator.setAppBadge()", sent: 1 },
      { call: "navigator.setAppBadge(null)", sent: 1 },
      { call: "navigator.setAppBadge(0)", sent: 0 },
      { call: "navigator.setAppBadge(5)", sent: 5 },
      { call: "navigator.setAppBadge(3.9)", sent: 3 },
      { call: "navigator.clearAppBadge()", sent: 0 },
    ];
    for (const c of cases) {
      tab.calls.length = 0;
      const result = await tab.page.evaluate(`(async () => {
        const p = ${c.call};
        return { isPromise: p instanceof Promise, value: await p };
      })()`);
      assert.deepEqual(result, { isPromise: true, value: undefined }, `${c.call} answers a promise of nothing`);
      const sent = await tab.waitForCalls("badge");
      assert.deepEqual(sent.map((x) => x.args), [{ n: c.sent }], c.call);
    }
  } finally {
    await tab.close();
  }
});

// Every member, its command and arguments, what it answers when the shell
// answers, and what it falls back to when the shell refuses.
const MEMBERS = [
  { call: "YeltDesktop.winMin()", command: "win_min", args: {}, answer: null, ok: undefined, refused: undefined },
  { call: "YeltDesktop.winMaxToggle()", command: "win_max_toggle", args: {}, answer: null, ok: undefined, refused: undefined },
  { call: "YeltDesktop.winClose()", command: "win_close", args: {}, answer: null, ok: undefined, refused: undefined },
  { call: "YeltDesktop.winDrag()", command: "win_drag", args: {}, answer: null, ok: undefined, refused: undefined },
  { call: "YeltDesktop.winMaxed()", command: "win_state", args: {}, answer: true, ok: true, refused: false },
  { call: "YeltDesktop.setBadge(4)", command: "badge", args: { n: 4 }, answer: null, ok: null, refused: undefined },
  { call: "YeltDesktop.downloaded('f1')", command: "dl_has", args: { id: "f1" }, answer: true, ok: true, refused: false },
  { call: "YeltDesktop.showInFolder('f2')", command: "dl_show", args: { id: "f2" }, answer: null, ok: undefined, refused: undefined },
  { call: "YeltDesktop.openFile('f3')", command: "dl_open", args: { id: "f3" }, answer: null, ok: undefined, refused: undefined },
  { call: "YeltDesktop.openFolder('f4')", command: "dl_show_last", args: { id: "f4" }, answer: null, ok: undefined, refused: undefined },
  {
    call: "YeltDesktop.downloadPrefs()",
    command: "dl_prefs",
    args: {},
    answer: { ask: false, custom: true, folder: "받은 파일" },
    ok: { ask: false, custom: true, folder: "받은 파일" },
    refused: null,
  },
  { call: "YeltDesktop.chooseDownloadFolder()", command: "dl_choose", args: {}, answer: "Work", ok: "Work", refused: null },
  { call: "YeltDesktop.resetDownloadFolder()", command: "dl_reset", args: {}, answer: "Downloads", ok: "Downloads", refused: null },
  { call: "YeltDesktop.setAskEachDownload('yes')", command: "dl_ask", args: { on: true }, answer: true, ok: true, refused: null },
  { call: "YeltDesktop.setAskEachDownload(0)", command: "dl_ask", args: { on: false }, answer: false, ok: false, refused: null },
];

test("each member sends its command and answers, or falls back when refused", async () => {
  for (const refused of [false, true]) {
    const tab = await openTab(env.browser, env.servers);
    try {
      for (const m of MEMBERS) {
        tab.calls.length = 0;
        tab.answers[m.command] = refused ? refuse() : m.answer;
        const got = await tab.page.evaluate(`(async () => {
          const r = ${m.call};
          return { value: await r };
        })()`);
        const sent = await tab.waitForCalls(m.command);
        assert.deepEqual(sent.map((x) => x.args), [m.args], `${m.call} sends`);
        assert.deepEqual(got.value, refused ? m.refused : m.ok, `${m.call} answers (refused: ${refused})`);
      }
      assert.deepEqual(tab.pageErrors, [], "no refusal reaches the page as an error");
    } finally {
      await tab.close();
    }
  }
});

test("download ids are cut to 36 characters and missing ones are empty", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const long = "0123456789abcdef0123456789abcdef01234567";
    const cases = [
      { given: `'${long}'`, sent: long.slice(0, 36) },
      { given: "'a1b2'", sent: "a1b2" },
      { given: "null", sent: "" },
      { given: "undefined", sent: "" },
      { given: "false", sent: "" },
      { given: "0", sent: "" },
      { given: "''", sent: "" },
      { given: "12345", sent: "12345" },
    ];
    for (const c of cases) {
      tab.calls.length = 0;
      await tab.page.evaluate(`YeltDesktop.downloaded(${c.given})`);
      assert.deepEqual(tab.callsOf("dl_has").map((x) => x.args), [{ id: c.sent }], `downloaded(${c.given})`);
    }
  } finally {
    await tab.close();
  }
});

test("onDownloaded hands the callback the name and file id, until undone", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const long = "0123456789abcdef0123456789abcdef01234567";
    const cases = [
      { detail: { name: "보고서.pdf", fileId: long }, seen: { name: "보고서.pdf", fileId: long.slice(0, 36) } },
      { detail: { name: "a.txt", fileId: "f-1" }, seen: { name: "a.txt", fileId: "f-1" } },
      { detail: { name: "", fileId: "" }, seen: { name: "", fileId: null } },
      { detail: {}, seen: { name: "", fileId: null } },
      { detail: null, seen: { name: "", fileId: null } },
      { detail: { name: "b", fileId: null }, seen: { name: "b", fileId: null } },
    ];
    const seen = await tab.page.evaluate((details) => {
      const first = [];
      const second = [];
      const undoFirst = YeltDesktop.onDownloaded((x) => first.push(x));
      YeltDesktop.onDownloaded((x) => second.push(x));
      for (const d of details) window.dispatchEvent(new CustomEvent("yelt-desktop-downloaded", { detail: d }));
      undoFirst();
      window.dispatchEvent(new CustomEvent("yelt-desktop-downloaded", { detail: { name: "late" } }));
      return { first, second, undoType: typeof undoFirst };
    }, cases.map((c) => c.detail));
    assert.equal(seen.undoType, "function");
    assert.deepEqual(seen.first, cases.map((c) => c.seen), "each event mapped; nothing after undoing");
    assert.deepEqual(seen.second.length, cases.length + 1, "undoing one subscription leaves the other");
    assert.deepEqual(seen.second.at(-1), { name: "late", fileId: null });
  } finally {
    await tab.close();
  }
});

test("without the shell's invoke every member still answers its fallback", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const got = await tab.page.evaluate(async () => {
      delete window.__yeltShell;
      const errors = [];
      window.addEventListener("unhandledrejection", (e) => errors.push(String(e.reason)));
      const r = {
        winMaxed: await YeltDesktop.winMaxed(),
        downloaded: await YeltDesktop.downloaded("x"),
        setBadge: await YeltDesktop.setBadge(2),
        downloadPrefs: await YeltDesktop.downloadPrefs(),
        chooseDownloadFolder: await YeltDesktop.chooseDownloadFolder(),
        resetDownloadFolder: await YeltDesktop.resetDownloadFolder(),
        setAskEachDownload: await YeltDesktop.setAskEachDownload(true),
        starts: [YeltDesktop.winMin(), YeltDesktop.winClose(), YeltDesktop.openFile("x")],
        appBadge: await navigator.setAppBadge(3),
      };
      new Notification("t", { body: "b" });
      window.__yeltUpdate("9.9.9");
      document.querySelector("#yelt-upd button").click();
      await new Promise((res) => setTimeout(res, 100));
      r.errors = errors;
      r.stripButtonEnabledAgain = !document.querySelector("#yelt-upd button").disabled;
      return r;
    });
    assert.deepEqual(got, {
      winMaxed: false,
      downloaded: false,
      setBadge: undefined,
      downloadPrefs: null,
      chooseDownloadFolder: null,
      resetDownloadFolder: null,
      setAskEachDownload: null,
      starts: [undefined, undefined, undefined],
      appBadge: undefined,
      errors: [],
      stripButtonEnabledAgain: true,
    });
    assert.deepEqual(tab.pageErrors, []);
  } finally {
    await tab.close();
  }
});

test("running the bridge a second time in one document changes nothing", async () => {
  const tab = await openTab(env.browser, env.servers, { answers: { update_ready: "1.0.11" } });
  try {
    await tab.waitForCalls("update_ready");
    const before = await tab.page.evaluate(() => {
      window.__kept = {
        desk: window.YeltDesktop,
        open: window.open,
        note: window.Notification,
        badge: navigator.setAppBadge,
        upd: window.__yeltUpdate,
        login: window.__yeltLogin,
      };
      return document.querySelectorAll("#yelt-upd").length;
    });
    assert.equal(before, 1);
    await tab.page.evaluate(tab.filled);
    await tab.settle();
    const after = await tab.page.evaluate(() => ({
      same:
        window.__kept.desk === window.YeltDesktop &&
        window.__kept.open === window.open &&
        window.__kept.note === window.Notification &&
        window.__kept.badge === navigator.setAppBadge &&
        window.__kept.upd === window.__yeltUpdate &&
        window.__kept.login === window.__yeltLogin,
      strips: document.querySelectorAll("#yelt-upd").length,
    }));
    assert.deepEqual(after, { same: true, strips: 1 });
    assert.equal(tab.callsOf("update_ready").length, 1, "no second update_ready");
    // One click on a new-window link still makes exactly one request.
    await tab.page.click("#web");
    await tab.settle();
    assert.equal(tab.callsOf("open_link").length, 1, "one click listener");
  } finally {
    await tab.close();
  }
});
