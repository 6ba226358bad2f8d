// Runs the real page files in a real browser for page tests: a static server that answers
// like the host (file resolution and the content policy), a fake host bridge whose state
// lives on the Node side, a controllable clock and small helpers.
//
// Engines: Chromium (Debian's /usr/bin/chromium through playwright-core) for now. A WebKit
// runner built on the host's `quvira-webkit-run` tool belongs next to `launchChromium`; it
// must give `openApp` a browser with the same newContext/exposeBinding/addInitScript surface
// or get its own `openApp` that keeps the fake host and page server below.

import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const UI_DIR = fileURLToPath(new URL("../../ui/", import.meta.url));
export const DEFAULT_TIMEZONE = "Asia/Shanghai";

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
  });
}

// ---- page server ------------------------------------------------------------------------

const PAGE_FILES = {
  "/index.html": "text/html",
  "/app.js": "text/javascript",
  "/styles.css": "text/css",
};
const BASE_POLICY =
  "default-src 'self'; connect-src 'self' http: https:; img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'";
const SETTINGS_START = "// ---- build settings";
const SETTINGS_END = "// ---- end of build settings ----";

/** Sets `const NAME = "...";` lines inside the build-settings block of app.js. */
export function applySettings(source, settings = {}) {
  const names = Object.keys(settings);
  if (!names.length) return source;
  const start = source.indexOf(SETTINGS_START);
  const end = source.indexOf(SETTINGS_END, start);
  if (start < 0 || end < 0) throw new Error("app.js has no build-settings block");
  let block = source.slice(start, end);
  for (const name of names) {
    const line = new RegExp(`^(\\s*const ${name} = )"(?:[^"\\\\\\n]|\\\\.)*";`, "m");
    if (!line.test(block)) throw new Error(`no build setting ${name} in app.js`);
    block = block.replace(line, (_, head) => `${head}${JSON.stringify(String(settings[name]))};`);
  }
  return source.slice(0, start) + block + source.slice(end);
}

export function contentPolicy(appJs) {
  const hash = createHash("sha256").update(appJs).digest("base64");
  return `${BASE_POLICY}; script-src 'self' 'sha256-${hash}'`;
}

/** Maps a request URL to a page file key the way the host does; null when nothing fits. */
export function resolvePagePath(requestUrl, files = PAGE_FILES) {
  let pathname = requestUrl.split("#")[0].split("?")[0];
  if (pathname.endsWith("/")) pathname = pathname.slice(0, -1);
  try {
    pathname = decodeURIComponent(pathname);
  } catch {
    // undecodable: falls through to index.html
  }
  if (pathname === "" || pathname === "/") pathname = "/index.html";
  for (const key of [pathname, `${pathname}.html`, `${pathname}/index.html`, "/index.html"])
    if (Object.hasOwn(files, key)) return key;
  return null;
}

/**
 * Serves the three page files of `root` (the real ui/ by default) on 127.0.0.1, with
 * `settings` written into app.js. The files are read once, as the host has them compiled in.
 */
