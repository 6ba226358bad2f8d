// The page's signed-in scenarios in Chromium against the real server: register and sign in
// through the form, the list, tick, delete and undo, edit, account save and password change.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchChromium, openApp, servePages, signIn } from "../support/harness.mjs";
import { quviraPage } from "../support/quvira-page.mjs";
import { startServerProcess } from "../support/server-process.mjs";
import { until } from "../support/until.mjs";
import { call, listTodos, login, uniqueName } from "./lib/client.mjs";
import { TARGET, systemOnly } from "./lib/target.mjs";

const only = TARGET === "sqlite" ? systemOnly() : { skip: "runs once, on SQLite" };
let pages;
let server;
let browser;
const apps = [];

before(async () => {
  if (only.skip) return;
  pages = await servePages();
  server = await startServerProcess({ args: ["--allow-origin", pages.url] });
  browser = await launchChromium();
});
after(async () => {
  for (const app of apps) await app.close();
  await browser?.close();
  await server?.cleanup();
  await pages?.close();
});

async function open() {
  const app = await openApp(browser, { pages, localStorage: { "quvira.server": server.url } });
  apps.push(app);
  return app;
}

const card = (page, id) => page.locator(`article.todo[data-open="${id}"]`);
const waitFor = (check, message) => until(check, { timeout: 20000, interval: 100, message });

describe("the page against quvira-server", only, () => {
  test("register, sign in, list, tick, delete and undo, edit, account save, password change", async () => {
    const username = uniqueName("页");
    const password = "first-pw";
    const first = await open();
    await signIn(first.page, {
      server: server.url,
      username,
      password,
      displayName: "页面",
      register: true,
    });
    const registered = first.host.secrets.get("token");
    assert.ok(registered, "the token is kept in the secret store");
    assert.equal((await login(server.url, username, password)).status, 200, "account exists");

    // A second window signs in with the same account.
    const app = await open();
    const { page, host } = app;
    await signIn(page, { server: server.url, username, password });
    const token = host.secrets.get("token");
    assert.ok(token && token !== registered, "a token of its own");

    for (const content of ["交报告", "买牛奶", "打电话"])
      await call(server.url, "POST", "/api/todos", { token, body: { content } });
    await page.reload();
    const todos = await listTodos(server.url, token);
    const idOf = (content) => todos.find((todo) => todo.content === content).id;
    for (const todo of todos) await card(page, todo.id).waitFor();
    assert.equal(await page.locator("article.todo").count(), 3, "the list shows the to-dos");

    await card(page, idOf("交报告")).locator("[data-done]").click();
    await waitFor(async () => {
      const stored = (await listTodos(server.url, token)).find((t) => t.id === idOf("交报告"));
      return typeof stored.completedAt === "number" && stored.completedAt > 0;
    }, "the tick stored");

    await card(page, idOf("买牛奶")).locator("[data-delete]").click();
    await waitFor(
      async () => !(await listTodos(server.url, token)).some((t) => t.content === "买牛奶"),
      "the delete stored",
    );
    await page.locator("#undo").click();
    await waitFor(
      async () => (await listTodos(server.url, token)).some((t) => t.content === "买牛奶"),
      "the undo stored",
    );
    const back = (await listTodos(server.url, token)).find((t) => t.content === "买牛奶");
    await card(page, back.id).waitFor();

    const phone = idOf("打电话");
    await card(page, phone).click();
    await page.locator(`[data-edit="${phone}"]`).click();
    await page.locator('[data-field="content"]').fill("给妈妈打电话");
    await page.locator('[data-field="location"]').fill("家里");
    await page.locator("#save-parsed").click();
    await waitFor(async () => {
      const stored = (await listTodos(server.url, token)).find((t) => t.id === phone);
      return stored.content === "给妈妈打电话" && stored.location === "家里";
    }, "the edit stored");
    await card(page, phone).filter({ hasText: "给妈妈打电话" }).waitFor();

    await quviraPage(page).choose("account");
    await page.locator("#profile-name").fill("新名字");
    await page.locator("#ai-model").fill("grok-test");
    await page.locator("#ai-key").fill("key-from-page");
    await page.locator("#save-account").click();
    await page.locator(".status", { hasText: "账号已更新" }).first().waitFor();
    const profile = (await login(server.url, username, password)).json.user;
    assert.equal(profile.displayName, "新名字");
    assert.equal(profile.ai.model, "grok-test");
    assert.equal(profile.ai.apiKey, "key-from-page");

    await page.locator("#old-password").fill(password);
    await page.locator("#new-password").fill("second-pw");
    await page.locator("#save-account").click();
    await waitFor(
      async () => (await login(server.url, username, "second-pw")).status === 200,
      "new password",
    );
    assert.equal((await login(server.url, username, password)).status, 401, "old password");
    assert.deepEqual(
      (await listTodos(server.url, token)).map((t) => t.id).sort(),
      todos.map((t) => (t.content === "买牛奶" ? back.id : t.id)).sort(),
      "the page's own token still works",
    );
    const other = await call(server.url, "GET", "/api/todos", { token: registered });
    assert.equal(other.status, 401, "the other window's token has ended");

    for (const opened of [first, app]) assert.deepEqual(opened.errors, [], "no script errors");
  });
});
