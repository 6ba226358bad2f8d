// The review and edit form: detailed creation, editing a to-do, the choices, saving and the body sent.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { zonedTime } from "../support/harness.mjs";
import { quviraPage } from "../support/quvira-page.mjs";
import { USER, callsTo, openWorkspace, waitForCall } from "../support/workspace.mjs";
import { pageState } from "../support/page-session.mjs";
import { usePageSuite } from "../support/page-suite.mjs";

const { browser, server } = await usePageSuite({ reset: false });

const DEFAULT_HINT = "请核对后再保存。模型可能看错。";
const field = (page, name, index = 0) =>
  page.locator(`.item-edit[data-index="${index}"] [data-field="${name}"]`);
const choice = (page, label, index = 0) =>
  page.locator(`.item-edit[data-index="${index}"] [data-seg]`, { hasText: label });
const marked = (page, index = 0) =>
  page.locator(`.item-edit[data-index="${index}"] [data-seg].on`).allTextContents();
const reviewStatus = (page) => page.locator("div.review p.status").textContent();
const statusIs = (page, text) => quviraPage(page).statusIs(text);

async function openNew(page) {
  await quviraPage(page).choose("new");
  await page.locator("div.review").waitFor();
}

async function openEdit(page, id) {
  await page.locator(`[data-open="${id}"] h3`).click();
  await page.locator(`[data-edit="${id}"]`).click();
  await page.locator("div.review").waitFor();
}

/** Starts a capture whose ingest the server holds for `delayMs`; the busy flag is then set. */
async function holdIngest(page, delayMs) {
  server.fault("POST", "/api/ingest", { delayMs, times: 1 });
  await page.locator("#capture-text").fill("顺手记一件");
  await page.locator("#capture-text").press("Enter");
  await waitForCall(server, (r) => r.path === "/api/ingest");
}

