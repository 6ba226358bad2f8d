// The list query: search over four fields, the five filters, the three-key stable sort, the
// counts on the filter buttons and the local-date test, at a pinned clock.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openApp, zonedTime } from "../support/harness.mjs";
import { openSignedIn } from "../support/page-session.mjs";
import { usePageSuite } from "../support/page-suite.mjs";

const ZONE = "Asia/Shanghai";
const at = (...wall) => zonedTime(ZONE, ...wall);
const NOW = at(2025, 6, 15, 12, 0);
const HOUR = 3600000;
const TOMORROW_10 = at(2025, 6, 16, 10, 0);

// In the order the server sends them.
const TODOS = [
  {
    id: "t1",
    content: "交季度报告",
    location: "办公室",
    timeMillis: at(2025, 6, 15, 9),
    necessity: "must",
  },
  {
    id: "t2",
    content: "买牛奶",
    note: "全脂 Milk",
    timeMillis: at(2025, 6, 15, 18),
    necessity: "should",
  },
  { id: "t3", content: "读书", timeMillis: 0, necessity: "optional" },
  { id: "t4", content: "去银行", timeMillis: TOMORROW_10, necessity: "must" },
  {
    id: "t5",
    content: "寄快递",
    timeMillis: at(2025, 6, 14, 10),
    necessity: "must",
    completedAt: NOW - HOUR,
  },
  { id: "t6", content: "打扫", timeMillis: null, completedAt: NOW - 2 * HOUR },
  { id: "t7", content: "修自行车", timeMillis: null, necessity: "urgent" },
  {
    id: "t8",
    content: "交电费",
    timeMillis: at(2025, 6, 14, 20),
    necessity: "should",
    completedAt: null,
  },
  { id: "t9", content: "买花", timeMillis: TOMORROW_10, necessity: "optional" },
  { id: "t10", content: "订机票", timeMillis: TOMORROW_10, necessity: "should" },
  { id: "t11", content: "取包裹", timeMillis: TOMORROW_10 },
  { id: "t12", content: "旧账单", completedAt: 0, timeText: "下周", location: "ÄRZTE Haus" },
  { id: "t13", content: "交作业", timeMillis: at(2025, 6, 16, 9), completedAt: NOW - 3 * HOUR },
  { id: "t14", content: "ABC 会议", timeMillis: NOW, necessity: "should" },
];
const OPEN_ORDER = ["t8", "t1", "t14", "t2", "t4", "t10", "t11", "t9", "t7", "t12", "t3"];

function withoutId(todo) {
  const copy = { ...todo };
  delete copy.id;
  return copy;
}

const { browser, pages, server } = await usePageSuite();

