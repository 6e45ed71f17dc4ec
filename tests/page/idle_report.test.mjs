// The idle report: once an update is announced the page tells the shell every
// minute how long the user has been away and whether they are in the middle
// of something, and remembers where they were before a possible install.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openTab } from "./harness.mjs";

const env = useBrowser();

const MINUTE = 60000;
const IDLE_INSTALL_MS = 600000;

// A stand-in microphone and screen: a canvas stream whose track is live until
// stopped. Installed before the bridge, as the engine's own functions are.
const FAKE_MEDIA = () => {
  const stream = () => {
    const c = document.createElement("canvas");
    c.width = c.height = 8;
    c.getContext("2d").fillRect(0, 0, 8, 8);
    return c.captureStream(1);
  };
  navigator.mediaDevices.getUserMedia = async () => stream();
  navigator.mediaDevices.getDisplayMedia = async () => stream();
};

const reports = (tab) => tab.callsOf("update_idle").map((x) => x.args);
const stored = (tab) => tab.page.evaluate(() => localStorage.getItem("yelt.afterUpdate"));

test("no report goes out before an update is announced", async () => {
  const tab = await openTab(env.browser, env.servers, { clock: true });
  try {
    await tab.page.clock.runFor(3 * MINUTE);
    await tab.settle();
    assert.deepEqual(reports(tab), []);
  } finally {
    await tab.close();
  }
});

test("after an announcement a report goes out every minute with the time since the last activity", async () => {
  const tab = await openTab(env.browser, env.servers, { clock: true });
  try {
    await tab.page.evaluate(() => window.__yeltUpdate("1.0.11"));
    await tab.page.clock.runFor(MINUTE - 1);
    await tab.settle(100);
    assert.deepEqual(reports(tab), [], "nothing before the first minute is up");
    await tab.page.clock.runFor(1);
    await tab.waitForCalls("update_idle", 1);
    await tab.page.clock.runFor(MINUTE);
    await tab.waitForCalls("update_idle", 2);
    // Each kind of activity starts the idle time again.
    const activities = [
      { type: "pointermove", act: () => tab.page.mouse.move(50, 60) },
      { type: "keydown", act: () => tab.page.keyboard.press("Shift") },
      { type: "pointerdown", act: () => tab.page.mouse.down().then(() => tab.page.mouse.up()) },
      { type: "wheel", act: () => tab.page.mouse.wheel(0, 40) },
      { type: "touchstart", act: () => tab.page.evaluate(() => window.dispatchEvent(new Event("touchstart"))) },
    ];
    let expected = 2;
    for (const a of activities) {
      await tab.page.clock.runFor(MINUTE / 2);
      // Input reaches the page on its own schedule; wait until it has.
      await tab.page.evaluate((type) => {
        window.__arrived = new Promise((r) => window.addEventListener(type, r, { once: true, capture: true }));
      }, a.type);
      await a.act();
      await tab.page.evaluate(() => window.__arrived);
      await tab.page.clock.runFor(MINUTE / 2);
      expected += 1;
      await tab.waitForCalls("update_idle", expected);
      assert.deepEqual(reports(tab).at(-1), { idleMs: MINUTE / 2, busy: false }, a.type);
    }
    assert.deepEqual(reports(tab).slice(0, 2), [
      { idleMs: MINUTE, busy: false },
      { idleMs: 2 * MINUTE, busy: false },
    ]);
    assert.equal(await stored(tab), null, "a short absence stores no address");
  } finally {
    await tab.close();
  }
});

test("the report says busy while the user is typing something or has a call open", async () => {
  // arrange runs in the page; busy is what the next report must say.
  const cases = [
    { name: "nothing focused", arrange: () => {}, busy: false },
    { name: "empty text field", arrange: () => document.getElementById("field").focus(), busy: false },
    {
      name: "text field of blanks",
      arrange: () => {
        const f = document.getElementById("field");
        f.value = "   \t ";
        f.focus();
      },
      busy: false,
    },
    {
      name: "text field with a word",
      arrange: () => {
        const f = document.getElementById("field");
        f.value = " 안녕 ";
        f.focus();
      },
      busy: true,
    },
    {
      name: "text area with a line",
      arrange: () => {
        const f = document.getElementById("area");
        f.value = "\n회의록\n";
        f.focus();
      },
      busy: true,
    },
    {
      name: "text field with a word, not focused",
      arrange: () => {
        document.getElementById("field").value = "draft";
      },
      busy: false,
    },
    {
      name: "editable text with words",
      arrange: () => {
        const e = document.getElementById("editor");
        e.textContent = "메모 쓰는 중";
        e.focus();
      },
      busy: true,
    },
    {
      name: "empty editable text",
      arrange: () => document.getElementById("editor").focus(),
      busy: false,
    },
    {
      name: "live microphone stream",
      arrange: async () => {
        window.__stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      },
      busy: true,
    },
    {
      name: "live screen share",
      arrange: async () => {
        window.__stream = await navigator.mediaDevices.getDisplayMedia({ video: true });
      },
      busy: true,
    },
    {
      name: "microphone stream that has ended",
      arrange: async () => {
        const s = await navigator.mediaDevices.getUserMedia({ audio: true });
        s.getTracks().forEach((t) => t.stop());
      },
      busy: false,
    },
  ];
  for (const c of cases) {
    const tab = await openTab(env.browser, env.servers, { clock: true, before: [FAKE_MEDIA] });
    try {
      await tab.page.evaluate(() => window.__yeltUpdate("1.0.11"));
      await tab.page.evaluate(`(${c.arrange})()`);
      await tab.page.clock.runFor(MINUTE);
      const [r] = await tab.waitForCalls("update_idle");
      assert.deepEqual(r.args, { idleMs: MINUTE, busy: c.busy }, c.name);
    } finally {
      await tab.close();
    }
  }
});

