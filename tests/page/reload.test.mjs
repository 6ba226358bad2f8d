// Loading the list again: a failed load says so and offers a retry; F5, Ctrl+R, the menu's
// "刷新" and the window's focus (when the list failed or is over a minute old) load it again.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { loadsDone, openSignedIn, pageState } from "../support/page-session.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";
import { until } from "../support/until.mjs";

const { browser, server, pages, keep } = await usePageSuite();

const listLoads = () =>
  server.calls().filter((entry) => entry.method === "GET" && entry.path === "/api/todos").length;
const heading = (page, text) => quviraPage(page).heading(text);
const counts = (page) => page.locator(".nav em").allTextContents();

async function openAnn(options = {}) {
  const { token } = server.createUser({ username: "ann", password: "secret1" });
  server.addTodo("ann", { content: "原有的一件" });
  return keep(await openSignedIn(browser, server, { pages, token, ...options }));
}

describe("a failed load", () => {
  test("says the list could not be loaded, with a retry that loads it", async () => {
    const cases = [
      [{ status: 500, error: "数据库忙" }, "数据库忙"],
      [{ cors: false }, "无法连接服务端"],
    ];
    for (const [fault, message] of cases) {
      server.reset();
      server.fault("GET", "/api/todos", { ...fault, times: 1 });
      const app = await openAnn({ waitForLoad: false });
      const { page } = app;
      await page.locator("#retry-load").waitFor();
      assert.equal(await page.locator(".list .empty h2").textContent(), "待办列表没能加载");
      assert.equal(await page.locator(".list .status").textContent(), message);
      assert.deepEqual(await counts(page), Array(5).fill("–"), "counts unknown, not 0");
      assert.equal(await page.locator(".todo").count(), 0);
      assert.equal(await page.locator(".list .empty p").count(), 0, "nothing older is shown");

      await page.locator("#retry-load").click();
      await heading(page, "原有的一件").waitFor();
      assert.equal(await page.locator("#retry-load").count(), 0);
      assert.deepEqual(await counts(page), ["1", "0", "0", "0", "0"]);
      await app.close();
    }
  });

  test("after a list was shown, a failed reload keeps it on screen under the notice", async () => {
    const { page } = await openAnn();
    await heading(page, "原有的一件").waitFor();
    server.fault("GET", "/api/todos", { status: 503, error: "维护中", times: 1 });
    await page.keyboard.press("F5");
    await page.locator("#retry-load").waitFor();
    assert.equal(await heading(page, "原有的一件").count(), 1);
    assert.equal(await page.locator(".list .empty p").textContent(), "下面是上次加载的内容。");
    assert.deepEqual(await counts(page), ["1", "0", "0", "0", "0"]);
    assert.equal(await page.locator(".list .status").textContent(), "维护中");
  });
});

describe("loading again on request", () => {
  test("F5, Ctrl+R and the menu's 刷新 show to-dos made elsewhere, keeping the page", async () => {
    const app = await openAnn();
    const { page } = app;
    await page.locator("#capture-text").fill("还没写完的一句");
    const triggers = [
      ["F5 in the capture box", () => page.locator("#capture-text").press("F5")],
      ["Ctrl+R", () => page.keyboard.press("Control+R")],
      ["Ctrl+r in the search box", () => page.locator("#search").press("Control+r")],
      [
        "刷新",
        async () => {
          await quviraPage(page).choose("refresh");
        },
      ],
    ];
    for (const [name, trigger] of triggers) {
      const made = `别处新建：${name}`;
      server.addTodo("ann", { content: made });
      const before = listLoads();
      await trigger();
      await heading(page, made).waitFor();
      assert.equal(listLoads(), before + 1, name);
      // The list was loaded, not the page: the half-written sentence is still there.
      assert.equal(await page.locator("#capture-text").inputValue(), "还没写完的一句", name);
    }
  });

  test("the window's focus reloads a list that failed or is over a minute old, not a fresh one", async () => {
    const app = await openAnn({ clock: Date.now() });
    const { page, host } = app;
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await heading(page, "原有的一件").waitFor();
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));

    // Fresh: the focus only looks at the clipboard.
    const reads = loadsDone(host);
    let loads = listLoads();
    await focus();
    await until(() => loadsDone(host) > reads, { message: "the clipboard read" });
    assert.equal(listLoads(), loads, "a fresh list is not loaded again");

    // A minute after the load it still counts as fresh; just after, it does not.
    const { loadedAt } = await pageState(page);
    await page.clock.runFor(loadedAt + 60_000 - (await page.evaluate(() => Date.now())));
    await focus();
    await until(() => loadsDone(host) > reads + 1, { message: "the second clipboard read" });
    assert.equal(listLoads(), loads);
    server.addTodo("ann", { content: "一分钟后出现的" });
    await page.clock.runFor(1);
    await focus();
    await heading(page, "一分钟后出现的").waitFor();
    assert.equal(listLoads(), loads + 1);

    // A failed load is tried again at the next focus, however recent it is.
    server.fault("GET", "/api/todos", { status: 500, error: "暂时不可用", times: 1 });
    await page.keyboard.press("F5");
    await page.locator("#retry-load").waitFor();
    server.addTodo("ann", { content: "失败后出现的" });
    loads = listLoads();
    await focus();
    await heading(page, "失败后出现的").waitFor();
    assert.equal(listLoads(), loads + 1);
    assert.equal(await page.locator("#retry-load").count(), 0);
  });
});
