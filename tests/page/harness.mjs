// Shared set-up of the page tests: two loopback servers (the hosted origin and
// a foreign one), Debian's Chromium driven by playwright-core, a recording
// stand-in for the window shell's invoke function, and the bridge filled the
// way the shell fills it.
import { readFileSync, mkdirSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { chromium } from "playwright-core";
import { before, after } from "node:test";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const BRIDGE_FILE = path.join(HERE, "..", "..", "src", "lib", "bridge.js");
export const APP_VERSION = "1.0.10";
export const ARTIFACTS = process.env.YELT_ARTIFACTS || path.join(HERE, "artifacts");

const CHROMIUM = process.env.YELT_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function bridgeTemplate() {
  return readFileSync(BRIDGE_FILE, "utf8");
}

// One pass over the text, so a version that itself looks like a place is
// not filled again.
export function fillBridge(template, version = APP_VERSION) {
  const values = { "{0}": "linux", "{1}": "false", "{2}": "600000", "{3}": JSON.stringify(version) };
  return template.replace(/\{[0-3]\}/g, (m) => values[m]);
}

// ----- images ------------------------------------------------------------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An RGB PNG whose pixel colours come from colourAt(x, y) -> [r, g, b].
export function makePng(width, height, colourAt) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const at = y * (width * 3 + 1);
    rows[at] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colourAt(x, y);
      rows.set([r, g, b], at + 1 + x * 3);
    }
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// 200 x 120: a green centre square between a red band on the left and a blue
// band on the right, each 40 pixels wide. A correct centred crop holds green
// only.
export const BAND = 40;
export const ICON_200x120 = makePng(200, 120, (x) => {
  if (x < BAND) return [220, 0, 0];
  if (x >= 200 - BAND) return [0, 0, 220];
  return [0, 200, 0];
});

// ----- servers -------------------------------------------------------------

export const STAND_IN_PAGE = `<!doctype html>
<html lang="ko"><head><meta charset="utf-8"><title>yeltOS stand-in</title></head>
<body>
<h1>stand-in</h1>
<input id="field"> <textarea id="area"></textarea>
<div id="editor" contenteditable="true"></div>
<p>
<a id="tel" href="tel:+821012345678" target="_blank">tel</a>
<a id="web" href="https://example.com/news?a=1" target="_blank"><span id="webInner">web</span></a>
<a id="chat" href="s/room/chat/42?solo=1" target="_blank">chat</a>
<a id="mail" href="mailto:help@example.com" target="_blank">mail</a>
<a id="plain" href="https://example.com/plain">plain</a>
<a id="nohref" target="_blank">no address</a>
</p>
<script>
  // The page's own handler: records what it saw, then keeps the test page
  // where it is.
  window.pageClicks = [];
  document.addEventListener("click", function (e) {
    var a = e.target.closest("a");
    window.pageClicks.push({ id: a ? a.id : null, prevented: e.defaultPrevented });
    e.preventDefault();
  });
</script>
</body></html>`;

