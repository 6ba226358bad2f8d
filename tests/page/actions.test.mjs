// What the user does to one to-do from its card: tick, delete and undo, expand and collapse.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { quviraPage } from "../support/quvira-page.mjs";
import { USER, callsTo, openWorkspace, waitForCall } from "../support/workspace.mjs";
import { pageState } from "../support/page-session.mjs";
import { usePageSuite } from "../support/page-suite.mjs";

const { browser, server } = await usePageSuite({ reset: false });

const DONE_AT = Date.UTC(2025, 4, 1, 2, 0, 0);

const card = (page, id) => quviraPage(page).card(id);
const shownIds = (page) =>
  page.locator("article.todo").evaluateAll((cards) => cards.map((c) => c.dataset.open));
const expandedIds = (page) =>
  page.locator("article.todo.open").evaluateAll((cards) => cards.map((c) => c.dataset.open));
const statusIs = (page, text) => quviraPage(page).statusIs(text);

async function counts(page) {
  const entries = await page
    .locator("[data-filter]")
    .evaluateAll((chips) =>
      chips.map((chip) => [chip.dataset.filter, Number(chip.querySelector("em").textContent)]),
    );
  return Object.fromEntries(entries);
}

const session = (todos, options) => openWorkspace(browser, server, todos, options);

