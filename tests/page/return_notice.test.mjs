// After an update: the first page goes back to where the user was, and the
// page the user lands on says once which version is now running.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openTab, artifactPath } from "./harness.mjs";
import { STYLES, styleMatches } from "./styles.mjs";

const env = useBrowser();

const readKept = (page) => page.evaluate(() => localStorage.getItem("yelt.afterUpdate"));

test("the next start returns to a kept address of the same origin", async () => {
  const tab = await openTab(env.browser, env.servers, { path: "/" });
  try {
    const kept = tab.url("/app/room/7?tab=files#top");
    await tab.page.evaluate((k) => localStorage.setItem("yelt.afterUpdate", k), kept);
    const historyBefore = await tab.page.evaluate(() => history.length);
    tab.calls.length = 0;
    await tab.page.reload();
    await tab.page.waitForURL(kept);
    await tab.waitForCalls("update_ready");
    await tab.settle();
    assert.equal(await tab.page.evaluate(() => history.length), historyBefore, "no new history entry");
    assert.equal(await readKept(tab.page), null, "the kept address is used once");
    assert.deepEqual(
      tab.callsOf("update_ready").map((c) => c.href),
      [kept],
      "only the page returned to asks for a waiting update"
    );
  } finally {
    await tab.close();
  }
});

test("kept addresses that are not a different page of this origin are dropped and the page stays", async () => {
  const tab = await openTab(env.browser, env.servers, { path: "/here?x=1" });
  try {
    const here = tab.url("/here?x=1");
    const cases = [
      { name: "another origin", kept: `${env.servers.foreign.origin}/app/room/7` },
      { name: "the same address", kept: here },
      { name: "this origin's text followed by more port digits", kept: `${env.servers.app.origin}0/app` },
      { name: "this origin without a path", kept: env.servers.app.origin },
      { name: "a look-alike with user info", kept: `${env.servers.app.origin}@example.com/` },
      { name: "empty text", kept: "" },
    ];
    for (const c of cases) {
      await tab.page.evaluate((k) => localStorage.setItem("yelt.afterUpdate", k), c.kept);
      tab.calls.length = 0;
      await tab.page.reload();
      await tab.waitForCalls("update_ready");
      await tab.settle(150);
      assert.equal(tab.page.url(), here, `${c.name}: the page stays`);
      assert.equal(await readKept(tab.page), null, `${c.name}: removed`);
      assert.deepEqual(tab.callsOf("update_ready").map((x) => x.href), [here], `${c.name}: script went on`);
    }
  } finally {
    await tab.close();
  }
});

const noticeState = (page) =>
  page.evaluate(() => {
    const all = [...document.querySelectorAll('[role="status"]')].filter((e) => e.id !== "yelt-upd");
    const n = all[0];
    const link = n?.querySelector("a");
    return {
      count: all.length,
      text: n?.firstElementChild?.textContent ?? null,
      link: link ? { text: link.textContent, href: link.getAttribute("href"), resolved: link.href } : null,
      last: n ? n === document.body.lastElementChild : null,
      stored: localStorage.getItem("yelt.appVer"),
    };
  });

test("a new version is announced once, for ten seconds", async () => {
  const tab = await openTab(env.browser, env.servers, { clock: true, scale: 2 });
  try {
    let n = await noticeState(tab.page);
    assert.deepEqual([n.count, n.stored], [0, "1.0.10"], "first start ever: no notice, version stored");

    await tab.page.evaluate(() => localStorage.setItem("yelt.appVer", "1.0.9"));
    await tab.page.reload();
    n = await noticeState(tab.page);
    assert.deepEqual(n, {
      count: 1,
      text: "새 판(1.0.10)으로 바꿨어요",
      link: { text: "바뀐 것 보기", href: "/changelog", resolved: tab.url("/changelog") },
      last: true,
      stored: "1.0.10",
    });
    const notice = '[role="status"]:not(#yelt-upd)';
    assert.equal(await styleMatches(tab.page, notice, STYLES.notice), true);
    assert.equal(await styleMatches(tab.page, `${notice} a`, STYLES.noticeLink), true);
    await tab.page.locator(notice).screenshot({ path: artifactPath("version-notice.png") });

    await tab.page.clock.runFor(9999);
    assert.equal((await noticeState(tab.page)).count, 1, "still there just before ten seconds");
    await tab.page.clock.runFor(1);
    assert.equal((await noticeState(tab.page)).count, 0, "gone after ten seconds");

    await tab.page.reload();
    assert.equal((await noticeState(tab.page)).count, 0, "not again on the next page");
  } finally {
    await tab.close();
  }
});

test("no notice without a version change or in a solo window", async () => {
  const cases = [
    { name: "same version", was: "1.0.10", path: "/page", version: "1.0.10" },
    { name: "solo window after a change", was: "1.0.9", path: "/s/r/chat/1?solo=1", version: "1.0.10" },
    { name: "going back a version", was: "1.0.11", path: "/page", version: "1.0.10", shown: true },
  ];
  for (const c of cases) {
    const tab = await openTab(env.browser, env.servers, { version: c.version });
    try {
      await tab.page.evaluate((was) => localStorage.setItem("yelt.appVer", was), c.was);
      await tab.page.goto(tab.url(c.path));
      const n = await noticeState(tab.page);
      assert.equal(n.count, c.shown ? 1 : 0, c.name);
      assert.equal(n.stored, c.version, `${c.name}: version stored`);
    } finally {
      await tab.close();
    }
  }
});

test("a page without storage still gets the rest of the bridge", async () => {
  const NO_STORAGE = () => {
    Object.defineProperty(window, "localStorage", {
      get() {
        throw new DOMException("storage is off", "SecurityError");
      },
    });
  };
  const tab = await openTab(env.browser, env.servers, { before: [NO_STORAGE], answers: { update_ready: "1.0.11" } });
  try {
    await tab.waitForCalls("update_ready");
    await tab.page.waitForSelector("#yelt-upd");
    assert.deepEqual(tab.pageErrors, []);
  } finally {
    await tab.close();
  }
});