describe("detailed new", () => {
  test("opens one empty draft and saves it as typed, choices keeping the typing", async () => {
    const app = await openWorkspace(browser, server, [{ content: "旧事" }]);
    try {
      const { page } = app;
      await page.evaluate(() => (window.quvira.state.status = "上一条消息"));
      await openNew(page);

      assert.equal(await page.locator("#back").textContent(), "返回");
      assert.equal(await page.locator("#save-parsed").textContent(), "保存");
      assert.equal(await reviewStatus(page), DEFAULT_HINT);
      assert.equal(await page.locator(".card.item-edit").count(), 1);
      assert.equal(await page.locator('.item-edit[data-index="0"] strong').textContent(), "事项 1");
      assert.deepEqual(await page.locator(".item-edit label.field > span").allTextContents(), [
        "内容",
        "时间",
        "时间原文",
        "地点",
        "备注",
      ]);
      assert.equal(await field(page, "time").getAttribute("type"), "datetime-local");
      assert.equal(
        await field(page, "content").evaluate((t) => [t.tagName, t.rows].join()),
        "TEXTAREA,2",
      );
      for (const name of ["content", "timeText", "location", "note"])
        assert.equal(await field(page, name).inputValue(), "", name);
      const segs = await page
        .locator(".item-edit div.seg")
        .evaluateAll((groups) =>
          groups.map((g) =>
            [...g.children].map((b) => [b.type, b.dataset.seg, b.dataset.value, b.textContent]),
          ),
        );
      assert.deepEqual(segs, [
        [
          ["button", "importance", "high", "高"],
          ["button", "importance", "medium", "中"],
          ["button", "importance", "low", "低"],
        ],
        [
          ["button", "necessity", "must", "必须"],
          ["button", "necessity", "should", "应该"],
          ["button", "necessity", "optional", "可选"],
        ],
      ]);
      assert.deepEqual(await marked(page), ["中", "应该"]);
      assert.deepEqual((await pageState(page)).parsed, [
        { content: "", importance: "medium", necessity: "should" },
      ]);

      await field(page, "content").fill("  写周报\n");
      await field(page, "timeText").fill("周五下午");
      await field(page, "location").fill("  ");
      await choice(page, "高").click();
      assert.deepEqual(await marked(page), ["高", "应该"]);
      await choice(page, "必须").click();
      assert.deepEqual(await marked(page), ["高", "必须"]);
      assert.equal(await field(page, "content").inputValue(), "  写周报\n");
      assert.equal(await field(page, "timeText").inputValue(), "周五下午");
      assert.equal(await field(page, "location").inputValue(), "  ");
      await field(page, "location").press("Enter");

      await page.locator("#save-parsed").click();
      await statusIs(page, "已保存 1 条");
      const posts = callsTo(server, "POST", "/api/todos");
      assert.equal(posts.length, 1, "Enter in a field saved nothing");
      assert.deepEqual(posts[0].json, {
        content: "写周报",
        timeMillis: null,
        timeText: "周五下午",
        location: "  ",
        importance: "high",
        necessity: "must",
        note: null,
        imageBase64: null,
        imagesBase64: [],
      });
      assert.equal(await page.locator(".list p.status").textContent(), "已保存 1 条");
      // The new one is a must, so it leads.
      assert.deepEqual(await page.locator("article.todo h3").allTextContents(), ["写周报", "旧事"]);
      const state = await pageState(page);
      assert.equal(state.view, "list");
      assert.equal(state.editingId, null);
    } finally {
      await app.close();
    }
  });

  test("the 时间 field sets, changes and clears the due instant, read in local time", async () => {
    const zone = "Asia/Shanghai";
    const due = zonedTime(zone, 2026, 5, 1, 9, 30);
    const app = await openWorkspace(browser, server, [
      { content: "开会", timeMillis: zonedTime(zone, 2026, 4, 2, 14, 0, 5), timeText: "周四下午" },
    ]);
    try {
      const { page, ids } = app;
      // Created with a due instant; its text falls back to the time as written.
      await openNew(page);
      await field(page, "content").fill("交材料");
      await field(page, "time").fill("2026-05-01T09:30");
      await page.locator("#save-parsed").click();
      await statusIs(page, "已保存 1 条");
      const [post] = callsTo(server, "POST", "/api/todos");
      assert.equal(post.json.timeMillis, due);
      assert.equal(post.json.timeText, "2026-05-01T09:30");

      // Edited: the form shows the instant to the second; a new one is sent, then none.
      for (const [shown, typed, sent] of [
        ["2026-04-02T14:00:05", "2026-04-03T08:15:00", zonedTime(zone, 2026, 4, 3, 8, 15)],
        ["2026-04-03T08:15", "", null],
      ]) {
        // The card stays expanded after the first save.
        if (!(await page.locator(`[data-edit="${ids[0]}"]`).count()))
          await page.locator(`[data-open="${ids[0]}"] h3`).click();
        await page.locator(`[data-edit="${ids[0]}"]`).click();
        assert.equal(await field(page, "time").inputValue(), shown);
        await field(page, "time").fill(typed);
        await page.locator("#save-parsed").click();
        await statusIs(page, "已保存修改");
        const patch = callsTo(server, "PATCH").at(-1);
        assert.equal(patch.json.timeMillis, sent, typed);
        assert.equal(patch.json.timeText, "周四下午", "the words stay as they were");
        server.clearRequests();
      }
    } finally {
      await app.close();
    }
  });

  test("empty or blank content sends nothing, even while another operation runs", async () => {
    const cases = [
      { content: "", busy: false },
      { content: "   \n\t ", busy: true },
    ];
    for (const { content, busy } of cases) {
      const name = `${JSON.stringify(content)}${busy ? " while busy" : ""}`;
      const app = await openWorkspace(browser, server, []);
      try {
        const { page } = app;
        if (busy) await holdIngest(page, 5000);
        await openNew(page);
        await field(page, "content").fill(content);
        await field(page, "note").fill("备注留着");
        await page.locator("#save-parsed").click();
        await page.locator("div.review p.status", { hasText: "先写上要做的事" }).waitFor();
        assert.equal(await field(page, "note").inputValue(), "备注留着", name);
        assert.equal((await pageState(page)).view, "review", name);

        if (busy) {
          // With content the save reaches the busy test and stops there.
          await field(page, "content").fill("真的要做");
          await page.locator("#save-parsed").click();
          const during = await pageState(page);
          assert.equal(during.busy, true, "the ingest is still running");
          assert.equal(during.status, "先写上要做的事");
          await statusIs(page, "已记入 1 条");
        }
        assert.deepEqual(callsTo(server, "POST", "/api/todos"), [], name);
      } finally {
        await app.close();
      }
    }
  });

  test("several drafts are posted one after another and counted", async () => {
    const app = await openWorkspace(browser, server, []);
    try {
      const { page } = app;
      await openNew(page);
      await page.evaluate(() =>
        window.quvira.state.parsed.push(
          { content: "  " },
          { content: "第二件", necessity: "optional" },
        ),
      );
      await field(page, "content").fill("第一件");
      await choice(page, "低").click(); // re-renders with all three cards
      assert.deepEqual(await page.locator(".item-edit strong").allTextContents(), [
        "事项 1",
        "事项 2",
        "事项 3",
      ]);
      assert.deepEqual(await marked(page, 2), ["中", "可选"]);

      server.fault("POST", "/api/todos", { delayMs: 600, times: 1 });
      await page.locator("#save-parsed").click();
      await statusIs(page, "已保存 2 条");
      const posts = callsTo(server, "POST", "/api/todos");
      assert.deepEqual(
        posts.map((p) => [p.json.content, p.json.importance, p.json.necessity]),
        [
          ["第一件", "low", "should"],
          ["第二件", "medium", "optional"],
        ],
      );
      assert.ok(posts[1].time >= posts[0].time + 600, "the second waited for the first answer");
    } finally {
      await app.close();
    }
  });
});

