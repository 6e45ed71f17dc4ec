// Notifications written for an ordinary browser reach the shell's notify
// command, with their texts cut and their icon made into a small square PNG.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openTab, BAND } from "./harness.mjs";

const env = useBrowser();

test("the permission is granted without asking", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const got = await tab.page.evaluate(async () => {
      const seen = [];
      const withCallback = await Notification.requestPermission((p) => seen.push(p));
      const without = await Notification.requestPermission();
      const n = new Notification("x");
      let heard = 0;
      n.addEventListener("click", () => heard++);
      n.dispatchEvent(new Event("click"));
      return {
        permission: Notification.permission,
        withCallback,
        without,
        seen,
        isTarget: n instanceof EventTarget,
        closes: n.close(),
        heard,
      };
    });
    assert.deepEqual(got, {
      permission: "granted",
      withCallback: "granted",
      without: "granted",
      seen: ["granted"],
      isTarget: true,
      closes: undefined,
      heard: 1,
    });
  } finally {
    await tab.close();
  }
});

test("titles and bodies are cut, the url is sent whole", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const longUrl = "https://example.com/s/" + "x".repeat(5000);
    const cases = [
      {
        name: "long title and body",
        title: "가".repeat(300),
        options: { body: "b".repeat(600), data: { url: longUrl } },
        sent: { title: "가".repeat(200), body: "b".repeat(500), url: longUrl, icon: null },
      },
      {
        name: "exact limits",
        title: "t".repeat(200),
        options: { body: "b".repeat(500) },
        sent: { title: "t".repeat(200), body: "b".repeat(500), url: "", icon: null },
      },
      { name: "nothing given", title: undefined, options: undefined, sent: { title: "", body: "", url: "", icon: null } },
      {
        name: "data without url",
        title: "새 메시지",
        options: { body: "안녕", data: { other: 1 } },
        sent: { title: "새 메시지", body: "안녕", url: "", icon: null },
      },
      {
        // 199 letters and a two-unit emoji: the emoji does not fit whole and
        // is left out rather than split.
        name: "no half characters",
        title: "t".repeat(199) + "😀",
        options: {},
        sent: { title: "t".repeat(199), body: "", url: "", icon: null },
      },
      {
        name: "full web address as icon is not loaded",
        title: "t",
        options: { icon: `${env.servers.foreign.origin}/icon.png?full` },
        sent: { title: "t", body: "", url: "", icon: null },
      },
    ];
    for (const c of cases) {
      tab.calls.length = 0;
      await tab.page.evaluate(([title, options]) => {
        new Notification(title, options);
      }, [c.title, c.options]);
      const sent = await tab.waitForCalls("notify");
      assert.deepEqual(sent.map((x) => x.args), [c.sent], c.name);
    }
    assert.ok(
      !env.servers.foreign.requests.some((r) => r.includes("?full")),
      "a full address as icon is never fetched"
    );
  } finally {
    await tab.close();
  }
});

// Decodes PNG bytes in the page and reports size and the colours found.
async function describePng(page, bytes) {
  return page.evaluate(async (arr) => {
    const bmp = await createImageBitmap(new Blob([new Uint8Array(arr)], { type: "image/png" }));
    const c = document.createElement("canvas");
    c.width = bmp.width;
    c.height = bmp.height;
    const ctx = c.getContext("2d");
    ctx.drawImage(bmp, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let reddish = 0;
    let bluish = 0;
    let green = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i] > 40) reddish++;
      if (d[i + 2] > 40) bluish++;
      if (d[i + 1] > 150 && d[i] < 40 && d[i + 2] < 40) green++;
    }
    return { width: bmp.width, height: bmp.height, pixels: d.length / 4, reddish, bluish, green };
  }, bytes);
}

test("an icon on the page's own origin becomes the 96 x 96 centre of the picture", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    await tab.page.evaluate(() => {
      new Notification("사진", { body: "b", icon: "/icon.png", data: { url: "/s/1/chat/2" } });
    });
    const [call] = await tab.waitForCalls("notify");
    await tab.settle();
    assert.equal(tab.callsOf("notify").length, 1, "sent once");
    const { title, body, url, icon } = call.args;
    assert.deepEqual({ title, body, url }, { title: "사진", body: "b", url: "/s/1/chat/2" });
    assert.ok(Array.isArray(icon), "icon bytes as an array");
    assert.ok(icon.every((b) => Number.isInteger(b) && b >= 0 && b <= 255), "each byte a number 0 to 255");
    assert.deepEqual(icon.slice(0, 8), [137, 80, 78, 71, 13, 10, 26, 10], "PNG signature");
    const seen = await describePng(tab.page, icon);
    assert.equal(seen.width, 96);
    assert.equal(seen.height, 96);
    assert.equal(seen.reddish, 0, `no pixel of the left band (${BAND} px) in the crop`);
    assert.equal(seen.bluish, 0, "no pixel of the right band in the crop");
    assert.equal(seen.green, seen.pixels, "all of it is the green centre");
  } finally {
    await tab.close();
  }
});

test("icons that cannot be read go out as no icon", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const foreignHostPort = env.servers.foreign.origin.replace("http:", "");
    const cases = [
      { name: "another origin taints the picture", icon: `${foreignHostPort}/icon.png?scheme-relative`, fetched: true },
      { name: "missing picture", icon: "/missing.png", fetched: false },
      { name: "not a picture", icon: "/changelog", fetched: false },
    ];
    for (const c of cases) {
      tab.calls.length = 0;
      await tab.page.evaluate((icon) => {
        new Notification("t", { icon });
      }, c.icon);
      const sent = await tab.waitForCalls("notify");
      await tab.settle(200);
      assert.deepEqual(tab.callsOf("notify").map((x) => x.args), [{ title: "t", body: "", url: "", icon: null }], c.name);
      if (c.fetched) {
        assert.ok(env.servers.foreign.requests.includes("/icon.png?scheme-relative"), `${c.name}: loaded from the other origin`);
      }
      assert.equal(sent.length, 1);
    }
    assert.deepEqual(tab.pageErrors, []);
  } finally {
    await tab.close();
  }
});
