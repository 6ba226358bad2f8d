// Runs the page the build makes in a real browser for page tests: a static server for the
// generated page folder with its content policy, a fake host bridge whose state lives on the
// Node side, a controllable clock and small helpers.
//
// Engines: Chromium (Debian's /usr/bin/chromium through playwright-core) for now. A WebKit
// runner built on the host's `quvira-webkit-run` tool belongs next to `launchChromium`; it
// must give `openApp` a browser with the same newContext/exposeBinding/addInitScript surface
// or get its own `openApp` that keeps the fake host and page server below.

import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { quviraPage } from "./quvira-page.mjs";

export const ROOT = fileURLToPath(new URL("../../", import.meta.url));
export const UI_DIR = path.join(ROOT, "ui/");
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

// The build whose page the tests serve: $QUVIRA_BUILD_DIR, else build/ in the repository.
export function buildDir() {
  return path.resolve(ROOT, process.env.QUVIRA_BUILD_DIR || "build");
}

/** The page exactly as the build compiles it in: <build>/generated/page/. */
export function builtPageDir(build = buildDir()) {
  const dir = path.join(build, "generated", "page");
  if (!existsSync(path.join(dir, "content-security-policy")))
    throw new Error(
      `${dir} is missing: build first (cmake --build ${build}) or set QUVIRA_BUILD_DIR to a build folder`,
    );
  return dir;
}

function readSettingsFile(file) {
  const settings = {};
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const eq = line.indexOf("=");
    if (eq > 0) settings[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return settings;
}

/**
 * Runs the build's page generator on `ui` into a fresh folder and returns that folder. For the
 * real ui/ the build's own settings apply, with `settings` changing some of them; another page
 * folder gets `settings` alone. `remove()` deletes the folder.
 */
export function generatePage({ ui = UI_DIR, settings = {}, build = buildDir() } = {}) {
  const generator = path.join(build, "tools", "quvira-page-table");
  if (!existsSync(generator))
    throw new Error(
      `${generator} is missing: build first (cmake --build ${build}) or set QUVIRA_BUILD_DIR`,
    );
  const realPage = path.resolve(ui) === path.resolve(UI_DIR);
  const chosen = {
    ...(realPage ? readSettingsFile(path.join(build, "generated", "build_settings.txt")) : {}),
    ...settings,
  };
  const scratch = mkdtempSync(path.join(tmpdir(), "quvira-page-"));
  const remove = () => rmSync(scratch, { recursive: true, force: true });
  const settingsFile = path.join(scratch, "settings.txt");
  writeFileSync(
    settingsFile,
    Object.entries(chosen)
      .map(([name, value]) => `${name}=${value}\n`)
      .join(""),
  );
  const dir = path.join(scratch, "page");
  const run = spawnSync(
    generator,
    [
      "--ui",
      ui,
      "--out",
      path.join(scratch, "page_table.cpp"),
      "--symbol",
      "test_page_table",
    ].concat(["--settings", settingsFile, "--page-dir", dir]),
    { encoding: "utf8" },
  );
  if (run.status !== 0) {
    remove();
    throw new Error(run.stderr.trim() || `quvira-page-table failed (${run.status})`);
  }
  return { dir, remove };
}

const PAGE_TYPES = {
  "/index.html": "text/html",
  "/app.js": "text/javascript",
  "/styles.css": "text/css",
};

/**
 * Serves a page folder written by the generator on 127.0.0.2: its three files, and index.html
 * with the folder's `content-security-policy` header. The page asks only for these names; the
 * host's fuller path resolution is checked by its own unit tests.
 */
export async function servePageDir(dir) {
  const files = {};
  for (const key of Object.keys(PAGE_TYPES)) files[key] = readFileSync(path.join(dir, key));
  const policy = readFileSync(path.join(dir, "content-security-policy"), "utf8").trim();
  const server = http.createServer((req, res) => {
    let { pathname } = new URL(req.url, "http://page");
    if (pathname === "/") pathname = "/index.html";
    const type = PAGE_TYPES[pathname];
    if (!type) return res.writeHead(404).end();
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (type === "text/html") headers["content-security-policy"] = policy;
    res.writeHead(200, headers).end(req.method === "HEAD" ? undefined : files[pathname]);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.2", resolve));
  return {
    url: `http://127.0.0.2:${server.address().port}`,
    dir,
    policy,
    appJs: files["/app.js"].toString("utf8"),
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/**
 * Serves the page the build made; with `settings` (or another `ui` folder) the build's
 * generator first writes that page into a scratch folder, removed again by `close()`.
 */
export async function servePages({ settings = {}, ui } = {}) {
  if (!ui && !Object.keys(settings).length) return servePageDir(builtPageDir());
  const generated = generatePage({ ui, settings });
  try {
    const pages = await servePageDir(generated.dir);
    const close = pages.close;
    pages.close = async () => {
      await close();
      generated.remove();
    };
    return pages;
  } catch (error) {
    generated.remove();
    throw error;
  }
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
  const form = quviraPage(page).loginForm;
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