const CHANGELOG_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>changelog</title></head><body><p>changes</p></body></html>`;

function startServer(routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    requests.push(url.pathname + url.search);
    const route = url.pathname in routes ? routes[url.pathname] : routes["*"];
    if (!route) {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
      return;
    }
    res.writeHead(200, { "content-type": route.type, "cache-control": "no-store" });
    res.end(route.body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const origin = `http://127.0.0.1:${server.address().port}`;
      resolve({ origin, requests, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

export async function startServers() {
  const html = (body) => ({ type: "text/html; charset=utf-8", body });
  const png = { type: "image/png", body: ICON_200x120 };
  const app = await startServer({
    "/icon.png": png,
    "/changelog": html(CHANGELOG_PAGE),
    "/missing.png": undefined,
    "*": html(STAND_IN_PAGE),
  });
  // The foreign origin sends no CORS headers, so its images taint a canvas.
  const foreign = await startServer({ "/icon.png": png, "*": html(STAND_IN_PAGE) });
  return {
    app,
    foreign,
    close: () => Promise.all([app.close(), foreign.close()]),
  };
}

// ----- browser and tabs ----------------------------------------------------

export function launchBrowser() {
  // Playwright gives every launch a fresh, temporary user data folder.
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
}

// Answers for the stand-in shell: a plain value resolves, refuse() rejects,
// a function is called with the arguments and may hold the answer back.
// One browser and the test servers for a test file: opened before its tests,
// closed after them.
export function useBrowser() {
  const env = { browser: undefined, servers: undefined };
  before(async () => {
    env.servers = await startServers();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.servers?.close();
  });
  return env;
}

export const refuse = (message = "Command not allowed by ACL") => ({ refuse: message });

export const CLOCK_START = 1_700_000_000_000;

// Opens a fresh context (own storage) with the stand-in shell and the filled
// bridge. options:
//   answers: command -> answer (default: every command answers null)
//   clock: true to put the page on virtual time, paused at CLOCK_START + 1000
//   before: init scripts (functions or text) that run before the bridge
//   version: the version filled into the bridge
//   path: where to go first (null: stay on about:blank)
//   scale: device pixels per CSS pixel (2 for legible screenshots)
export async function openTab(browser, servers, options = {}) {
  const { answers = {}, clock = false, before = [], version = APP_VERSION, path: first = "/page", scale = 1 } = options;
  const context = await browser.newContext({ viewport: { width: 900, height: 600 }, deviceScaleFactor: scale });
  if (clock) {
    await context.clock.install({ time: CLOCK_START });
    await context.clock.pauseAt(CLOCK_START + 1000);
  }
  const calls = [];
  const rules = { ...answers };
  await context.exposeFunction("__yeltFakeInvoke", async (command, args, href) => {
    calls.push({ command, args, href });
    let rule = Object.prototype.hasOwnProperty.call(rules, command) ? rules[command] : null;
    if (typeof rule === "function") rule = await rule(args);
    if (rule && typeof rule === "object" && "refuse" in rule) return { ok: false, error: rule.refuse };
    return { ok: true, value: rule === undefined ? null : rule };
  });
  // The shell's invoke carries JSON both ways; so does the stand-in.
  await context.addInitScript(() => {
    // The shell's windows open straight on their address; the blank page
    // that a new test tab starts on is no page of theirs.
    if (window !== window.top || location.protocol === "about:") return;
    window.__yeltShell = {
      invoke(command, args) {
        return window
          .__yeltFakeInvoke(command, JSON.parse(JSON.stringify(args)), location.href)
          .then((r) => (r.ok ? r.value : Promise.reject(new Error(r.error))));
      },
    };
  });
  for (const script of before) await context.addInitScript(script);
  // The shell installs the bridge for the main frame only.
  const filled = fillBridge(bridgeTemplate(), version);
  await context.addInitScript(`if (window === window.top) {\n${filled}\n}`);
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  const tab = {
    context,
    page,
    calls,
    answers: rules,
    pageErrors,
    filled,
    url: (p) => servers.app.origin + p,
    callsOf: (command) => calls.filter((c) => c.command === command),
    async waitForCalls(command, count = 1, timeout = 5000) {
      const end = Date.now() + timeout;
      while (tab.callsOf(command).length < count) {
        if (Date.now() > end) {
          throw new Error(`waited ${timeout} ms for ${count} call(s) of ${command}; saw ${JSON.stringify(calls)}`);
        }
        await new Promise((r) => setTimeout(r, 20));
      }
      return tab.callsOf(command);
    },
    // Lets answers already on their way arrive, then the caller can assert that
    // nothing else came.
    settle: (ms = 300) => new Promise((r) => setTimeout(r, ms)),
    close: () => context.close(),
  };
  if (first !== null) await page.goto(tab.url(first));
  return tab;
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}