describe("editing", () => {
  test("saving an edit keeps the due instant to the second, across time zones and DST", async () => {
    const cases = [
      {
        timezoneId: "Asia/Shanghai",
        wall: [2026, 1, 20, 8, 5, 9],
        ms: 999,
        record: { timeText: "明早八点" },
        typed: "改到周六",
        sent: { timeText: "改到周六", importance: "medium", necessity: "should" },
        marks: ["中", "应该"],
      },
      {
        // The last second before the clocks jump from 02:00 to 03:00.
        timezoneId: "America/New_York",
        wall: [2026, 3, 8, 1, 59, 59],
        ms: 999,
        record: { timeText: null, importance: "high", necessity: "optional" },
        sent: { timeText: "2026-03-08T01:59:59", importance: "high", necessity: "optional" },
        marks: ["高", "可选"],
      },
      {
        timezoneId: "America/New_York",
        wall: [2026, 3, 8, 3, 0, 0],
        ms: 400,
        record: { timeText: "" },
        sent: { timeText: "2026-03-08T03:00:00", importance: "medium", necessity: "should" },
        marks: ["中", "应该"],
      },
      {
        // Just after the repeated hour, when the clocks went back from 03:00 to 02:00.
        timezoneId: "Europe/Berlin",
        wall: [2026, 10, 25, 3, 0, 1],
        ms: 700,
        record: { timeText: "周日", importance: "low", necessity: "must" },
        sent: { timeText: "周日", importance: "low", necessity: "must" },
        marks: ["低", "必须"],
      },
    ];
    for (const { timezoneId, wall, ms, record, typed, sent, marks } of cases) {
      const second = zonedTime(timezoneId, ...wall);
      const local = `${wall[0]}-${wall
        .slice(1, 3)
        .map((n) => String(n).padStart(2, "0"))
        .join("-")}T${wall
        .slice(3)
        .map((n) => String(n).padStart(2, "0"))
        .join(":")}`;
      const name = `${timezoneId} ${local}`;
      const todo = {
        content: "开会",
        timeMillis: second + ms,
        location: "三楼",
        note: "带电脑",
        completedAt: null,
        ...record,
      };
      const app = await openWorkspace(browser, server, [todo, { content: "别的" }], {
        timezoneId,
      });
      try {
        const { page, ids } = app;
        await openEdit(page, ids[0]);
        assert.equal(await page.locator("#save-parsed").textContent(), "保存修改", name);
        assert.equal(await reviewStatus(page), DEFAULT_HINT);
        assert.equal(await page.locator(".item-edit strong").textContent(), "事项 1");
        assert.equal(await field(page, "content").inputValue(), "开会");
        assert.equal(await field(page, "timeText").inputValue(), record.timeText ?? "", name);
        assert.equal(await field(page, "location").inputValue(), "三楼");
        assert.equal(await field(page, "note").inputValue(), "带电脑");
        assert.deepEqual(await marked(page), marks, name);
        const state = await pageState(page);
        assert.equal(state.editingId, ids[0]);
        assert.equal(state.parsed[0].time, local, name);

        if (typed) await field(page, "timeText").fill(typed);
        await page.locator("#save-parsed").click();
        await statusIs(page, "已保存修改");
        const [patch] = callsTo(server, "PATCH");
        assert.equal(patch.path, `/api/todos/${ids[0]}`);
        assert.deepEqual(
          patch.json,
          {
            content: "开会",
            timeMillis: second,
            location: "三楼",
            note: "带电脑",
            imageBase64: null,
            imagesBase64: [],
            ...sent,
          },
          name,
        );
        assert.equal(callsTo(server, "POST").length, 0);
        assert.equal(server.todosOf(USER)[0].timeMillis, second);
        assert.equal((await pageState(page)).editingId, null);
      } finally {
        await app.close();
      }
    }
  });

  test("a failed save keeps the form open with its drafts, and saving again works", async () => {
    const cases = [
      { mode: "create", method: "POST", button: "保存", done: "已保存 1 条" },
      { mode: "edit", method: "PATCH", button: "保存修改", done: "已保存修改" },
    ];
    for (const { mode, method, button, done } of cases) {
      const app = await openWorkspace(browser, server, [{ content: "买票" }]);
      try {
        const { page, ids } = app;
        if (mode === "create") await openNew(page);
        else await openEdit(page, ids[0]);
        await field(page, "content").fill("买两张票");
        await field(page, "location").fill("车站");
        await choice(page, "低").click();

        server.fault(method, /^\/api\/todos/, { status: 500, error: "保存失败", times: 1 });
        await page.locator("#save-parsed").click();
        await page.locator("div.review p.status", { hasText: "保存失败" }).waitFor();
        assert.equal(await page.locator("#save-parsed").textContent(), button, mode);
        assert.equal(await field(page, "content").inputValue(), "买两张票", mode);
        assert.equal(await field(page, "location").inputValue(), "车站", mode);
        assert.deepEqual(await marked(page), ["低", "应该"], mode);
        assert.equal((await pageState(page)).busy, false, mode);

        await page.locator("#save-parsed").click();
        await statusIs(page, done);
        const saved = server.todosOf(USER).map((t) => [t.content, t.location ?? null]);
        const expected =
          mode === "create"
            ? [
                ["买票", null],
                ["买两张票", "车站"],
              ]
            : [["买两张票", "车站"]];
        assert.deepEqual(saved, expected, mode);
      } finally {
        await app.close();
      }
    }
  });
});