export async function servePages({ settings = {}, root = UI_DIR } = {}) {
  const contents = {};
  for (const key of Object.keys(PAGE_FILES)) {
    let bytes = readFileSync(path.join(root, key));
    if (key === "/app.js") bytes = Buffer.from(applySettings(bytes.toString("utf8"), settings));
    contents[key] = bytes;
  }
  const policy = contentPolicy(contents["/app.js"]);
  const server = http.createServer((req, res) => {
    const key = resolvePagePath(req.url);
    if (!key) return res.writeHead(404).end();
    const type = PAGE_FILES[key];
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (type === "text/html") headers["content-security-policy"] = policy;
    res.writeHead(200, headers).end(req.method === "HEAD" ? undefined : contents[key]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    policy,
    appJs: contents["/app.js"].toString("utf8"),
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// ---- fake host bridge ---------------------------------------------------------------------

const BRIDGE_BINDING = "__quviraHostInvoke";
const BRIDGE_SCRIPT = `Object.defineProperty(window, "quviraHost", {
  value: Object.freeze({ invoke: (name, args) => window.${BRIDGE_BINDING}(name, args ?? {}) }),
});`;

/**
 * The host's three commands with in-memory secrets. `calls` records every call in order with
 * `started`/`settled` sequence numbers (one counter for both) so tests can check that a call
 * was issued only after another had settled.
 */
export function createFakeHost() {
  const rejections = new Map();
  const delays = new Map();
  let sequence = 0;

  function need(args, name) {
    if (typeof args[name] !== "string") throw new Error(`missing argument: ${name}`);
    return args[name];
  }

  const commands = {
    read_clipboard: () => String(host.clipboard ?? ""),
    load_secret: (args) => host.secrets.get(need(args, "name")) ?? "",
    store_secret: (args) => {
      const name = need(args, "name");
      const value = need(args, "value");
      if (value === "") host.secrets.delete(name);
      else host.secrets.set(name, value);
      return null;
    },
  };

  const host = {
    secrets: new Map(),
    calls: [],
    clipboard: "",
    /** Makes every later call of `name` reject with `message`. */
    reject(name, message = `${name} failed`) {
      rejections.set(name, message);
    },
    unreject(name) {
      rejections.delete(name);
    },
    /** Delays calls of `name`: ms, or a function (args, index among calls of name) -> ms. */
    delay(name, ms) {
      if (ms === undefined) delays.delete(name);
      else delays.set(name, ms);
    },
    callsOf(name) {
      return host.calls.filter((call) => call.name === name);
    },
    async invoke(name, args = {}) {
      const call = { name, args: structuredClone(args), started: ++sequence, settled: null };
      const index = host.callsOf(name).length;
      host.calls.push(call);
      try {
        const delay = delays.get(name);
        const ms = typeof delay === "function" ? delay(call.args, index) : delay;
        if (ms) await new Promise((resolve) => setTimeout(resolve, ms));
        if (!Object.hasOwn(commands, name)) throw new Error(`unknown command: ${name}`);
        if (rejections.has(name)) throw new Error(rejections.get(name));
        call.result = commands[name](call.args);
        return call.result;
      } catch (error) {
        call.error = error.message;
        throw error;
      } finally {
        call.settled = ++sequence;
      }
    },
  };
  return host;
}

// ---- opening the page -------------------------------------------------------------------

/**
 * Opens the page in a fresh context. Options: `pages` (a servePages result; else one is
 * started with `settings` and closed with the app), `path` ("/"), `viewport` (1120x760),
 * `timezoneId`, `locale` ("zh-CN"), `localStorage` (entries present before the page runs),
 * `clock` (fake clock installed at that time, running), `fixedTime` (Date.now pinned there),
 * `withHost` (true), `host` (a createFakeHost result to share across contexts).
 */
export async function openApp(browser, options = {}) {
  const pages = options.pages ?? (await servePages({ settings: options.settings }));
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1120, height: 760 },
    timezoneId: options.timezoneId ?? DEFAULT_TIMEZONE,
    locale: options.locale ?? "zh-CN",
    storageState: {
      cookies: [],
      origins: [
        {
          origin: pages.url,
          localStorage: Object.entries(options.localStorage ?? {}).map(([name, value]) => ({
            name,
            value: String(value),
          })),
        },
      ],
    },
  });
  const withHost = options.withHost ?? true;
  const host = withHost ? (options.host ?? createFakeHost()) : null;
  if (host) {
    await context.exposeBinding(BRIDGE_BINDING, (_source, name, args) => host.invoke(name, args));
    await context.addInitScript(BRIDGE_SCRIPT);
  }
  if (options.clock !== undefined) await context.clock.install({ time: options.clock });
  if (options.fixedTime !== undefined) await context.clock.setFixedTime(options.fixedTime);

  const page = await context.newPage();
  const errors = [];
  const resourceErrors = [];
  page.on("pageerror", (error) => errors.push(`uncaught: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // Failed HTTP answers are logged by the browser itself, not by page code.
    if (message.text().startsWith("Failed to load resource")) resourceErrors.push(message.text());
    else errors.push(message.text());
  });
  const close = async () => {
    await context.close();
    if (!options.pages) await pages.close();
  };
  try {
    await page.goto(pages.url + (options.path ?? "/"));
  } catch (error) {
    await close();
    throw error;
  }

  return {
    page,
    context,
    host,
    pages,
    errors,
    resourceErrors,
    close,
  };
}

// ---- helpers ------------------------------------------------------------------------------

/** Resolves with the first request in the server's log (now or later) that fits. */
export function waitForRequest(server, predicate, { timeout = 5000 } = {}) {
  const found = server.requests.find((entry) => !entry.preflight && predicate(entry));
  if (found) return Promise.resolve(found);
  return new Promise((resolve, reject) => {
    const listener = (entry) => {
      if (entry.preflight || !predicate(entry)) return;
      clearTimeout(timer);
      server.events.off("request", listener);
      resolve(entry);
    };
    const timer = setTimeout(() => {
      server.events.off("request", listener);
      reject(new Error(`no matching request within ${timeout} ms`));
    }, timeout);
    server.events.on("request", listener);
  });
}

export function readLocalStorage(page) {
  return page.evaluate(() => Object.fromEntries(Object.entries(window.localStorage)));
}

/**
 * Fills the sign-in form and submits it (or presses "注册并登录" with `register`). With
 * `expectSuccess` (default) it waits until the form has gone.
 */
export async function signIn(
  page,
  { server, username, password, displayName, register = false, expectSuccess = true },
) {
  const form = page.locator("#login-form");
  const fields = { server, displayName, username, password };
  for (const [name, value] of Object.entries(fields))
    if (value !== undefined) await form.locator(`[name="${name}"]`).fill(value);
  if (register) await form.locator("#register").click();
  else await form.locator('button[type="submit"]').click();
  if (expectSuccess) await form.waitFor({ state: "detached" });
}

/** Pins the page's Date.now to `time` (timers keep running). */
export function setPageTime(page, time) {
  return page.clock.setFixedTime(time);
}

/** The instant at which the wall clock in `timeZone` shows the given local date and time. */
export function zonedTime(timeZone, year, month, day, hour = 0, minute = 0, second = 0) {
  const wall = Date.UTC(year, month - 1, day, hour, minute, second);
  const format = new Intl.DateTimeFormat("en-US", {
    timeZone,
    hourCycle: "h23",
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  const offsetAt = (instant) => {
    const parts = Object.fromEntries(format.formatToParts(instant).map((p) => [p.type, p.value]));
    const shown = Date.UTC(
      parts.year,
      parts.month - 1,
      parts.day,
      parts.hour,
      parts.minute,
      parts.second,
    );
    return shown - Math.floor(instant / 1000) * 1000;
  };
  let instant = wall - offsetAt(wall);
  instant = wall - offsetAt(instant);
  return instant;
}