describe("completion tick", () => {
  test("moves the card and the counts at once, before the server answers", async () => {
    const cases = [
      { filter: "open", record: { content: "交报告" }, done: true },
      { filter: "done", record: { content: "交报告", completedAt: DONE_AT }, done: false },
    ];
    for (const { filter, record, done } of cases) {
      const app = await session([record, { content: "买菜" }, { content: "旧事", completedAt: 1 }]);
      try {
        const { page, ids } = app;
        await page.locator(`[data-filter="${filter}"]`).click();
        const before = await counts(page);
        server.fault("PATCH", /^\/api\/todos\//, { hang: true });
        const clickedAt = Date.now();
        await card(page, ids[0]).locator("[data-done]").click();
        const patch = await waitForCall(server, (r) => r.method === "PATCH");

        assert.equal(patch.path, `/api/todos/${ids[0]}`, filter);
        assert.deepEqual(Object.keys(patch.json), ["completedAt"], filter);
        if (done) {
          assert.ok(patch.json.completedAt >= clickedAt - 1000, "the page's clock");
          assert.ok(patch.json.completedAt <= Date.now());
        } else assert.equal(patch.json.completedAt, null);
        // The answer is still held: this is the local change alone.
        assert.equal(await card(page, ids[0]).count(), 0, filter);
        const step = done ? 1 : -1;
        assert.deepEqual(await counts(page), {
          ...before,
          open: before.open - step,
          done: before.done + step,
        });
        assert.equal(
          await page.locator("header.page-head p.quiet").textContent(),
          `安 · 未完成 ${before.open - step}`,
        );
      } finally {
        await app.close();
      }
    }
  });

  test("an answered tick keeps the local change, reloads nothing and says nothing", async () => {
    const app = await session([{ content: "交报告" }, { content: "买菜" }]);
    try {
      const { page, ids } = app;
      const answered = page.waitForResponse((r) => r.request().method() === "PATCH");
      await card(page, ids[1]).locator("[data-done]").click();
      await (await answered).finished();
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));

      const sent = callsTo(server, "PATCH")[0].json.completedAt;
      assert.equal(server.todosOf(USER)[1].completedAt, sent);
      assert.equal((await pageState(page)).todos[1].completedAt, sent);
      assert.equal(callsTo(server, "GET", "/api/todos").length, 1, "only the first load");
      assert.equal(await page.locator(".list p.status").textContent(), "");
      assert.deepEqual(await shownIds(page), [ids[0]]);
    } finally {
      await app.close();
    }
  });

  test("a refused tick shows the server's message and reloads the server's state", async () => {
    const app = await session([{ content: "交报告" }, { content: "买菜" }]);
    try {
      const { page, ids } = app;
      server.fault("PATCH", /^\/api\/todos\//, { status: 500, error: "服务暂时不可用", times: 1 });
      await card(page, ids[0]).locator("[data-done]").click();
      await statusIs(page, "服务暂时不可用");

      assert.deepEqual(await shownIds(page), ids);
      assert.equal(await card(page, ids[0]).locator("[data-done]").isChecked(), false);
      assert.deepEqual(await counts(page), { open: 2, today: 0, must: 0, overdue: 0, done: 0 });
      assert.equal(callsTo(server, "GET", "/api/todos").length, 2, "reloaded once");
      assert.equal(server.todosOf(USER)[0].completedAt, undefined);
    } finally {
      await app.close();
    }
  });

  test("a tick neither saved nor reloaded goes back to what the server last had, and says so", async () => {
    const cases = [
      { filter: "open", record: { content: "交报告" }, done: true },
      { filter: "done", record: { content: "交报告", completedAt: DONE_AT }, done: false },
    ];
    for (const { filter, record, done } of cases) {
      const app = await session([record, { content: "买菜" }]);
      try {
        const { page, ids } = app;
        await page.locator(`[data-filter="${filter}"]`).click();
        const before = await counts(page);
        // The server is gone: the change and the reload after it both fail to connect.
        server.fault("PATCH", /^\/api\/todos\//, { cors: false, times: 1 });
        server.fault("GET", "/api/todos", { cors: false, times: 1 });
        await card(page, ids[0]).locator("[data-done]").click();
        await statusIs(page, "没有保存：无法连接服务端");
        assert.equal(await card(page, ids[0]).count(), 1, `${filter}: the card is back`);
        assert.equal(await card(page, ids[0]).locator("[data-done]").isChecked(), !done, filter);
        assert.deepEqual(await counts(page), before, filter);
        const [kept] = (await pageState(page)).todos;
        assert.equal(kept.completedAt, record.completedAt, filter);
        assert.equal(callsTo(server, "GET", "/api/todos").length, 2, "one reload was tried");
      } finally {
        await app.close();
      }
    }
  });

  test("ticks and deletions are refused while an ingest or a deletion runs", async () => {
    const holders = [
      {
        name: "ingest",
        start: async (page) => {
          server.fault("POST", "/api/ingest", { delayMs: 5000, times: 1 });
          await page.locator("#capture-text").fill("下午开会");
          await page.locator("#capture-text").press("Enter");
          await waitForCall(server, (r) => r.path === "/api/ingest");
        },
        finished: "已记入 1 条",
      },
      {
        name: "deletion",
        start: async (page, ids) => {
          server.fault("DELETE", /^\/api\/todos\//, { delayMs: 5000, times: 1 });
          await card(page, ids[2]).locator("[data-delete]").click();
          await waitForCall(server, (r) => r.method === "DELETE");
        },
        finished: "已删除，可撤销",
      },
    ];
    for (const holder of holders) {
      const app = await session([{ content: "甲" }, { content: "乙" }, { content: "丙" }]);
      try {
        const { page, ids } = app;
        await holder.start(page, ids);
        await card(page, ids[0]).locator("[data-done]").click();
        await card(page, ids[1]).locator("[data-delete]").click();
        const during = await pageState(page);
        assert.equal(during.busy, true, `${holder.name} still running while clicking`);
        assert.equal(during.todos[0].completedAt, undefined, holder.name);

        await statusIs(page, holder.finished);
        assert.deepEqual(callsTo(server, "PATCH"), [], holder.name);
        const deletes = callsTo(server, "DELETE").map((r) => r.path);
        assert.deepEqual(deletes, holder.name === "deletion" ? [`/api/todos/${ids[2]}`] : []);
        assert.equal(await card(page, ids[0]).locator("[data-done]").isChecked(), false);
        assert.equal(await card(page, ids[1]).count(), 1, holder.name);
      } finally {
        await app.close();
      }
    }
  });
});

describe("deletion and undo", () => {
  test("the undo card names the last deletion, and two quick clicks restore it once", async () => {
    const app = await session([{ content: "<b>周报</b>" }, { content: "买菜" }]);
    try {
      const { page, ids } = app;
      await card(page, ids[0]).locator("[data-delete]").click();
      await statusIs(page, "已删除，可撤销");
      const undoCard = page.locator("div.card.undo");
      assert.equal(await undoCard.locator("span").textContent(), "已删除「<b>周报</b>」");
      assert.equal(await undoCard.locator("b").count(), 0);
      assert.deepEqual(await shownIds(page), [ids[1]]);

      await card(page, ids[1]).locator("[data-delete]").click();
      await page.locator("div.card.undo span", { hasText: "已删除「买菜」" }).waitFor();
      // The undo card stands above the emptied list.
      assert.equal(
        await page.evaluate(() => {
          const undo = document.querySelector("div.card.undo");
          return (
            undo.nextElementSibling.matches(".list") &&
            !!undo.nextElementSibling.querySelector(".empty h2")
          );
        }),
        true,
      );
      assert.equal(await page.locator(".list .empty h2").textContent(), "这里还是空的");

      await page.evaluate(() => {
        const button = document.getElementById("undo");
        button.click();
        button.click();
      });
      await statusIs(page, "已恢复");
      const posts = callsTo(server, "POST", "/api/todos");
      assert.equal(posts.length, 1);
      assert.equal(posts[0].json.content, "买菜");
      assert.equal(await undoCard.count(), 0);
      const [restored] = server.todosOf(USER);
      assert.equal(restored.content, "买菜");
      assert.ok(!ids.includes(restored.id), "a new id");
      assert.deepEqual(await shownIds(page), [restored.id]);
    } finally {
      await app.close();
    }
  });

  test("the restore body copies the eight fields as they were and leaves absent ones out", async () => {
    const due = Date.UTC(2025, 5, 6, 1, 30, 0, 250);
    const cases = [
      {
        filter: "done",
        record: {
          content: "体检",
          timeMillis: due,
          timeText: "周五上午",
          location: "医院",
          importance: "high",
          necessity: "must",
          note: "空腹",
          completedAt: DONE_AT,
          sourceText: "周五上午去医院体检，空腹",
          imageUrls: ["/api/images/none"],
        },
        body: {
          content: "体检",
          timeMillis: due,
          timeText: "周五上午",
          location: "医院",
          importance: "high",
          necessity: "must",
          note: "空腹",
          completedAt: DONE_AT,
        },
      },
      {
        filter: "open",
        record: {
          content: "打电话",
          timeMillis: null,
          timeText: null,
          location: null,
          importance: "low",
          necessity: "optional",
          note: null,
          completedAt: null,
        },
        body: {
          content: "打电话",
          timeMillis: null,
          timeText: null,
          location: null,
          importance: "low",
          necessity: "optional",
          note: null,
          completedAt: null,
        },
      },
      {
        filter: "open",
        record: { content: "浇花", importance: "medium", imageUrl: "/api/images/old" },
        body: { content: "浇花", importance: "medium" },
      },
    ];
    const app = await session(cases.map((c) => c.record));
    try {
      const { page, ids } = app;
      for (const [index, { filter, body }] of cases.entries()) {
        await page.locator(`[data-filter="${filter}"]`).click();
        await card(page, ids[index]).locator("[data-delete]").click();
        await statusIs(page, "已删除，可撤销");
        server.clearRequests();
        await page.locator("#undo").click();
        const post = await waitForCall(server, (r) => r.method === "POST");
        assert.equal(post.path, "/api/todos");
        // The deleted to-do's id goes along, so a server that keeps it can bring it back whole.
        assert.deepEqual(post.json, { id: ids[index], ...body }, body.content);
        assert.equal("location" in post.json, "location" in body);
        await statusIs(page, "已恢复");
      }
      const restored = server.todosOf(USER);
      assert.deepEqual(
        restored.map((t) => t.content),
        ["体检", "打电话", "浇花"],
      );
      assert.deepEqual(restored[0].imageUrls, [], "images are not sent back");
      assert.equal(restored[0].sourceText, null);
    } finally {
      await app.close();
    }
  });

  test("a failed restore keeps the deleted to-do restorable and says why", async () => {
    const app = await session([{ content: "交房租", location: "银行" }, { content: "买菜" }]);
    try {
      const { page, ids } = app;
      await card(page, ids[0]).locator("[data-delete]").click();
      await statusIs(page, "已删除，可撤销");
      server.fault("POST", "/api/todos", { status: 503, error: "服务器维护中", times: 1 });
      await page.locator("#undo").click();
      await statusIs(page, "服务器维护中");
      assert.equal(
        await page.locator("div.card.undo span").textContent(),
        "已删除「交房租」",
        "the undo card is back",
      );
      assert.deepEqual(await shownIds(page), [ids[1]]);

      await page.locator("#undo").click();
      await statusIs(page, "已恢复");
      assert.equal(callsTo(server, "POST", "/api/todos").length, 2);
      const contents = server.todosOf(USER).map((t) => [t.content, t.location]);
      assert.deepEqual(contents, [
        ["买菜", undefined],
        ["交房租", "银行"],
      ]);
      assert.equal(await page.locator("div.card.undo").count(), 0);
    } finally {
      await app.close();
    }
  });

  test("a failed deletion keeps the card and the earlier undo, and frees the next one", async () => {
    const app = await session([{ content: "甲" }, { content: "乙" }, { content: "丙" }]);
    try {
      const { page, ids } = app;
      await card(page, ids[0]).locator("[data-delete]").click();
      await statusIs(page, "已删除，可撤销");
      server.fault("DELETE", /^\/api\/todos\//, { status: 500, error: "删除失败", times: 1 });
      await card(page, ids[1]).locator("[data-delete]").click();
      await statusIs(page, "删除失败");
      assert.deepEqual(await shownIds(page), [ids[1], ids[2]]);
      assert.equal(await page.locator("div.card.undo span").textContent(), "已删除「甲」");

      await card(page, ids[1]).locator("[data-delete]").click();
      await statusIs(page, "已删除，可撤销");
      assert.equal(await page.locator("div.card.undo span").textContent(), "已删除「乙」");
      assert.deepEqual(await shownIds(page), [ids[2]]);
    } finally {
      await app.close();
    }
  });
});

describe("expanding a card", () => {
  const todos = [
    { content: "买牛奶", note: "两盒", sourceText: "下班买牛奶两盒" },
    { content: "买面包", sourceText: "买面包" },
    { content: "写周报" },
  ];

  test("expands and collapses in the list area alone, keeping the search", async () => {
    const app = await session(todos);
    try {
      const { page, ids } = app;
      await page.locator("#search").fill("买");
      assert.deepEqual(await shownIds(page), [ids[0], ids[1]]);
      // Nodes outside the list area must survive expanding and collapsing.
      await page.evaluate(() => {
        document.getElementById("search").kept = true;
        document.querySelector("header.page-head h1").kept = true;
        document.querySelector('[data-filter="open"]').kept = true;
      });
      const outsideKept = () =>
        page.evaluate(() =>
          [
            document.getElementById("search"),
            document.querySelector("header.page-head h1"),
            document.querySelector('[data-filter="open"]'),
          ].every((node) => node.kept === true),
        );

      await card(page, ids[0]).locator("h3").click();
      assert.deepEqual(await expandedIds(page), [ids[0]]);
      const more = card(page, ids[0]).locator("div.more");
      assert.deepEqual(await more.locator("p.quiet").allTextContents(), [
        "两盒",
        "原文：下班买牛奶两盒",
      ]);
      assert.equal(await more.locator("button[data-edit]").textContent(), "编辑");
      assert.deepEqual(await shownIds(page), [ids[0], ids[1]], "the query's result stays");
      assert.equal(await page.locator("#search").inputValue(), "买");
      assert.equal(await outsideKept(), true);

      // A source text equal to the content is not repeated; a second card takes over.
      await card(page, ids[1]).locator(".tags").click();
      assert.deepEqual(await expandedIds(page), [ids[1]]);
      assert.equal(await card(page, ids[1]).locator("div.more p").count(), 0);

      await card(page, ids[0]).locator("h3").click();
      await card(page, ids[0]).locator("div.more p.quiet").first().click();
      assert.deepEqual(await expandedIds(page), [], "a click on the note collapses");

      await card(page, ids[0]).locator("h3").click();
      await page.locator("#search").focus();
      await page.evaluate(() => document.getElementById("search").setSelectionRange(1, 1));
      await page.keyboard.press("Escape");
      assert.deepEqual(await expandedIds(page), []);
      assert.deepEqual(
        await page.evaluate(() => {
          const search = document.getElementById("search");
          return [document.activeElement === search, search.value, search.selectionStart];
        }),
        [true, "买", 1],
      );
      assert.equal(await outsideKept(), true);
      assert.equal((await pageState(page)).query, "买");
    } finally {
      await app.close();
    }
  });

  test("ticking, deleting and editing never change which card is expanded", async () => {
    const app = await session(todos);
    try {
      const { page, ids } = app;
      await card(page, ids[0]).locator("h3").click();
      assert.deepEqual(await expandedIds(page), [ids[0]]);

      await card(page, ids[1]).locator("[data-done]").click();
      await waitForCall(server, (r) => r.method === "PATCH");
      assert.deepEqual(await shownIds(page), [ids[0], ids[2]]);
      assert.deepEqual(await expandedIds(page), [ids[0]], "after a tick");

      await card(page, ids[2]).locator("[data-delete]").click();
      await statusIs(page, "已删除，可撤销");
      assert.deepEqual(await expandedIds(page), [ids[0]], "after a deletion");

      await card(page, ids[0]).locator("[data-edit]").click();
      await page.locator("div.review").waitFor();
      assert.equal((await pageState(page)).expandedId, ids[0], "after edit");
      await page.locator("#back").click();
      assert.deepEqual(await expandedIds(page), [ids[0]], "back in the list");
    } finally {
      await app.close();
    }
  });
});
