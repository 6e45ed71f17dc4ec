// The update strip: shown when the shell announces a version, once per
// document, with a button that asks for the install now.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openTab, refuse, artifactPath } from "./harness.mjs";
import { STYLES, styleMatches } from "./styles.mjs";

const env = useBrowser();

const stripState = (page) =>
  page.evaluate(() => {
    const strips = document.querySelectorAll("#yelt-upd");
    const s = strips[0];
    return {
      count: strips.length,
      role: s?.getAttribute("role") ?? null,
      text: s?.firstElementChild?.textContent ?? null,
      button: s?.querySelector("button")?.textContent ?? null,
      disabled: s?.querySelector("button")?.disabled ?? null,
      parent: s?.parentElement?.tagName ?? null,
      last: s ? s === s.parentElement.lastElementChild : null,
      ver: window.__yeltUpdVer ?? null,
    };
  });

test("a waiting update found at page start shows the strip", async () => {
  const cases = [
    { ready: "1.0.11", text: "새 판 1.0.11 · 쉬는 동안 알아서 바뀝니다", count: 1 },
    { ready: null, text: null, count: 0 },
    { ready: "", text: null, count: 0 },
    { ready: refuse(), text: null, count: 0 },
  ];
  for (const c of cases) {
    const tab = await openTab(env.browser, env.servers, { answers: { update_ready: c.ready }, scale: 2 });
    try {
      await tab.waitForCalls("update_ready");
      await tab.settle(150);
      const s = await stripState(tab.page);
      assert.equal(s.count, c.count, `update_ready answering ${JSON.stringify(c.ready)}`);
      assert.equal(s.text, c.text);
      if (c.count) {
        assert.deepEqual(
          { role: s.role, button: s.button, disabled: s.disabled, parent: s.parent, last: s.last, ver: s.ver },
          { role: "status", button: "지금 바로", disabled: false, parent: "BODY", last: true, ver: c.ready }
        );
        assert.equal(await styleMatches(tab.page, "#yelt-upd", STYLES.strip), true);
        assert.equal(await styleMatches(tab.page, "#yelt-upd button", STYLES.stripButton), true);
        await tab.page.screenshot({ path: artifactPath("update-strip.png") });
        await tab.page.locator("#yelt-upd").screenshot({ path: artifactPath("update-strip-close.png") });
      }
      assert.deepEqual(tab.pageErrors, []);
    } finally {
      await tab.close();
    }
  }
});

test("a second announcement keeps the strip's first text and records the newer version", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    await tab.page.evaluate(() => {
      window.__yeltUpdate("1.0.11");
      window.__yeltUpdate("1.0.12");
    });
    const s = await stripState(tab.page);
    assert.deepEqual([s.count, s.text, s.ver], [1, "새 판 1.0.11 · 쉬는 동안 알아서 바뀝니다", "1.0.12"]);
  } finally {
    await tab.close();
  }
});

test("long version texts show only their first 20 characters", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const cases = [
      { ver: "1.0.11-beta.123456789012345", shown: "1.0.11-beta.12345678" },
      { ver: "12345678901234567890", shown: "12345678901234567890" },
      { ver: "1.0.11", shown: "1.0.11" },
    ];
    for (const c of cases) {
      const s = await tab.page.evaluate((ver) => {
        document.getElementById("yelt-upd")?.remove();
        window.__yeltUpdate(ver);
        return document.querySelector("#yelt-upd span").textContent;
      }, c.ver);
      assert.equal(s, `새 판 ${c.shown} · 쉬는 동안 알아서 바뀝니다`, c.ver);
    }
  } finally {
    await tab.close();
  }
});

test("the strip's button is off while asking, on again after a refusal, off for good after success", async () => {
  let release;
  const tab = await openTab(env.browser, env.servers);
  try {
    await tab.page.evaluate(() => window.__yeltUpdate("1.0.11"));
    // Held answer, then refused.
    tab.answers.update_now = () =>
      new Promise((resolve) => {
        release = resolve;
      });
    await tab.page.click("#yelt-upd button");
    await tab.waitForCalls("update_now", 1);
    assert.equal((await stripState(tab.page)).disabled, true, "off while the shell is asked");
    release(refuse());
    await tab.page.waitForFunction(() => !document.querySelector("#yelt-upd button").disabled);
    // Pressable again; this time the shell accepts (it would restart).
    tab.answers.update_now = null;
    await tab.page.click("#yelt-upd button");
    await tab.waitForCalls("update_now", 2);
    await tab.settle(200);
    assert.equal((await stripState(tab.page)).disabled, true, "stays off after success");
    assert.deepEqual(tab.callsOf("update_now").map((x) => x.args), [{}, {}]);
  } finally {
    await tab.close();
  }
});

test("an update announced before the page has a body still shows the strip", async () => {
  const tab = await openTab(env.browser, env.servers, { path: null });
  try {
    await tab.context.addInitScript(() => {
      if (window === window.top && location.protocol !== "about:") window.__yeltUpdate("1.0.11");
    });
    await tab.page.goto(tab.url("/page"));
    const s = await stripState(tab.page);
    assert.equal(s.count, 1);
    assert.ok(["HTML", "BODY"].includes(s.parent), `attached under ${s.parent}`);
    assert.ok(await tab.page.locator("#yelt-upd").isVisible());
  } finally {
    await tab.close();
  }
});

test("an update announced before the document has any element waits for the parser", async () => {
  const tab = await openTab(env.browser, env.servers, { path: null });
  try {
    await tab.context.addInitScript(() => {
      if (window !== window.top || location.protocol === "about:") return;
      // The moment before the parser has made the root element.
      Object.defineProperty(document, "documentElement", { get: () => null, configurable: true });
      window.__yeltUpdate("1.0.11");
      window.__yeltUpdate("1.0.12");
      delete document.documentElement;
    });
    await tab.page.goto(tab.url("/page"));
    const s = await stripState(tab.page);
    assert.deepEqual([s.count, s.parent, s.text, s.ver], [1, "BODY", "새 판 1.0.11 · 쉬는 동안 알아서 바뀝니다", "1.0.12"]);
  } finally {
    await tab.close();
  }
});
