// Self-checks of the browser harness, against a small fixture page and the page the build made.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  builtPageDir,
  launchChromium,
  openApp,
  readLocalStorage,
  servePages,
  setPageTime,
  signIn,
  waitForRequest,
  zonedTime,
} from "../support/harness.mjs";
import { startTodoServer } from "../support/todo-server.mjs";

const FIXTURE = fileURLToPath(new URL("./fixtures/harness-page/", import.meta.url));

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

describe("page server", () => {
  let pages;
  before(async () => {
    pages = await servePages({ ui: FIXTURE, settings: { GITHUB_API: "http://127.0.0.2:1234" } });
  });
  after(() => pages.close());

  test("serves the generated folder, with its policy header on HTML only", async () => {
    const generated = (name) => readFileSync(join(pages.dir, name), "utf8");
    const policy = generated("content-security-policy").trim();
    const cases = [
      ["/", "text/html", generated("index.html")],
      ["/index.html", "text/html", generated("index.html")],
      ["/styles.css?v=3", "text/css", generated("styles.css")],
      ["/app.js?v=3", "text/javascript", generated("app.js")],
    ];
    for (const [path, type, text] of cases) {
      const response = await fetch(pages.url + path);
      assert.equal(response.status, 200, path);
      assert.equal(response.headers.get("content-type"), type, path);
      assert.equal(await response.text(), text, path);
      const header = response.headers.get("content-security-policy");
      assert.equal(header, type === "text/html" ? policy : null, path);
    }
    assert.equal((await fetch(pages.url + "/secret.txt")).status, 404);

    // The header lets in exactly the app.js that is served, with its setting applied.
    const appJs = generated("app.js");
    const hash = createHash("sha256").update(appJs).digest("base64");
    assert.ok(policy.includes(`script-src 'self' 'sha256-${hash}'`), policy);
    assert.match(appJs, /^const GITHUB_API = "http:\/\/127\.0\.0\.2:1234";$/m);
    assert.equal(pages.policy, policy);
  });

  test("a setting the generator refuses fails with the generator's message", async () => {
    await assert.rejects(
      servePages({ ui: FIXTURE, settings: { PUBLIC_IP: "203.0.113.9" } }),
      /no line `const PUBLIC_IP/,
    );
  });
});

describe("fixture page in Chromium", () => {
  let pages;
  before(async () => {
    pages = await servePages({
      ui: FIXTURE,
      settings: { GITHUB_API: "http://127.0.0.2:1234", PUBLIC_SERVER: "https://todo.test:40400" },
    });
  });
  after(() => pages.close());

  test("runs the module script with its settings, blocks inline script, collects errors", async () => {
    const app = await openApp(browser, { pages });
    try {
      const { page } = app;
      const settings = JSON.parse(await page.locator("#app").getAttribute("data-settings"));
      assert.deepEqual(settings, {
        GITHUB_API: "http://127.0.0.2:1234",
        PUBLIC_SERVER: "https://todo.test:40400",
      });
      assert.equal(await page.evaluate(() => window.inlineRan), undefined);
      assert.equal(app.errors.length, 1);
      assert.match(app.errors[0], /Content Security Policy/);
      assert.deepEqual(page.viewportSize(), { width: 1120, height: 760 });

      await page.evaluate(() => setTimeout(() => Promise.reject(new Error("boom"))));
      await page.evaluate(() => setTimeout(() => undefined.x));
      await page.waitForTimeout(50);
      assert.equal(app.errors.length, 3);
      assert.match(app.errors[2], /^uncaught: .*undefined/);
    } finally {
      await app.close();
    }
  });

  test("the fake host answers like the real one and keeps its state across reloads", async () => {
    const app = await openApp(browser, { pages });
    try {
      const { page, host } = app;
      const invoke = (name, args) =>
        page.evaluate(
          ([n, a]) =>
            window.quviraHost.invoke(n, a).then(
              (value) => ({ value }),
              (error) => ({ error: String(error?.message ?? error) }),
            ),
          [name, args],
        );
      host.clipboard = "剪贴板 text\n";
      const steps = [
        ["load_secret", { name: "token" }, { value: "" }],
        ["store_secret", { name: "token", value: "令牌-1" }, { value: null }],
        ["load_secret", { name: "token" }, { value: "令牌-1" }],
        ["store_secret", { name: "aiKey", value: "" }, { value: null }],
        ["read_clipboard", {}, { value: "剪贴板 text\n" }],
        ["load_secret", {}, { error: "missing argument: name" }],
        ["store_secret", { name: "token" }, { error: "missing argument: value" }],
        ["open_file", { path: "/etc/passwd" }, { error: "unknown command: open_file" }],
      ];
      for (const [name, args, expected] of steps)
        assert.deepEqual(await invoke(name, args), expected, `${name} ${JSON.stringify(args)}`);
      assert.deepEqual([...host.secrets], [["token", "令牌-1"]]);
      assert.deepEqual(
        host.calls.map((call) => call.name),
        steps.map(([name]) => name),
      );

      host.reject("store_secret", "钥匙串不可用");
      assert.deepEqual(await invoke("store_secret", { name: "token", value: "" }), {
        error: "钥匙串不可用",
      });
      host.unreject("store_secret");
      assert.equal(host.secrets.get("token"), "令牌-1");

      await page.reload();
      assert.deepEqual(await invoke("load_secret", { name: "token" }), { value: "令牌-1" });
      await invoke("store_secret", { name: "token", value: "" });
      assert.equal(host.secrets.has("token"), false);
    } finally {
      await app.close();
    }
  });

  test("a per-call delay lets calls settle out of order, and the log shows it", async () => {
    const app = await openApp(browser, { pages });
    try {
      const { page, host } = app;
      host.delay("store_secret", (args) => (args.value === "first" ? 300 : 0));
      await page.evaluate(() =>
        Promise.all([
          window.quviraHost.invoke("store_secret", { name: "token", value: "first" }),
          window.quviraHost.invoke("store_secret", { name: "token", value: "second" }),
        ]),
      );
      const [first, second] = host.callsOf("store_secret");
      assert.ok(second.started < first.settled, "issued while the first was pending");
      assert.ok(second.settled < first.settled);
      assert.equal(host.secrets.get("token"), "first", "the slow write lands last");
    } finally {
      await app.close();
    }
  });

  test("preset page storage is there before the page runs and is not re-applied on reload", async () => {
    const app = await openApp(browser, {
      pages,
      withHost: false,
      localStorage: { "quvira.server": "http://127.0.0.2:9", "quvira.user": "ann" },
    });
    try {
      const { page } = app;
      assert.equal(await page.evaluate(() => typeof window.quviraHost), "undefined");
      assert.deepEqual(await readLocalStorage(page), {
        "quvira.server": "http://127.0.0.2:9",
        "quvira.user": "ann",
      });
      await page.evaluate(() => localStorage.setItem("quvira.user", "bob"));
      await page.reload();
      assert.equal((await readLocalStorage(page))["quvira.user"], "bob");
    } finally {
      await app.close();
    }
  });

  test("the clock and the time zone are the test's", async () => {
    const cases = [
      ["Asia/Shanghai", [2025, 12, 31, 23, 59, 30]],
      ["America/New_York", [2026, 3, 8, 3, 30, 0]],
      ["America/New_York", [2026, 11, 1, 12, 0, 0]],
    ];
    for (const [timezoneId, wall] of cases) {
      const time = zonedTime(timezoneId, ...wall);
      const app = await openApp(browser, { pages, timezoneId, fixedTime: time });
      try {
        const seen = await app.page.evaluate(() => {
          const now = new Date();
          return [
            now.getFullYear(),
            now.getMonth() + 1,
            now.getDate(),
            now.getHours(),
            now.getMinutes(),
            now.getSeconds(),
          ];
        });
        assert.deepEqual(seen, wall, timezoneId);
        await setPageTime(app.page, time + 30_000);
        assert.equal(await app.page.evaluate(() => Date.now()), time + 30_000);
      } finally {
        await app.close();
      }
    }

    const start = Date.UTC(2024, 1, 29, 4);
    const app = await openApp(browser, { pages, clock: start });
    try {
      const now = await app.page.evaluate(() => Date.now());
      assert.ok(now >= start && now < start + 10_000, `clock at ${now}`);
    } finally {
      await app.close();
    }
  });

  test("signs in through the form against the to-do server, with CORS in a real browser", async () => {
    const server = await startTodoServer();
    const app = await openApp(browser, { pages });
    try {
      const { token } = server.createUser({ username: "ann", password: "secret1" });
      server.addTodo("ann", { content: "<b>不是标记</b>" });
      await signIn(app.page, {
        server: server.url,
        username: "ann",
        password: "secret1",
      });
      await app.page.locator("#todos li").waitFor();
      assert.equal(await app.page.locator("#todos li").textContent(), "<b>不是标记</b>");

      const list = await waitForRequest(
        server,
        (r) => r.method === "GET" && r.path === "/api/todos",
      );
      assert.match(list.headers.authorization, /^Bearer .+/);
      assert.notEqual(list.headers.authorization, `Bearer ${token}`, "a fresh token per login");
      assert.equal(list.headers.origin, pages.url);
      assert.ok(server.requests.some((r) => r.preflight && r.path === "/api/todos"));
      assert.equal(app.host.secrets.get("token"), list.headers.authorization.slice(7));

      const pending = waitForRequest(server, (r) => r.path === "/api/health", { timeout: 3000 });
      await app.page.evaluate((url) => fetch(url + "/api/health"), server.url);
      assert.equal((await pending).method, "GET");
      server.fault("GET", "/api/health", { cors: false, times: 1 });
      const refused = await app.page.evaluate(
        (url) =>
          fetch(url + "/api/health").then(
            (r) => r.status,
            (error) => error.name,
          ),
        server.url,
      );
      assert.equal(refused, "TypeError", "the browser refuses an answer without CORS headers");
      await assert.rejects(
        waitForRequest(server, (r) => r.path === "/never", { timeout: 100 }),
        /no matching request/,
      );
    } finally {
      await app.close();
      await server.close();
    }
  });

  test("a refused sign-in stays on the form with the server's message", async () => {
    const server = await startTodoServer();
    const app = await openApp(browser, { pages });
    try {
      server.createUser({ username: "ann", password: "secret1" });
      await signIn(app.page, {
        server: server.url,
        username: "ann",
        password: "wrong-1",
        expectSuccess: false,
      });
      await app.page.locator(".status", { hasText: "用户名或密码错误" }).waitFor();
      assert.equal(app.host.secrets.size, 0);
    } finally {
      await app.close();
      await server.close();
    }
  });
});

describe("real page files", () => {
  test("index.html loads app.js under the content policy without script errors", async () => {
    const pages = await servePages();
    const app = await openApp(browser, { pages });
    try {
      assert.equal(pages.dir, builtPageDir());
      await app.page.waitForFunction(() => document.getElementById("app").childNodes.length > 0);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await pages.close();
    }
  });

  test("a test's setting changes only its own line of the built page", async () => {
    const pages = await servePages({ settings: { GITHUB_API: "http://127.0.0.2:1234" } });
    try {
      const built = readFileSync(join(builtPageDir(), "app.js"), "utf8").split("\n");
      const served = pages.appJs.split("\n");
      const changed = served.flatMap((line, i) => (line === built[i] ? [] : [line]));
      assert.equal(served.length, built.length);
      assert.deepEqual(changed, ['const GITHUB_API = "http://127.0.0.2:1234";']);
    } finally {
      await pages.close();
    }
  });
});
