// New windows and links: web addresses go to the shell, other schemes stay
// with the engine; the reload keys reload and look for an update.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openTab } from "./harness.mjs";

const env = useBrowser();

// Stands in for the engine's own window.open, so the test can see what the
// bridge hands on to it.
const RECORD_PREVIOUS_OPEN = () => {
  window.__previousOpen = [];
  window.open = function (...args) {
    window.__previousOpen.push(args);
    return "previous";
  };
};

test("window.open sends web addresses to the shell and hands the rest on", async () => {
  const tab = await openTab(env.browser, env.servers, { path: "/app/room/", before: [RECORD_PREVIOUS_OPEN] });
  try {
    const origin = env.servers.app.origin;
    const cases = [
      { args: ["s/abc/chat/def?solo=1"], routed: `${origin}/app/room/s/abc/chat/def?solo=1` },
      { args: ["/s/abc/chat/def?solo=1", "_blank", "popup"], routed: `${origin}/s/abc/chat/def?solo=1` },
      { args: ["https://example.com/a b"], routed: "https://example.com/a%20b" },
      { args: ["HTTP://EXAMPLE.com"], routed: "http://example.com/" },
      { args: ["mailto:help@example.com", "_blank", "noopener"], routed: null },
      { args: ["tel:+821012345678"], routed: null },
      { args: ["javascript:void 0"], routed: null },
      { args: ["http://[::1"], routed: null },
      { args: [], routed: null },
      { args: [""], routed: null },
      { args: [null, "name"], routed: null },
    ];
    for (const c of cases) {
      tab.calls.length = 0;
      const got = await tab.page.evaluate((args) => {
        window.__previousOpen.length = 0;
        const result = window.open(...args);
        return { result, previous: window.__previousOpen.slice() };
      }, c.args);
      await tab.settle(100);
      const label = `window.open(${c.args.map((a) => JSON.stringify(a)).join(", ")})`;
      if (c.routed) {
        assert.deepEqual(got, { result: null, previous: [] }, `${label} answers null`);
        assert.deepEqual(tab.callsOf("open_link").map((x) => x.args), [{ url: c.routed }], label);
      } else {
        assert.deepEqual(got, { result: "previous", previous: [c.args] }, `${label} goes to the previous function`);
        assert.deepEqual(tab.callsOf("open_link"), [], `${label} is not routed`);
      }
    }
  } finally {
    await tab.close();
  }
});

test("clicks on new-window links are routed only for web addresses", async () => {
  const tab = await openTab(env.browser, env.servers, { path: "/app/page" });
  try {
    const origin = env.servers.app.origin;
    const cases = [
      { click: "#tel", routed: null, prevented: false },
      { click: "#mail", routed: null, prevented: false },
      { click: "#webInner", link: "web", routed: "https://example.com/news?a=1", prevented: true },
      { click: "#chat", routed: `${origin}/app/s/room/chat/42?solo=1`, prevented: true },
      { click: "#plain", routed: null, prevented: false },
      { click: "#nohref", routed: null, prevented: false },
    ];
    for (const c of cases) {
      tab.calls.length = 0;
      await tab.page.evaluate(() => {
        window.pageClicks.length = 0;
      });
      await tab.page.click(c.click);
      await tab.settle(150);
      const pageSaw = await tab.page.evaluate(() => window.pageClicks);
      const id = c.link ?? c.click.slice(1);
      assert.deepEqual(pageSaw, [{ id, prevented: c.prevented }], `${c.click}: the page's own handler runs and sees the default action`);
      assert.deepEqual(
        tab.callsOf("open_link").map((x) => x.args),
        c.routed ? [{ url: c.routed }] : [],
        `${c.click} routing`
      );
    }
    assert.equal(tab.page.url(), `${origin}/app/page`, "the page stayed");
  } finally {
    await tab.close();
  }
});

test("the reload keys reload the page and start an update check", async () => {
  const cases = [
    { keys: "F5", reloads: true },
    { keys: "Control+r", reloads: true },
    { keys: "Control+Shift+R", reloads: true },
    { keys: "Meta+r", reloads: true },
    { keys: "Alt+Control+r", reloads: false },
    { keys: "Alt+Meta+r", reloads: false },
    { keys: "r", reloads: false },
    { keys: "Shift+R", reloads: false },
    { keys: "Control+t", reloads: false },
  ];
  const tab = await openTab(env.browser, env.servers);
  try {
    for (const c of cases) {
      await tab.page.evaluate(() => {
        window.__sameDocument = true;
      });
      tab.calls.length = 0;
      const loaded = c.reloads ? tab.page.waitForEvent("load") : null;
      await tab.page.keyboard.press(c.keys);
      if (loaded) await loaded;
      else await tab.settle(300);
      const same = await tab.page.evaluate(() => window.__sameDocument === true);
      const checks = tab.calls.filter((x) => x.command === "check_update");
      assert.equal(!same, c.reloads, `${c.keys}: reload`);
      assert.equal(checks.length, c.reloads ? 1 : 0, `${c.keys}: update check`);
      if (c.reloads) assert.deepEqual(checks[0].args, {});
    }
  } finally {
    await tab.close();
  }
});