describe("request body", () => {
  test("is built from a draft field by field", async () => {
    const app = await openWorkspace(browser, server, []);
    try {
      const at = (wall) => zonedTime("Asia/Shanghai", ...wall);
      const cases = [
        [{ content: "己" }, { timeMillis: null, timeText: null }],
        [
          { content: " 甲 ", time: "2026-01-20T08:05:09" },
          {
            content: "甲",
            timeMillis: at([2026, 1, 20, 8, 5, 9]),
            timeText: "2026-01-20T08:05:09",
          },
        ],
        [
          { content: "乙", time: "2026-02-30T10:00:00", timeText: "" },
          { content: "乙", timeMillis: null, timeText: "2026-02-30T10:00:00" },
        ],
        [
          { content: "丙", time: "不是时间", timeText: "下周" },
          { content: "丙", timeMillis: null, timeText: "下周" },
        ],
        [
          { content: "丁", time: "", timeText: "" },
          { content: "丁", timeMillis: null, timeText: null },
        ],
        [
          { content: "戊", location: " ", note: " ", importance: "low", necessity: "must" },
          { content: "戊", location: " ", note: " ", importance: "low", necessity: "must" },
        ],
        [
          { content: "庚", location: "", note: "", importance: "", necessity: "" },
          { content: "庚" },
        ],
      ];
      const defaults = {
        content: "己",
        timeMillis: null,
        timeText: null,
        location: null,
        importance: "medium",
        necessity: "should",
        note: null,
        imageBase64: null,
        imagesBase64: [],
      };
      const bodies = await app.page.evaluate(
        (drafts) => drafts.map((draft) => window.quvira.todoBody(draft)),
        cases.map(([draft]) => draft),
      );
      cases.forEach(([draft, expected], index) =>
        assert.deepEqual(bodies[index], { ...defaults, ...expected }, JSON.stringify(draft)),
      );
    } finally {
      await app.close();
    }
  });
});
