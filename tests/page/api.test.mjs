// The one request function as the server and the user see it: headers and addresses, failed and
// odd answers, the rule that a refused token signs the page out, and a failing first list load.
import assert from "node:assert/strict";
import net from "node:net";
import { describe, test } from "node:test";
import {
  createFakeHost,
  openApp,
  readLocalStorage,
  signIn,
  waitForRequest,
} from "../support/harness.mjs";
import { loadsDone, openSignedIn, pageState, restart } from "../support/page-session.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";
import { until } from "../support/until.mjs";

const SESSION_LOST = "登录已失效，请重新登录";

const { browser, pages, server } = await usePageSuite();

async function closedAddress() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.2", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return `http://127.0.0.2:${port}`;
}

const statusText = (page) => quviraPage(page).statusText();

async function waitForStatus(page, text) {
  await until(async () => (await statusText(page)) === text, { message: `status "${text}"` });
}

describe("requests", () => {
  test("carry the token and a JSON type only where due, to the address without a doubled slash", async () => {
    server.createUser({ username: "ann", password: "secret1" });
    const app = await openApp(browser, { pages });
    try {
      const { page } = app;
      await signIn(page, {
        server: `  ${server.url}/ `,
        username: "ann",
        password: " secret1",
        expectSuccess: false,
      });
      await page.locator("#login-form .status", { hasText: "用户名或密码错误" }).waitFor();
      await signIn(page, { password: "secret1" });
      await page.locator(".shell").waitFor();
      const [refused, login] = server.calls().filter((r) => r.path === "/api/auth/login");
      assert.equal(refused.json.password, " secret1", "the password goes as typed");
      assert.equal(login.url, "/api/auth/login");
      assert.equal(login.headers["content-type"], "application/json");
      assert.equal(login.headers.authorization, undefined);
      assert.equal(login.headers.accept, "*/*", "the page sets no Accept of its own");
      assert.deepEqual(login.json, { username: "ann", password: "secret1", displayName: "" });

      const list = await waitForRequest(server, (r) => r.path === "/api/todos");
      assert.equal(list.url, "/api/todos");
      assert.equal(list.method, "GET");
      assert.match(list.headers.authorization, /^Bearer [\w-]+$/);
      assert.equal(list.headers["content-type"], undefined);
      assert.equal(list.body, "");
      assert.equal((await readLocalStorage(page))["quvira.server"], server.url);

      server.clearRequests();
      await page.reload();
      await page.locator(".shell").waitFor();
      assert.equal(
        (await waitForRequest(server, (r) => r.path === "/api/todos")).url,
        "/api/todos",
      );
    } finally {
      await app.close();
    }
  });

  test("a failed answer fails with the server's error text, else with 请求失败", async () => {
    server.createUser({ username: "ann", password: "secret1" });
    const cases = [
      [{ status: 403, error: "账号已停用" }, "账号已停用"],
      [{ status: 401, error: "用户名或密码错误" }, "用户名或密码错误"],
      [{ status: 400, error: "" }, "请求失败"],
      [{ status: 400 }, "请求失败"],
      [{ status: 500, body: "<html>Internal error</html>" }, "请求失败"],
      [{ status: 502, body: "" }, "请求失败"],
      [{ status: 500, body: "null" }, "请求失败"],
    ];
    const app = await openApp(browser, { pages });
    try {
      const { page, host } = app;
      for (const [fault, message] of cases) {
        const label = JSON.stringify(fault);
        server.fault("POST", "/api/auth/login", { ...fault, times: 1 });
        const before = host.callsOf("store_secret").length;
        await signIn(page, {
          server: server.url,
          username: "ann",
          password: "secret1",
          expectSuccess: false,
        });
        await waitForStatus(page, message);
        assert.equal(await page.locator("#login-form").count(), 1, label);
        // Only the save before the request: a refusal stores no token.
        await until(() => host.callsOf("store_secret").length === before + 2);
        assert.equal(host.callsOf("store_secret").at(-2).args.value, "", label);
        assert.equal((await pageState(page)).token, "", label);
      }

      // A refused connection is told in the user's words, not the platform's.
      await signIn(page, { server: await closedAddress(), expectSuccess: false });
      await waitForStatus(page, "无法连接服务端");
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("a successful answer without a JSON body counts as an empty record", async () => {
    const { token } = server.createUser({ username: "ann", password: "secret1" });
    server.addTodo("ann", { content: "留下的待办" });
    const host = createFakeHost();
    host.secrets.set("token", token);
    const storage = { "quvira.server": server.url, "quvira.user": "ann" };
    const app = await openApp(browser, { pages, host, localStorage: storage });
    try {
      const { page } = app;
      await page.locator(".todo").waitFor();
      for (const body of ["not json", "", { items: [] }, "[1, 2]"]) {
        const label = JSON.stringify(body);
        server.fault("GET", "/api/todos", { status: 200, body, times: 1 });
        const loads = loadsDone(host);
        await restart(app, storage);
        await until(() => loadsDone(host) > loads, { message: `load with ${label}` });
        assert.equal(await page.locator(".list .empty h2").textContent(), "这里还是空的", label);
        assert.equal(await page.locator(".todo").count(), 0, label);
        assert.equal(await page.locator(".list .status").textContent(), "", label);
      }

      // DELETE answered with an empty body still counts as done.
      await restart(app, storage);
      await page.locator(".todo").waitFor();
      server.fault("DELETE", /^\/api\/todos\//, { status: 200, body: "", times: 1 });
      await page.locator("[data-delete]").click();
      await page.locator("#undo").waitFor();
      await waitForStatus(page, "已删除，可撤销");
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

describe("a refused token", () => {
  test("on an auth path leaves the session alone", async () => {
    const app = await openSignedIn(browser, server, { password: "secret1" });
    try {
      const { page, host, token } = app;
      await quviraPage(page).choose("account");
      await page.locator("#old-password").fill("wrong-1");
      await page.locator("#new-password").fill("newpass1");
      const writes = host.callsOf("store_secret").length;
      await page.locator("#save-account").click();
      await waitForStatus(page, "原密码不正确");
      const answer = server.calls().find((r) => r.path === "/api/auth/password");
      assert.equal(answer.headers.authorization, `Bearer ${token}`);
      assert.equal(await page.locator("#save-account").count(), 1, "still in the account view");
      const state = await pageState(page);
      assert.equal(state.token, token);
      assert.equal(host.secrets.get("token"), token);
      // The account save itself stores nothing after a failure.
      assert.equal(host.callsOf("store_secret").length, writes);
    } finally {
      await app.close();
    }
  });

  test("elsewhere signs out, forgets list and undo, deletes the stored token, keeps the view", async () => {
    const { token: apiToken } = server.createUser({ username: "ann", password: "secret1" });
    server.addTodo("ann", { content: "第一件" });
    server.addTodo("ann", { content: "第二件" });
    const app = await openSignedIn(browser, server, {
      token: apiToken,
      secrets: { aiKey: "key-1" },
    });
    try {
      const { page, host } = app;
      await page.locator(".todo").nth(1).waitFor();
      await page.locator(".todo", { hasText: "第一件" }).locator("[data-delete]").click();
      await page.locator("#undo").waitFor();

      server.revokeTokens("ann");
      const writes = host.callsOf("store_secret").length;
      await page.locator(".todo", { hasText: "第二件" }).locator("[data-delete]").click();
      await page.locator("#login-form").waitFor();
      await waitForStatus(page, SESSION_LOST);
      let state = await pageState(page);
      assert.equal(state.token, "");
      assert.deepEqual(state.todos, []);
      assert.equal(state.undo, null);
      await until(() => host.callsOf("store_secret").length === writes + 2);
      assert.equal(host.secrets.has("token"), false);
      assert.equal(host.secrets.get("aiKey"), "key-1");
      assert.equal((await readLocalStorage(page))["quvira.userId"], app.user.id);

      await signIn(page, { password: "secret1" });
      await page.locator(".todo", { hasText: "第二件" }).waitFor();
      assert.equal(await page.locator("#undo").count(), 0);

      // The view that was open comes back after the next sign-in.
      await quviraPage(page).choose("account");
      server.revokeTokens("ann");
      await page.locator("#save-account").click();
      await page.locator("#login-form").waitFor();
      state = await pageState(page);
      assert.equal(state.view, "account");
      await signIn(page, { password: "secret1" });
      await page.locator("#save-account").waitFor();
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("only the first of several refusals saves; requests after it go without a token", async () => {
    const { token } = server.createUser({ username: "ann", password: "secret1" });
    server.addTodo("ann", { content: "甲" });
    server.addTodo("ann", { content: "乙" });
    const app = await openSignedIn(browser, server, { token });
    try {
      const { page, host } = app;
      await page.locator(".todo").nth(1).waitFor();
      server.revokeTokens("ann");
      server.clearRequests();
      const writes = host.callsOf("store_secret").length;
      await page.evaluate(() => {
        const setItem = Storage.prototype.setItem;
        window.storageWrites = [];
        Storage.prototype.setItem = function (name, value) {
          window.storageWrites.push(name);
          return setItem.call(this, name, value);
        };
      });
      // Both changes go out in one task, so both answers arrive while the first is handled.
      await page.evaluate(() => {
        const ids = [...document.querySelectorAll("[data-done]")].map((box) => box.dataset.done);
        for (const id of ids) document.querySelector(`[data-done="${CSS.escape(id)}"]`).click();
      });
      await page.locator("#login-form").waitFor();
      // Each change reloads the list once its refusal has been handled.
      await until(() => server.calls().filter((r) => r.method === "GET").length === 2, {
        message: "the two reloads after the refused changes",
      });
      await page.locator("#login-form .status", { hasText: "登录" }).waitFor();
      const patches = server.calls().filter((r) => r.method === "PATCH");
      assert.equal(patches.length, 2);
      for (const patch of patches) assert.equal(patch.headers.authorization, `Bearer ${token}`);
      for (const get of server.calls().filter((r) => r.method === "GET"))
        assert.equal(get.headers.authorization, undefined, "no token after the refusal");
      const saved = await page.evaluate(() => window.storageWrites);
      assert.equal(saved.filter((name) => name === "quvira.userId").length, 1, "saved once");
      await until(() => host.callsOf("store_secret").length === writes + 2);
      assert.deepEqual(
        host
          .callsOf("store_secret")
          .slice(writes)
          .map((c) => c.args.name),
        ["token", "aiKey"],
      );
      assert.equal(host.secrets.has("token"), false);
    } finally {
      await app.close();
    }
  });
});

describe("a failing first list load", () => {
  test("signs out in memory on a 登录 message, for good on a 401, and otherwise stays", async () => {
    const { token } = server.createUser({ username: "ann", password: "secret1" });
    server.addTodo("ann", { content: "看不到的待办" });
    const cases = [
      { fault: { status: 500, error: "请先登录再查看" }, form: true, kept: true },
      { fault: { status: 503, error: "服务器维护中" }, form: false, kept: true },
      {
        fault: { status: 500, body: "<html>busy</html>" },
        message: "请求失败",
        form: false,
        kept: true,
      },
      { fault: { status: 401, error: SESSION_LOST }, form: true, kept: false },
    ];
    const host = createFakeHost();
    const storage = { "quvira.server": server.url, "quvira.user": "ann" };
    const app = await openApp(browser, { pages, host });
    try {
      const { page } = app;
      for (const c of cases) {
        const label = JSON.stringify(c.fault);
        const message = c.message ?? c.fault.error;
        host.secrets.set("token", token);
        host.calls.length = 0;
        server.fault("GET", "/api/todos", { ...c.fault, times: 1 });
        await restart(app, storage);
        await waitForStatus(page, message);
        assert.equal(await page.locator("#login-form").count(), c.form ? 1 : 0, label);
        if (!c.form) {
          // Not an empty list: the list area says the load failed, and the counts are unknown.
          assert.equal(
            await page.locator(".list .empty h2").textContent(),
            "待办列表没能加载",
            label,
          );
          assert.equal(await page.locator("#retry-load").count(), 1, label);
          assert.deepEqual(await page.locator(".nav em").allTextContents(), Array(5).fill("–"));
          assert.equal(await page.locator(".list .status").textContent(), message, label);
        }
        assert.equal((await pageState(page)).token, c.form ? "" : token, label);
        await until(
          () =>
            host.callsOf("store_secret").length === (c.kept ? 0 : 2) &&
            host.calls.every((call) => call.settled),
        );
        assert.equal(host.secrets.get("token"), c.kept ? token : undefined, label);
        assert.deepEqual(
          host.callsOf("store_secret").map((call) => call.args.name),
          c.kept ? [] : ["token", "aiKey"],
          label,
        );
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

describe("time limits", () => {
  // The page clock is paused once the request is out; it moves only when the test runs it on.
  async function openPaused(todos = []) {
    const { token } = server.createUser({ username: "ann", password: "secret1" });
    for (const todo of todos) server.addTodo("ann", todo);
    const app = await openSignedIn(browser, server, { pages, token, clock: Date.now() });
    await app.page.locator(".shell").waitFor();
    await app.page.clock.pauseAt(await app.page.evaluate(() => Date.now() + 1000));
    return app;
  }

  async function busy(page) {
    return (await pageState(page)).busy;
  }

  test("a request that never answers, or stalls in its body, fails with 请求超时 after 30 s", async () => {
    const cases = [
      {
        name: "a hung deletion",
        fault: ["DELETE", /^\/api\/todos\//, { hang: true }],
        start: (page) => page.locator("[data-delete]").click(),
        holdsBusy: true,
      },
      {
        name: "a hung save of the review form",
        fault: ["POST", "/api/todos", { hang: true }],
        start: async (page) => {
          await quviraPage(page).choose("new");
          await page.locator('[data-field="content"]').fill("新的一件");
          await page.locator("#save-parsed").click();
        },
        holdsBusy: true,
      },
      {
        name: "a list load whose body stalls",
        fault: ["GET", "/api/todos", { stallBodyMs: 600_000 }],
        start: (page) => page.keyboard.press("F5"),
        holdsBusy: false,
      },
    ];
    for (const { name, fault, start, holdsBusy } of cases) {
      server.reset();
      const app = await openPaused([{ content: "旧事" }]);
      try {
        const { page } = app;
        const [method, path, rule] = fault;
        server.fault(method, path, { ...rule, times: 1 });
        await start(page);
        await waitForRequest(server, (r) => r.method === method && Boolean(r.fault), {
          timeout: 10000,
        });
        await page.clock.runFor(29_999);
        assert.notEqual(await statusText(page), "请求超时", `${name}: not before 30 s`);
        assert.equal(await busy(page), holdsBusy, name);
        await page.clock.runFor(1);
        await waitForStatus(page, "请求超时");
        assert.equal(await busy(page), false, `${name}: the busy flag is released`);

        // What the busy flag held back works again.
        await page.clock.resume();
        if (await page.locator("#back").count()) await page.locator("#back").click();
        await page.locator("#capture-text").fill("后来的一句");
        await page.locator("#capture-text").press("Enter");
        await page.locator(".todo h3", { hasText: "后来的一句" }).waitFor();
        assert.deepEqual(app.errors, [], name);
      } finally {
        await app.close();
      }
    }
  });

  test("an ingest waits 60 s and 30 s more per image before it gives up", async () => {
    const png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const cases = [
      ["a sentence", 60_000, (page) => page.locator("#capture-text").press("Enter")],
      ["two images", 120_000, (page) => dropImages(page, [png, png])],
    ];
    for (const [name, limit, send] of cases) {
      server.reset();
      const app = await openPaused();
      try {
        const { page } = app;
        server.fault("POST", "/api/ingest", { hang: true, times: 1 });
        await page.locator("#capture-text").fill("明天交房租");
        await send(page);
        await waitForRequest(server, (r) => r.path === "/api/ingest", { timeout: 10000 });
        await page.clock.runFor(limit - 1);
        assert.equal(await busy(page), true, `${name}: still waiting at ${limit - 1} ms`);
        await page.clock.runFor(1);
        await waitForStatus(page, "请求超时");
        assert.equal(await busy(page), false, name);
      } finally {
        await app.close();
      }
    }
  });
});

function dropImages(page, images) {
  return page.evaluate((list) => {
    const data = new DataTransfer();
    for (const base64 of list) {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      data.items.add(new File([bytes], "photo.png", { type: "image/png" }));
    }
    document
      .querySelector(".main")
      .dispatchEvent(
        new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }),
      );
  }, images);
}
