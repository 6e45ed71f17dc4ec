// The login continuation dialog the shell opens when a login in the system
// browser does not get going.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openTab, artifactPath } from "./harness.mjs";
import { STYLES, styleMatches } from "./styles.mjs";

const env = useBrowser();

const LOGIN_URL = "https://www.yeltos.kr/auth/google/start?app=desktop&port=53123&v=Abc";
const BUTTONS = ["주소 복사", "다시 열기", "앱 안에서 카카오로", "앱 안에서 네이버로", "닫기"];

const dialogState = (page) =>
  page.evaluate(() => {
    const all = document.querySelectorAll("#yelt-login");
    const d = all[0];
    return {
      count: all.length,
      role: d?.getAttribute("role") ?? null,
      heading: d?.children[0]?.textContent ?? null,
      headingTag: d?.children[0]?.tagName ?? null,
      headingBold: d ? Number(getComputedStyle(d.children[0]).fontWeight) >= 700 : null,
      text: d?.children[1]?.textContent ?? null,
      textTag: d?.children[1]?.tagName ?? null,
      buttons: d ? [...d.querySelectorAll("button")].map((b) => b.textContent) : [],
      parent: d?.parentElement?.tagName ?? null,
    };
  });

test("only https addresses open the dialog", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    const cases = [
      { given: "http://www.yeltos.kr/auth/google/start", shown: false },
      { given: "", shown: false },
      { given: undefined, shown: false },
      { given: null, shown: false },
      { given: "HTTPS://www.yeltos.kr/x", shown: false },
      { given: " https://www.yeltos.kr/x", shown: false },
      { given: "javascript:alert(1)//https://", shown: false },
      { given: LOGIN_URL, shown: true },
    ];
    for (const c of cases) {
      await tab.page.evaluate((u) => {
        document.getElementById("yelt-login")?.remove();
        window.__yeltLogin(u);
      }, c.given);
      assert.equal((await dialogState(tab.page)).count, c.shown ? 1 : 0, JSON.stringify(c.given));
    }
  } finally {
    await tab.close();
  }
});

test("the dialog reads as written, with five buttons in order", async () => {
  const tab = await openTab(env.browser, env.servers, { scale: 2 });
  try {
    await tab.page.evaluate((u) => window.__yeltLogin(u), LOGIN_URL);
    const d = await dialogState(tab.page);
    assert.deepEqual(d, {
      count: 1,
      role: "dialog",
      heading: "브라우저에서 로그인 이어 하기",
      headingTag: "B",
      headingBold: true,
      text: "브라우저가 안 열렸다면 주소를 복사해 브라우저 주소 칸에 붙여 넣거나, 카카오 · 네이버는 앱 안에서 바로 로그인할 수 있어요.",
      textTag: "P",
      buttons: BUTTONS,
      parent: "BODY",
    });
    const styles = [
      ["#yelt-login", STYLES.login],
      ["#yelt-login > b", STYLES.loginHeading],
      ["#yelt-login > p", STYLES.loginText],
      ["#yelt-login > div", STYLES.loginRow],
      ["#yelt-login button:nth-child(1)", STYLES.loginMainButton],
      ["#yelt-login button:nth-child(2)", STYLES.loginPlainButton],
      ["#yelt-login button:nth-child(5)", STYLES.loginPlainButton],
    ];
    for (const [sel, style] of styles) assert.equal(await styleMatches(tab.page, sel, style), true, sel);
    await tab.page.screenshot({ path: artifactPath("login-dialog.png") });
    await tab.page.locator("#yelt-login").screenshot({ path: artifactPath("login-dialog-close.png") });
  } finally {
    await tab.close();
  }
});

test("a second call while the dialog is open keeps the first address", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    await tab.page.evaluate((u) => {
      window.__yeltLogin(u);
      window.__yeltLogin("https://www.yeltos.kr/auth/kakao/start?second=1");
    }, LOGIN_URL);
    assert.equal((await dialogState(tab.page)).count, 1);
    await tab.page.click("#yelt-login >> text=다시 열기");
    const [call] = await tab.waitForCalls("open_link");
    assert.deepEqual(call.args, { url: LOGIN_URL });
  } finally {
    await tab.close();
  }
});

