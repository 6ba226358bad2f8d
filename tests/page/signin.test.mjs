// Sign-in, registration and sign-out through the form and the more-menu, and the rule that a
// change of account drops the other account's list.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  createFakeHost,
  openApp,
  readLocalStorage,
  signIn,
  waitForRequest,
} from "../support/harness.mjs";
import { openSignedIn, pageState, restart } from "../support/page-session.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";
import { until } from "../support/until.mjs";

const { browser, pages, server } = await usePageSuite({
  settings: { PUBLIC_SERVER: "https://todo.public.example:40400" },
});

const formValues = (page) =>
  page
    .locator("#login-form input")
    .evaluateAll((inputs) => inputs.map((input) => [input.name, input.type, input.value]));

async function signOut(page) {
  await quviraPage(page).choose("logout");
  await page.locator("#login-form").waitFor();
}

describe("sign-in form", () => {
  test("registers with trimmed names and the password as typed, then signs in with Enter", async () => {
    const app = await openApp(browser, { pages });
    try {
      const { page } = app;
      assert.deepEqual(await formValues(page), [
        ["server", "text", "https://todo.public.example:40400"],
        ["displayName", "text", ""],
        ["username", "text", ""],
        ["password", "password", ""],
      ]);
      assert.deepEqual(
        await page
          .locator("#login-form button")
          .evaluateAll((buttons) => buttons.map((b) => [b.type, b.id, b.textContent])),
        [
          ["submit", "", "登录"],
          ["button", "register", "注册并登录"],
        ],
      );

      await signIn(page, {
        server: `  ${server.url}  `,
        displayName: "  新人 ",
        username: " newbie ",
        password: " pass word ",
        register: true,
      });
      const register = await waitForRequest(server, (r) => r.path === "/api/auth/register");
      assert.deepEqual(register.json, {
        username: "newbie",
        password: " pass word ",
        displayName: "新人",
      });
      await page.locator(".list .status", { hasText: "正在注册…" }).waitFor();
      assert.equal(await page.locator(".side p.quiet").textContent(), "新人 · 未完成 0");
      const storage = await readLocalStorage(page);
      assert.equal(storage["quvira.server"], server.url);
      assert.equal(storage["quvira.user"], "newbie");
      assert.equal(storage["quvira.display"], "新人");
      assert.equal(storage["quvira.userId"], server.userOf("newbie").id);

      // Enter in the password field signs in; it never registers.
      await signOut(page);
      server.clearRequests();
      await page.locator('[name="password"]').fill(" pass word ");
      await page.locator('[name="password"]').press("Enter");
      await page.locator(".shell").waitFor();
      const calls = server.calls().map((r) => `${r.method} ${r.path}`);
      assert.deepEqual(calls.slice(0, 2), ["POST /api/auth/login", "GET /api/todos"]);
      assert.deepEqual(server.calls()[0].json, {
        username: "newbie",
        password: " pass word ",
        displayName: "新人",
      });
      await page.locator(".list .status", { hasText: "正在登录…" }).waitFor();

      // Registration with no display name sends it empty.
      await signOut(page);
      await signIn(page, {
        displayName: "",
        username: "other",
        password: "secret1",
        register: true,
      });
      const second = await waitForRequest(
        server,
        (r) => r.path === "/api/auth/register" && r.json.username === "other",
      );
      assert.equal(second.json.displayName, "");
      assert.equal(await page.locator(".side p.quiet").textContent(), "other · 未完成 0");
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("a refused sign-in keeps the trimmed fields, empties the password and shows the message", async () => {
    server.createUser({ username: "ann", password: "secret1" });
    const app = await openApp(browser, { pages });
    try {
      const { page } = app;
      await signIn(page, {
        server: ` ${server.url}/ `,
        displayName: " 安 ",
        username: " ann ",
        password: "wrong-1",
        expectSuccess: false,
      });
      await page.locator("#login-form .status", { hasText: "用户名或密码错误" }).waitFor();
      assert.deepEqual(await formValues(page), [
        ["server", "text", `${server.url}/`],
        ["displayName", "text", "安"],
        ["username", "text", "ann"],
        ["password", "password", ""],
      ]);
      // Saved before the request, whatever its outcome.
      const storage = await readLocalStorage(page);
      assert.equal(storage["quvira.server"], server.url);
      assert.equal(storage["quvira.user"], "ann");
      assert.equal(storage["quvira.display"], "安");
    } finally {
      await app.close();
    }
  });
});

describe("a sign-in that cannot succeed", () => {
  test("an address that is not an absolute http(s) URL is refused at once and nothing is sent", async () => {
    server.createUser({ username: "ann", password: "secret1" });
    const host = server.url.slice("http://".length);
    const app = await openApp(browser, { pages });
    try {
      const { page } = app;
      for (const address of ["", "   ", host, `ftp://${host}`, "/api", "http://"]) {
        const label = JSON.stringify(address);
        await signIn(page, {
          server: address,
          username: "ann",
          password: "secret1",
          expectSuccess: false,
        });
        await page
          .locator("#login-form .status", { hasText: "服务地址要以 http:// 或 https:// 开头" })
          .waitFor();
        assert.equal(await page.locator("#login-form").count(), 1, label);
        assert.equal((await pageState(page)).token, "", label);
        await page.locator("#login-form .status").evaluate((p) => (p.textContent = ""));
      }
      assert.deepEqual(server.calls(), [], "no request left the page");
      assert.deepEqual(app.host.callsOf("store_secret"), [], "and nothing was saved");

      // A proper address then signs in.
      await signIn(page, { server: server.url, username: "ann", password: "secret1" });
      await page.locator(".shell").waitFor();
    } finally {
      await app.close();
    }
  });

  test("a 2xx answer without a token is a failure, never a half sign-in", async () => {
    server.createUser({ username: "ann", password: "secret1" });
    const app = await openApp(browser, { pages });
    try {
      const { page, host } = app;
      const bodies = [
        { user: { id: "u1", username: "ann", displayName: "" } },
        { token: "", user: { id: "u1", username: "ann" } },
        { token: 42, user: { id: "u1", username: "ann" } },
        "<!doctype html><title>Quvira</title>",
      ];
      for (const body of bodies) {
        const label = JSON.stringify(body);
        server.fault("POST", "/api/auth/login", { status: 200, body, times: 1 });
        await signIn(page, {
          server: server.url,
          username: "ann",
          password: "secret1",
          expectSuccess: false,
        });
        await page.locator("#login-form .status", { hasText: "服务端没有给出登录凭据" }).waitFor();
        const state = await pageState(page);
        assert.equal(state.token, "", label);
        assert.equal(state.userId, "", label);
        assert.equal(host.secrets.has("token"), false, label);
        assert.equal(
          server.calls().filter((r) => r.path === "/api/todos").length,
          0,
          `${label}: no list load`,
        );
        await page.locator("#login-form .status").evaluate((p) => (p.textContent = ""));
      }
    } finally {
      await app.close();
    }
  });
});

describe("sign-out", () => {
  test("forgets token, model key and account id, keeps the rest, and sends nothing", async () => {
    const { token } = server.createUser({
      username: "ann",
      password: "secret1",
      displayName: "安",
      ai: { apiKey: "key-1", model: "m-1", baseUrl: "https://llm.test/v1" },
    });
    server.addTodo("ann", { content: "第一件" });
    server.addTodo("ann", { content: "第二件", necessity: "must" });
    const app = await openSignedIn(browser, server, {
      token,
      pages,
      secrets: { aiKey: "key-1" },
      localStorage: { "quvira.aiUrl": "https://llm.test/v1", "quvira.aiModel": "m-1" },
    });
    try {
      const { page, host } = app;
      await page.locator(".todo").nth(1).waitFor();
      await page.locator(".todo", { hasText: "第一件" }).locator("[data-delete]").click();
      await page.locator("#undo").waitFor();
      await page.locator('[data-filter="must"]').click();
      await page.locator("#search").fill("第二");
      const before = await readLocalStorage(page);

      server.clearRequests();
      await quviraPage(page).choose("account");
      await signOut(page);
      assert.deepEqual(await formValues(page), [
        ["server", "text", server.url],
        ["displayName", "text", "安"],
        ["username", "text", "ann"],
        ["password", "password", ""],
      ]);
      await until(() => !host.secrets.has("token") && !host.secrets.has("aiKey"), {
        message: "both secrets deleted",
      });
      const storage = await readLocalStorage(page);
      assert.deepEqual(storage, { ...before, "quvira.userId": "" });
      assert.deepEqual(server.calls(), []);
      const state = await pageState(page);
      assert.deepEqual(
        [state.token, state.userId, state.todos, state.undo, state.view],
        ["", "", [], null, "list"],
      );

      // Filter and search carry over; the undo record and the account view do not.
      await signIn(page, { password: "secret1" });
      await page.locator(".todo", { hasText: "第二件" }).waitFor();
      assert.equal(await page.locator("h1").textContent(), "必须");
      assert.equal(await page.locator("#search").inputValue(), "第二");
      assert.equal(await page.locator("#undo").count(), 0);

      await signOut(page);
      await page.reload();
      await page.locator("#login-form").waitFor();
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

describe("change of account", () => {
  // The other account's list arrives late: a list load held back until the session has ended.
  async function leftoverList(app, annToken) {
    const { page, context, host } = app;
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await context.route(`${server.url}/api/todos`, async (route) => {
      if (route.request().method() === "GET") await held;
      await route.continue();
    });
    host.secrets.set("token", annToken);
    await restart(app, {
      "quvira.server": server.url,
      "quvira.user": "ann",
      "quvira.userId": server.userOf("ann").id,
    });
    await page.locator(".shell").waitFor();
    server.fault("POST", "/api/ingest", { status: 401, error: "登录已失效，请重新登录", times: 1 });
    await page.locator("#capture-text").fill("随手记一句");
    await page.locator("#capture-text").press("Enter");
    await page.locator("#login-form").waitFor();
    release();
    await until(async () => (await pageState(page)).todos.length === 1, {
      message: "the late list load",
    });
    await context.unroute(`${server.url}/api/todos`);
  }

  test("signing in as another account drops the list left from the last one", async () => {
    const cases = [
      { username: "bob", shown: [] },
      { username: "ann", shown: ["ann 的待办"] },
    ];
    for (const c of cases) {
      server.reset();
      const ann = server.createUser({ username: "ann", password: "secret1" });
      server.createUser({ username: "bob", password: "secret1" });
      server.addTodo("ann", { content: "ann 的待办" });
      const app = await openApp(browser, { pages, host: createFakeHost() });
      try {
        const { page } = app;
        await leftoverList(app, ann.token);
        server.fault("GET", "/api/todos", { status: 500, error: "服务器忙", times: 1 });
        await signIn(page, { username: c.username, password: "secret1" });
        await page.locator(".list .status", { hasText: "服务器忙" }).waitFor();
        assert.deepEqual(await page.locator(".todo h3").allTextContents(), c.shown, c.username);
        assert.deepEqual(app.errors, []);
      } finally {
        await app.close();
      }
    }
  });
});