test("a live stream keeps the page busy until its tracks end", async () => {
  const tab = await openTab(env.browser, env.servers, { clock: true, before: [FAKE_MEDIA] });
  try {
    await tab.page.evaluate(async () => {
      window.__yeltUpdate("1.0.11");
      window.__mic = await navigator.mediaDevices.getUserMedia({ audio: true });
      window.__live = window.__mic.getTracks()[0].readyState;
    });
    assert.equal(await tab.page.evaluate(() => window.__live), "live", "the stand-in stream is live");
    await tab.page.clock.runFor(MINUTE);
    await tab.waitForCalls("update_idle", 1);
    await tab.page.evaluate(() => window.__mic.getTracks().forEach((t) => t.stop()));
    await tab.page.clock.runFor(MINUTE);
    await tab.waitForCalls("update_idle", 2);
    assert.deepEqual(reports(tab).map((r) => r.busy), [true, false]);
  } finally {
    await tab.close();
  }
});

test("the address is kept for after the update only when idle long enough and not busy", async () => {
  const cases = [
    { name: "idle exactly the threshold", lastActivityAt: 0, busy: false, idleMs: IDLE_INSTALL_MS, keeps: true },
    { name: "idle one millisecond short", lastActivityAt: 1, busy: false, idleMs: IDLE_INSTALL_MS - 1, keeps: false },
    { name: "idle long enough but typing", lastActivityAt: 0, busy: true, idleMs: IDLE_INSTALL_MS, keeps: false },
  ];
  for (const c of cases) {
    const tab = await openTab(env.browser, env.servers, { clock: true, path: "/app/room/7?tab=files#top" });
    try {
      await tab.page.evaluate((busy) => {
        window.__yeltUpdate("1.0.11");
        if (busy) {
          const f = document.getElementById("field");
          f.value = "draft";
          f.focus();
        }
      }, c.busy);
      if (c.lastActivityAt) {
        await tab.page.clock.runFor(c.lastActivityAt);
        await tab.page.evaluate(() => window.dispatchEvent(new Event("keydown")));
      }
      await tab.page.clock.runFor(IDLE_INSTALL_MS - MINUTE - c.lastActivityAt);
      await tab.waitForCalls("update_idle", 9);
      assert.equal(await stored(tab), null, `${c.name}: nothing kept before the tenth minute`);
      await tab.page.clock.runFor(MINUTE);
      await tab.waitForCalls("update_idle", 10);
      assert.deepEqual(reports(tab).at(-1), { idleMs: c.idleMs, busy: c.busy }, c.name);
      assert.equal(await stored(tab), c.keeps ? tab.url("/app/room/7?tab=files#top") : null, c.name);
    } finally {
      await tab.close();
    }
  }
});

test("solo windows never report and drop a kept address", async () => {
  const cases = [
    { path: "/s/room/chat/42?solo=1", solo: true },
    { path: "/s/room/chat/42?a=b&solo=10", solo: true },
    { path: "/s/room/chat/42?xsolo=1", solo: false },
    { path: "/s/room/chat/42?solo=0", solo: false },
    { path: "/s/room/chat/42#?solo=1", solo: false },
  ];
  for (const c of cases) {
    const tab = await openTab(env.browser, env.servers, { clock: true });
    try {
      await tab.page.evaluate(() => localStorage.setItem("yelt.afterUpdate", location.origin + "/elsewhere"));
      await tab.page.goto(tab.url(c.path));
      const after = await tab.page.evaluate(() => ({ kept: localStorage.getItem("yelt.afterUpdate"), href: location.href }));
      await tab.page.evaluate(() => window.__yeltUpdate("1.0.11"));
      await tab.page.clock.runFor(3 * MINUTE);
      await tab.settle(200);
      assert.equal(after.kept, null, `${c.path}: the kept address is removed`);
      if (c.solo) {
        assert.equal(after.href, tab.url(c.path), `${c.path}: a solo window does not go back`);
        assert.deepEqual(reports(tab), [], `${c.path}: no report`);
      } else {
        assert.equal(after.href, tab.url("/elsewhere"), `${c.path}: not solo, so it returns`);
        assert.equal(reports(tab).length, 3, `${c.path}: reports every minute`);
      }
    } finally {
      await tab.close();
    }
  }
});