describe("list query", () => {
  let app;
  before(async () => {
    app = await openApp(browser, { pages, fixedTime: NOW, timezoneId: ZONE });
  });
  after(() => app?.close());

  const query = (cases) =>
    app.page.evaluate(
      async ([todos, rows]) => {
        const m = await import("./app.js?v=3");
        m.state.todos = todos;
        return rows.map(([filter, text]) => {
          m.state.filter = filter;
          m.state.query = text;
          return m.visibleTodos().map((todo) => todo.id);
        });
      },
      [TODOS, cases.map(([filter, text]) => [filter, text])],
    );

  test("filters keep their records in time, then necessity, then server order", async () => {
    const cases = [
      ["open", "", OPEN_ORDER],
      ["today", "", ["t1", "t14", "t2"]],
      ["must", "", ["t1", "t4"]],
      ["overdue", "", ["t8", "t1"]],
      ["done", "", ["t5", "t13", "t6"]],
      ["no-such-filter", "", OPEN_ORDER],
    ];
    const results = await query(cases);
    cases.forEach(([filter, , expected], i) => assert.deepEqual(results[i], expected, filter));
  });

  test("search matches the four fields joined by spaces, in any letter case, untrimmed", async () => {
    const cases = [
      ["open", " ", OPEN_ORDER],
      ["open", "milk", ["t2"]],
      ["open", "MILK", ["t2"]],
      ["open", "报告 办公", ["t1"]],
      ["open", "报告办公", []],
      ["open", " 办公室", ["t1"]],
      ["open", "办公室  ", ["t1"]],
      ["open", "办公室   ", []],
      ["open", "下周", ["t12"]],
      ["open", "ärzte haus", ["t12"]],
      ["open", "abc 会", ["t14"]],
      ["open", "买", ["t2", "t9"]],
      ["open", "null", []],
      ["open", "undefined", []],
      ["today", "买", ["t2"]],
      ["done", "交", ["t13"]],
      ["done", "快递", ["t5"]],
    ];
    const results = await query(cases);
    cases.forEach(([filter, text, expected], i) =>
      assert.deepEqual(results[i], expected, `${filter} ${JSON.stringify(text)}`),
    );
  });

  test("counts cover the whole list whatever the search", async () => {
    const counts = await app.page.evaluate(async (todos) => {
      const m = await import("./app.js?v=3");
      m.state.todos = todos;
      m.state.filter = "open";
      return ["", "买", "nothing matches this"].map((text) => {
        m.state.query = text;
        return m.filterCounts();
      });
    }, TODOS);
    for (const seen of counts)
      assert.deepEqual(seen, { open: 11, today: 3, must: 2, overdue: 2, done: 3 });
  });

  test("today compares local calendar dates", async () => {
    const cases = [
      [undefined, false],
      [null, false],
      [0, false],
      [NOW, true],
      [at(2025, 6, 15, 0, 0), true],
      [at(2025, 6, 16, 0, 0) - 1, true],
      [at(2025, 6, 16, 0, 0), false],
      [at(2025, 6, 15, 0, 0) - 1, false],
      [at(2024, 6, 15, 12, 0), false],
      [at(2025, 7, 15, 12, 0), false],
    ];
    const results = await app.page.evaluate(
      async (values) => {
        const m = await import("./app.js?v=3");
        return values.map((value) => m.today(value));
      },
      cases.map(([value]) => value),
    );
    cases.forEach(([value, expected], i) => assert.equal(results[i], expected, String(value)));
  });
});

describe("filter buttons", () => {
  test("show the counts, choose the list and its heading, and keep the search", async () => {
    let app;
    try {
      const { token } = server.createUser({ username: "ann" });
      // The server numbers its records t1, t2, ... in the order above.
      for (const todo of TODOS) assert.equal(server.addTodo("ann", withoutId(todo)).id, todo.id);
      app = await openSignedIn(browser, server, {
        token,
        pages,
        fixedTime: NOW,
        timezoneId: ZONE,
      });
      const { page } = app;
      const chips = async () =>
        page
          .locator("[data-filter]")
          .evaluateAll((buttons) =>
            buttons.map((b) => [b.dataset.filter, b.className, b.textContent]),
          );
      const shown = () =>
        page.locator(".list .todo").evaluateAll((cards) => cards.map((c) => c.dataset.open));
      assert.deepEqual(await chips(), [
        ["open", "nav active", "待办11"],
        ["today", "nav", "今天3"],
        ["must", "nav", "必须2"],
        ["overdue", "nav warn", "已过期2"],
        ["done", "nav", "已完成3"],
      ]);
      assert.deepEqual(await shown(), OPEN_ORDER);

      const filters = [
        ["today", "今天", ["t1", "t14", "t2"]],
        ["overdue", "已过期", ["t8", "t1"]],
        ["done", "已完成", ["t5", "t13", "t6"]],
        ["must", "必须", ["t1", "t4"]],
      ];
      for (const [filter, title, ids] of filters) {
        await page.locator(`[data-filter="${filter}"]`).click();
        assert.equal(await page.locator("h1").textContent(), title, filter);
        assert.deepEqual(await shown(), ids, filter);
        assert.match(
          await page.locator(`[data-filter="${filter}"]`).getAttribute("class"),
          /\bactive\b/,
        );
      }

      await page.locator("#search").fill("买");
      await page.locator('[data-filter="open"]').click();
      assert.deepEqual(await shown(), ["t2", "t9"]);
      assert.equal(await page.locator("#search").inputValue(), "买");
      assert.equal((await chips())[0][2], "待办11", "the search leaves the counts alone");
      assert.deepEqual(app.errors, []);
    } finally {
      await app?.close();
    }
  });
});