test("each button does its one thing and only 닫기 closes the dialog", async () => {
  const tab = await openTab(env.browser, env.servers);
  try {
    await tab.page.evaluate((u) => window.__yeltLogin(u), LOGIN_URL);
    const cases = [
      { button: "다시 열기", command: "open_link", args: { url: LOGIN_URL } },
      { button: "앱 안에서 카카오로", command: "login_in_app", args: { provider: "kakao" } },
      { button: "앱 안에서 네이버로", command: "login_in_app", args: { provider: "naver" } },
    ];
    for (const c of cases) {
      tab.calls.length = 0;
      await tab.page.click(`#yelt-login button:text-is("${c.button}")`);
      const sent = await tab.waitForCalls(c.command);
      await tab.settle(100);
      assert.deepEqual(tab.calls.map((x) => [x.command, x.args]), [[c.command, c.args]], c.button);
      assert.equal((await dialogState(tab.page)).count, 1, `${c.button} leaves the dialog open`);
      assert.equal(sent.length, 1);
    }
    // Refusals change nothing either.
    tab.answers.open_link = { refuse: "Command open_link not allowed by ACL" };
    await tab.page.click(`#yelt-login button:text-is("다시 열기")`);
    await tab.settle(100);
    assert.equal((await dialogState(tab.page)).count, 1);
    tab.calls.length = 0;
    await tab.page.click(`#yelt-login button:text-is("닫기")`);
    assert.equal((await dialogState(tab.page)).count, 0, "닫기 removes it");
    await tab.settle(100);
    assert.deepEqual(tab.calls, [], "closing asks nothing of the shell");
    // Once closed, a new login can show it again.
    await tab.page.evaluate(() => window.__yeltLogin("https://www.yeltos.kr/auth/naver/start"));
    assert.equal((await dialogState(tab.page)).count, 1);
    assert.deepEqual(tab.pageErrors, []);
  } finally {
    await tab.close();
  }
});

// How the page's copying is arranged before the copy button is pressed, and
// what the user then sees.
const COPY_CASES = [
  {
    name: "through the clipboard interface",
    arrange: () => {},
    label: "복사했어요 ✓",
    via: "clipboard",
  },
  {
    name: "without a clipboard interface, through the copy command",
    arrange: () => {
      Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    },
    label: "복사했어요 ✓",
    via: "copy command",
  },
  {
    name: "clipboard refuses, then the copy command",
    arrange: () => {
      Object.defineProperty(navigator, "clipboard", {
        value: { writeText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) },
        configurable: true,
      });
    },
    label: "복사했어요 ✓",
    via: "copy command",
  },
  {
    name: "clipboard throws at once, then the copy command",
    arrange: () => {
      Object.defineProperty(navigator, "clipboard", {
        value: { writeText: () => { throw new Error("no"); } },
        configurable: true,
      });
    },
    label: "복사했어요 ✓",
    via: "copy command",
  },
  {
    name: "nothing can copy",
    arrange: () => {
      Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
      document.execCommand = () => {
        throw new Error("copy refused");
      };
    },
    label: "주소 복사",
    via: null,
  },
];

test("the copy button copies the address and says so", async () => {
  for (const c of COPY_CASES) {
    const tab = await openTab(env.browser, env.servers);
    try {
      await tab.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.servers.app.origin });
      await tab.page.evaluate((arrange) => {
        window.__copied = [];
        document.addEventListener("copy", (e) => {
          const area = document.activeElement;
          window.__copied.push({
            selection: area && area.tagName === "TEXTAREA" ? area.value.slice(area.selectionStart, area.selectionEnd) : null,
            inBody: area?.parentElement === document.body,
          });
        });
        new Function(`(${arrange})()`)();
      }, c.arrange.toString());
      await tab.page.evaluate((u) => window.__yeltLogin(u), LOGIN_URL);
      await tab.page.click(`#yelt-login button:nth-child(1)`);
      await tab.page
        .waitForFunction((label) => document.querySelector("#yelt-login button").textContent === label, c.label, { timeout: 2000 })
        .catch(() => {});
      const seen = await tab.page.evaluate(() => ({
        label: document.querySelector("#yelt-login button").textContent,
        copied: window.__copied,
        areasLeft: document.querySelectorAll("textarea").length,
        dialogs: document.querySelectorAll("#yelt-login").length,
      }));
      assert.equal(seen.label, c.label, `${c.name}: button text`);
      assert.equal(seen.areasLeft, 1, `${c.name}: the helper text area is gone (only the page's own is left)`);
      assert.equal(seen.dialogs, 1, `${c.name}: dialog stays`);
      if (c.via === "copy command") {
        assert.deepEqual(seen.copied, [{ selection: LOGIN_URL, inBody: true }], `${c.name}: copied the whole address`);
      } else {
        assert.deepEqual(seen.copied, [], `${c.name}: no copy command`);
      }
      if (c.via === "clipboard") {
        assert.equal(await tab.page.evaluate(() => navigator.clipboard.readText()), LOGIN_URL, `${c.name}: clipboard holds it`);
      }
      assert.deepEqual(tab.calls.filter((x) => x.command !== "update_ready"), [], `${c.name}: nothing asked of the shell`);
    } finally {
      await tab.close();
    }
  }
});
