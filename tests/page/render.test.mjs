// The workspace as the user sees it: due hints and times at a pinned clock, labels, escaping of
// every record field, the card markup, focus kept across a full render, the search box that
// refreshes only the list, and thumbnails fetched with the token.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openApp, setPageTime, zonedTime } from "../support/harness.mjs";
import { tallestBlankBand } from "../support/blank-rows.mjs";
import { openSignedIn } from "../support/page-session.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { until } from "../support/until.mjs";

const ZONE = "Asia/Shanghai";
const at = (...wall) => zonedTime(ZONE, ...wall);
const NOW = at(2025, 6, 15, 12, 0);
const MINUTE = 60000;
const HOUR = 3600000;
const DAY = 86400000;
// A 1x1 PNG.
const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

const { browser, pages, server } = await usePageSuite();

function callExports(page, name, args) {
  return page.evaluate(
    async ([fn, rows]) => {
      const m = await import("./app.js?v=3");
      return rows.map((row) => m[fn](...row));
    },
    [name, args],
  );
}

describe("texts", () => {
  let app;
  before(async () => {
    app = await openApp(browser, { pages, fixedTime: NOW, timezoneId: ZONE });
  });
  after(() => app?.close());

  test("due hints at their boundaries", async () => {
    const cases = [
      [undefined, ""],
      [0, ""],
      [NOW + MINUTE, "还有 1 分钟"],
      [NOW + MINUTE - 1, "即将到点"],
      [NOW, "即将到点"],
      [NOW - 1, "刚刚到点"],
      [NOW - 30000, "刚刚到点"],
      [NOW - MINUTE + 1, "刚刚到点"],
      [NOW - MINUTE, "已过期 1 分钟"],
      [NOW + 2 * MINUTE - 1, "还有 1 分钟"],
      [NOW + HOUR - 1, "还有 59 分钟"],
      [NOW + HOUR, "还有 1 小时"],
      [NOW - HOUR, "已过期 1 小时"],
      [NOW - 3 * HOUR - 59 * MINUTE, "已过期 3 小时"],
      [NOW + DAY - 1, "还有 23 小时"],
      [NOW - DAY + 1, "已过期 23 小时"],
      [NOW + DAY, ""],
      [NOW - DAY, ""],
      [NOW + 5 * DAY, ""],
    ];
    const results = await callExports(
      app.page,
      "dueHint",
      cases.map(([millis]) => [millis]),
    );
    cases.forEach(([millis, expected], i) =>
      assert.equal(
        results[i],
        expected,
        `dueHint(now ${millis === undefined ? "none" : millis - NOW})`,
      ),
    );
  });

  test("formatted times say today and tomorrow across month and year ends", async () => {
    const groups = [
      [
        at(2025, 12, 31, 22, 0),
        [
          [at(2025, 12, 31, 9, 5), "今天 09:05"],
          [at(2025, 12, 31, 23, 59), "今天 23:59"],
          [at(2026, 1, 1, 0, 0), "明天 00:00"],
          [at(2026, 1, 1, 23, 59), "明天 23:59"],
          [at(2026, 1, 2, 0, 0), "1月2日 00:00"],
          [at(2025, 12, 30, 23, 59), "12月30日 23:59"],
          [at(2024, 12, 31, 10, 0), "12月31日 10:00"],
          [at(2026, 12, 31, 10, 0), "12月31日 10:00"],
          [0, ""],
          [undefined, ""],
        ],
      ],
      [
        at(2025, 1, 31, 0, 0),
        [
          [at(2025, 2, 1, 7, 30), "明天 07:30"],
          [at(2025, 1, 31, 0, 0), "今天 00:00"],
          [at(2025, 1, 30, 23, 59), "1月30日 23:59"],
        ],
      ],
      [
        at(2025, 2, 28, 8, 0),
        [
          [at(2025, 3, 1, 7, 30), "明天 07:30"],
          [at(2025, 3, 2, 7, 30), "3月2日 07:30"],
        ],
      ],
      [at(2024, 2, 28, 8, 0), [[at(2024, 2, 29, 18, 0), "明天 18:00"]]],
    ];
    try {
      for (const [now, cases] of groups) {
        await setPageTime(app.page, now);
        const results = await callExports(
          app.page,
          "formatTime",
          cases.map(([millis]) => [millis]),
        );
        cases.forEach(([millis, expected], i) =>
          assert.equal(
            results[i],
            expected,
            `now ${new Date(now).toISOString()}: formatTime(${millis})`,
          ),
        );
      }
    } finally {
      await setPageTime(app.page, NOW);
    }
  });

  test("labels and escaping", async () => {
    const labels = [
      [["importance", "high"], "高"],
      [["importance", "medium"], "中"],
      [["importance", "low"], "低"],
      [["importance", undefined], "中"],
      [["importance", "must"], "中"],
      [["necessity", "must"], "必须"],
      [["necessity", "should"], "应该"],
      [["necessity", "optional"], "可选"],
      [["necessity", null], "应该"],
      [["necessity", "high"], "应该"],
    ];
    const seen = await callExports(
      app.page,
      "label",
      labels.map(([args]) => args),
    );
    labels.forEach(([args, expected], i) => assert.equal(seen[i], expected, args.join(" ")));

    const escapes = [
      [`<a href='x'>&"</a>`, "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;"],
      ["&amp;", "&amp;amp;"],
      ["普通文字", "普通文字"],
      [42, "42"],
      [0, ""],
      [false, ""],
      [null, ""],
      [undefined, ""],
      ["", ""],
    ];
    for (const fn of ["escapeHtml", "escapeAttr"]) {
      const results = await callExports(
        app.page,
        fn,
        escapes.map(([value]) => [value]),
      );
      escapes.forEach(([value, expected], i) =>
        assert.equal(results[i], expected, `${fn}(${JSON.stringify(value)})`),
      );
    }
  });
});

describe("workspace", () => {
  test("cards carry their classes, meta text, tags and expanded details", async () => {
    const { token } = server.createUser({ username: "ann", displayName: "" });
    const records = [
      {
        content: "开会",
        timeMillis: NOW + 90 * MINUTE,
        location: "会议室",
        importance: "high",
        necessity: "must",
        note: "带电脑",
        sourceText: "一点半在会议室开会",
      },
      { content: "交电费", timeMillis: NOW - 3 * HOUR, timeText: "上午九点" },
      {
        content: "看牙",
        timeText: "下周三",
        location: "诊所",
        importance: "low",
        necessity: "optional",
      },
      { content: "空白", timeMillis: 0, sourceText: "空白" },
      { content: "后天的事", timeMillis: NOW + 2 * DAY, timeText: "后天" },
      { content: "已交", timeMillis: NOW - 3 * HOUR, completedAt: NOW - HOUR, necessity: "must" },
    ];
    for (const record of records) server.addTodo("ann", record);
    const app = await openSignedIn(browser, server, {
      token,
      pages,
      fixedTime: NOW,
      timezoneId: ZONE,
    });
    try {
      const { page } = app;
      const cards = () =>
        page.locator(".list .todo").evaluateAll((all) =>
          all.map((card) => ({
            title: card.querySelector("h3").textContent,
            classes: card.className,
            meta: card.querySelector(".meta")?.textContent ?? null,
            metaLate: card.querySelector(".meta")?.classList.contains("late") ?? null,
            tags: [...card.querySelectorAll(".tag")].map((tag) => [tag.className, tag.textContent]),
            checked: card.querySelector("input[type=checkbox]").checked,
          })),
        );
      assert.deepEqual(await cards(), [
        {
          title: "交电费",
          classes: "todo late",
          meta: "已过期 3 小时 · 今天 09:00",
          metaLate: true,
          tags: [
            ["tag", "重要性 中"],
            ["tag", "应该"],
          ],
          checked: false,
        },
        {
          title: "开会",
          classes: "todo must",
          meta: "还有 1 小时 · 今天 13:30 · 会议室",
          metaLate: false,
          tags: [
            ["tag", "重要性 高"],
            ["tag must", "必须"],
          ],
          checked: false,
        },
        {
          title: "后天的事",
          classes: "todo",
          meta: "6月17日 12:00",
          metaLate: false,
          tags: [
            ["tag", "重要性 中"],
            ["tag", "应该"],
          ],
          checked: false,
        },
        {
          title: "空白",
          classes: "todo",
          meta: null,
          metaLate: null,
          tags: [
            ["tag", "重要性 中"],
            ["tag", "应该"],
          ],
          checked: false,
        },
        {
          title: "看牙",
          classes: "todo",
          meta: "下周三 · 诊所",
          metaLate: false,
          tags: [
            ["tag", "重要性 低"],
            ["tag", "可选"],
          ],
          checked: false,
        },
      ]);

      // An empty display name gives the user name in both name lines.
      assert.deepEqual(await page.locator("p.quiet").allTextContents(), [
        "ann · 未完成 5",
        "ann · 未完成 5",
      ]);
      assert.equal(await page.locator("#menu").getAttribute("hidden"), "");
      assert.deepEqual(
        await page
          .locator("#menu button")
          .evaluateAll((buttons) =>
            buttons.map((b) => [b.getAttribute("type"), b.dataset.menu ?? b.id, b.textContent]),
          ),
        [
          ["button", "new", "详细新建"],
          ["button", "image", "导入图片"],
          ["button", "account", "账号与密码"],
          ["button", "probe", "探活"],
          ["button", "check-update", "检查更新"],
          ["button", "refresh", "刷新"],
          ["button", "logout", "退出登录"],
        ],
      );

      await page.locator(".todo", { hasText: "开会" }).click();
      const more = page.locator(".todo.open .more");
      assert.deepEqual(await more.locator("p").allTextContents(), [
        "带电脑",
        "原文：一点半在会议室开会",
      ]);
      assert.equal(await more.locator("button[data-edit]").textContent(), "编辑");
      await page.locator(".todo", { hasText: "空白" }).click();
      assert.equal(await page.locator(".todo.open .more p").count(), 0, "no note, same source");

      await page.locator('[data-filter="done"]').click();
      const [done] = await cards();
      assert.equal(done.classes, "todo done must");
      assert.equal(done.meta, "已过期 3 小时 · 今天 09:00");
      assert.equal(done.metaLate, false);
      assert.equal(done.checked, true);

      // No overdue to-do left: the overdue button loses its warning.
      await page.locator('[data-filter="open"]').click();
      await page.locator(".todo", { hasText: "交电费" }).locator("[data-done]").click();
      await until(
        async () => (await page.locator('[data-filter="overdue"] em').textContent()) === "0",
      );
      assert.equal(await page.locator('[data-filter="overdue"]').getAttribute("class"), "nav");
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("markup in any record field, id or message shows as text; ids read back unchanged", async () => {
    const id = `q"1&amp;<b>'x`;
    const imagePath = `/api/images/x" onerror="window.pwned=3`;
    const { token } = server.createUser({ username: "ann", displayName: `<b>安</b>"` });
    const record = {
      id,
      content: `<img src=x onerror="window.pwned=1">`,
      location: "<b>地</b>",
      note: "<script>window.pwned=2</script>",
      sourceText: "<i>原</i>&amp;",
      timeText: "<u>时</u>",
      importance: "<b>",
      necessity: "<i>",
      imageUrls: [imagePath],
    };
    server.addTodo("ann", record);
    server.addTodo("ann", { id: "plain&amp", content: "普通" });
    const app = await openSignedIn(browser, server, { token, pages });
    const injected = () =>
      app.page.evaluate(() => ({
        pwned: window.pwned ?? null,
        elements: document.querySelectorAll("#app b, #app i, #app u, #app script").length,
        images: [...document.querySelectorAll("#app img")].map((image) => image.className),
      }));
    try {
      const { page } = app;
      const card = page.locator(".todo").first();
      await card.click();
      assert.deepEqual(await injected(), { pwned: null, elements: 0, images: ["thumb"] });
      assert.equal(await card.locator("h3").textContent(), record.content);
      assert.equal(await card.locator(".meta").textContent(), "<u>时</u> · <b>地</b>");
      assert.deepEqual(await card.locator(".tag").allTextContents(), ["重要性 中", "应该"]);
      assert.deepEqual(await card.locator(".more p").allTextContents(), [
        record.note,
        `原文：${record.sourceText}`,
      ]);
      const ids = await card.evaluate((element) => [
        element.dataset.open,
        element.querySelector("[data-done]").dataset.done,
        element.querySelector("[data-delete]").dataset.delete,
        element.querySelector("[data-edit]").dataset.edit,
      ]);
      assert.deepEqual(ids, [id, id, id, id]);
      assert.equal(
        await card.locator("img.thumb").getAttribute("data-src"),
        server.url + imagePath,
      );
      assert.deepEqual(await page.locator("p.quiet").allTextContents(), [
        `<b>安</b>" · 未完成 2`,
        `<b>安</b>" · 未完成 2`,
        record.note,
        `原文：${record.sourceText}`,
      ]);

      // The id also goes back to the server unchanged.
      await card.locator("[data-done]").click();
      await until(() => server.todosOf("ann").find((todo) => todo.id === id).completedAt, {
        message: "the to-do marked done on the server",
      });

      server.fault("DELETE", /^\/api\/todos\//, { status: 500, error: "<b>删不掉</b>", times: 1 });
      await page.locator(".todo", { hasText: "普通" }).locator("[data-delete]").click();
      await until(
        async () => (await page.locator(".list .status").textContent()) === "<b>删不掉</b>",
      );
      assert.equal(server.calls().find((r) => r.method === "DELETE").path, "/api/todos/plain&amp");

      const typed = `"><b>x</b><img src=x onerror="window.pwned=4">`;
      await page.locator("#search").fill(typed);
      await page.locator(".list .empty h2", { hasText: "没有匹配的待办" }).waitFor();
      await page.locator('[data-filter="open"]').click();
      assert.equal(await page.locator("#search").inputValue(), typed);
      assert.deepEqual(await injected(), { pwned: null, elements: 0, images: [] });
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

describe("render cycle", () => {
  // Marks the rendered root so a test can wait for the next full render to replace it.
  const markRoot = (page) =>
    page.evaluate(() => {
      document.getElementById("app").firstElementChild.dataset.before = "1";
    });
  const fullRenderDone = (page) =>
    page.waitForFunction(() => !document.getElementById("app").firstElementChild.dataset.before);

  test("a full render keeps focus and caret in the capture and search boxes only", async () => {
    server.createUser({ username: "ann" });
    const { token } = server.createUser({ username: "bob" });
    server.addTodo("bob", { content: "买牛奶" });
    const app = await openSignedIn(browser, server, { username: "bob", token, pages });
    try {
      const { page, host } = app;
      const cases = [
        { selector: "#capture-text", text: "明天下午买牛奶", select: [2, 5], restored: 2 },
        { selector: "#capture-text", text: "abc", select: [3, 3], restored: 3 },
        { selector: "#search", text: "牛奶", select: [1, 1], restored: 1 },
        { selector: "#search", text: "", select: [0, 0], restored: 0 },
        { selector: '#capture button[type="submit"]', restored: null },
        // A card's control hands the focus to its card, so the keyboard keeps its place.
        { selector: "[data-done]", restored: "ARTICLE" },
        { selector: "[data-filter=must]", restored: null },
      ];
      for (const [index, c] of cases.entries()) {
        const element = page.locator(c.selector).first();
        if (c.text !== undefined) await element.fill(c.text);
        await element.focus();
        if (c.select)
          await element.evaluate((box, [a, b]) => box.setSelectionRange(a, b), c.select);
        await markRoot(page);
        // Coming back to the window with new clipboard text renders the whole root.
        host.clipboard = `新的剪贴板内容第 ${index} 条`;
        await page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await fullRenderDone(page);
        const focus = await page.evaluate(() => {
          const active = document.activeElement;
          return {
            id: active?.id || active?.tagName,
            start: active?.selectionStart ?? null,
            end: active?.selectionEnd ?? null,
            value: active?.value ?? null,
          };
        });
        if (c.restored === null || c.restored === "ARTICLE") {
          assert.equal(focus.id, c.restored ?? "BODY", c.selector);
        } else {
          assert.deepEqual(
            focus,
            { id: c.selector.slice(1), start: c.restored, end: c.restored, value: c.text },
            c.selector,
          );
        }
        await page.locator("#clip-ignore").click();
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("a render after midnight names the due day anew", async () => {
    const { token } = server.createUser({ username: "cal" });
    // Over a day ahead: no due hint, so only the day's name can change.
    server.addTodo("cal", { content: "交房租", timeMillis: at(2025, 6, 17, 10, 0) });
    const app = await openSignedIn(browser, server, {
      username: "cal",
      token,
      pages,
      fixedTime: at(2025, 6, 15, 23, 59),
      timezoneId: ZONE,
    });
    try {
      const { page } = app;
      const meta = page.locator(".todo .meta");
      assert.equal(await meta.textContent(), "6月17日 10:00");
      await setPageTime(page, at(2025, 6, 16, 0, 1));
      await page.locator('[data-filter="open"]').click();
      await until(async () => (await meta.textContent()) === "明天 10:00", {
        message: "明天 after midnight",
      });
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("the search box refreshes only the list area", async () => {
    const { token } = server.createUser({ username: "ann", displayName: "安" });
    for (const content of ["买牛奶", "买花", "交报告"]) server.addTodo("ann", { content });
    const app = await openSignedIn(browser, server, { token, pages });
    try {
      const { page } = app;
      await page.locator(".todo").nth(2).waitFor();
      await page.evaluate(() => {
        window.keptNodes = ["h1", ".filters", "#capture-text", "#search", ".side p.quiet"].map(
          (selector) => document.querySelector(selector),
        );
      });
      const titles = () => page.locator(".list .todo h3").allTextContents();
      const kept = () => page.evaluate(() => window.keptNodes.every((node) => node.isConnected));

      await page.locator("#search").pressSequentially("买");
      assert.deepEqual(await titles(), ["买牛奶", "买花"]);
      assert.ok(await kept(), "heading, filters, boxes and name line are the same nodes");
      assert.deepEqual(
        await page.evaluate(() => [
          document.activeElement.id,
          document.activeElement.selectionStart,
        ]),
        ["search", 1],
      );
      assert.equal(await page.locator('[data-filter="open"] em').textContent(), "3");

      await page.locator("#search").pressSequentially("不存在");
      assert.equal(await page.locator(".list .empty h2").textContent(), "没有匹配的待办");
      assert.equal(await page.locator(".list > p.status").count(), 1);
      assert.ok(await kept());

      // Cards shown by the refresh answer clicks.
      await page.locator("#search").fill("交");
      await page.locator(".todo", { hasText: "交报告" }).click();
      await page.locator(".todo.open", { hasText: "交报告" }).waitFor();
      assert.ok(await kept());

      // A full render with nothing to show says the list is empty, search or not.
      await page.locator('[data-filter="today"]').click();
      assert.equal(await page.locator(".list .empty h2").textContent(), "这里还是空的");
      assert.equal(await page.locator("#search").inputValue(), "交");
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("thumbnails load with the token, fail quietly and release replaced object URLs", async () => {
    const { token } = server.createUser({ username: "ann" });
    const created = await fetch(`${server.url}/api/todos`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: JSON.stringify({ content: "有图", imagesBase64: [PNG_BASE64] }),
    }).then((response) => response.json());
    const [imagePath] = created.imageUrls;
    server.addTodo("ann", { content: "旧记录", imageUrls: [], imageUrl: imagePath });
    server.addTodo("ann", { content: "图不见了", imageUrls: ["/api/images/missing"] });
    server.addTodo("ann", { content: "图被拒", imageUrls: ["/api/images/refused"] });
    server.addTodo("ann", { content: "没有图", imageUrls: [] });
    server.fault("GET", "/api/images/refused", { status: 401, error: "登录已失效" });
    const app = await openSignedIn(browser, server, {
      token,
      pages,
      localStorage: { "quvira.server": `${server.url}/` },
    });
    try {
      const { page } = app;
      const thumbs = () =>
        page.locator(".todo").evaluateAll((cards) =>
          cards.map((card) => [
            card.querySelector("h3").textContent,
            [...card.querySelectorAll(".thumbs img.thumb")].map((img) => ({
              src: img.getAttribute("src"),
              width: img.naturalWidth,
            })),
            card.querySelectorAll(".thumbs").length,
          ]),
        );
      const loaded = async () => {
        await until(async () => (await page.locator("img.thumb[src]").count()) === 2, {
          message: "two thumbnails shown",
        });
        await page.waitForFunction(() =>
          [...document.querySelectorAll("img.thumb[src]")].every((img) => img.complete),
        );
        return thumbs();
      };

      const first = await loaded();
      const blob = (entry) => entry[1][0]?.src;
      assert.deepEqual(
        first.map(([title, images, frames]) => [title, images.length, frames]),
        [
          ["有图", 1, 1],
          ["旧记录", 1, 1],
          ["图不见了", 1, 1],
          ["图被拒", 1, 1],
          ["没有图", 0, 0],
        ],
      );
      for (const entry of first.slice(0, 2)) {
        assert.match(blob(entry), /^blob:/, entry[0]);
        assert.equal(entry[1][0].width, 1, entry[0]);
      }
      assert.equal(blob(first[0]) === blob(first[1]), false);
      for (const entry of first.slice(2, 4)) assert.equal(blob(entry), null, entry[0]);

      const imageRequests = server.calls().filter((r) => r.path.startsWith("/api/images/"));
      assert.deepEqual(imageRequests.map((r) => r.url).sort(), [
        imagePath,
        imagePath,
        "/api/images/missing",
        "/api/images/refused",
      ]);
      for (const request of imageRequests)
        assert.equal(request.headers.authorization, `Bearer ${token}`);
      // A refused thumbnail signs nobody out and shows no message.
      assert.equal(await page.locator(".shell").count(), 1);
      assert.equal(await page.locator(".list .status").textContent(), "");

      // Whether an object URL still serves its image (the policy admits blob: for images only).
      const fetchable = (urls) =>
        page.evaluate(
          (list) =>
            Promise.all(
              list.map(
                (url) =>
                  new Promise((resolve) => {
                    const probe = new Image();
                    probe.onload = () => resolve(true);
                    probe.onerror = () => resolve(false);
                    probe.src = url;
                  }),
              ),
            ),
          urls,
        );
      const oldUrls = first.slice(0, 2).map(blob);
      assert.deepEqual(await fetchable(oldUrls), [true, true]);

      // A full render fetches the thumbnails again and lets go of the replaced object URLs.
      await page.locator('[data-filter="open"]').click();
      const second = await loaded();
      const newUrls = second.slice(0, 2).map(blob);
      assert.notDeepEqual(newUrls, oldUrls);
      await until(async () => (await fetchable(oldUrls)).every((ok) => !ok), {
        message: "replaced object URLs released",
      });
      assert.deepEqual(await fetchable(newUrls), [true, true]);

      // So does the list-area refresh of the search box.
      await page.locator("#search").fill("图");
      await until(async () => {
        const urls = (await thumbs()).map(blob).filter(Boolean);
        return urls.length === 1 && !newUrls.includes(urls[0]);
      });
      await until(async () => (await fetchable(newUrls)).every((ok) => !ok));
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

describe("keeping the user's place", () => {
  const many = (count) => Array.from({ length: count }, (_, i) => `第 ${i + 1} 件事`);

  async function openMany(count) {
    const { token } = server.createUser({ username: "ann" });
    for (const content of many(count)) server.addTodo("ann", { content });
    const app = await openSignedIn(browser, server, { token, pages });
    await app.page
      .locator(".todo")
      .nth(count - 1)
      .waitFor();
    return app;
  }

  const listScroll = (page) => page.locator(".list").evaluate((list) => list.scrollTop);
  const focusedCard = (page) =>
    page.evaluate(
      () =>
        document.activeElement?.closest?.("article.todo")?.querySelector("h3")?.textContent ??
        document.activeElement?.tagName,
    );

  test("the status line stays in view at the bottom of a long list", async () => {
    const app = await openMany(40);
    try {
      const { page } = app;
      await page.locator(".todo", { hasText: "第 40 件事" }).locator("[data-delete]").click();
      await page.locator(".list p.status", { hasText: "已删除，可撤销" }).waitFor();
      for (const scroll of [0, 600]) {
        await page.locator(".list").evaluate((list, top) => (list.scrollTop = top), scroll);
        const seen = await page.evaluate(() => {
          const list = document.querySelector(".list").getBoundingClientRect();
          const status = document.querySelector(".list p.status");
          const box = status.getBoundingClientRect();
          const atMiddle = document.elementFromPoint(box.x + 20, box.y + box.height / 2);
          return {
            top: box.top,
            bottom: box.bottom,
            listBottom: list.bottom,
            onTop: atMiddle === status,
          };
        });
        assert.ok(seen.bottom <= seen.listBottom + 0.5, `scrolled to ${scroll}: inside the list`);
        assert.ok(seen.top >= seen.listBottom - 60, `scrolled to ${scroll}: at its bottom edge`);
        assert.ok(seen.onTop, `scrolled to ${scroll}: not hidden under the cards`);
      }
    } finally {
      await app.close();
    }
  });

  test("a tick or a delete keeps the list where it was scrolled; a new filter starts at the top", async () => {
    const app = await openMany(40);
    try {
      const { page } = app;
      const actions = [
        ["tick", (card) => card.locator("[data-done]").click(), "第 12 件事"],
        ["delete", (card) => card.locator("[data-delete]").click(), "第 14 件事"],
      ];
      for (const [name, act, content] of actions) {
        await page.locator(".list").evaluate((list) => (list.scrollTop = 700));
        const card = page.locator(".todo", { hasText: new RegExp(`^\\s*${content}`) });
        await card.locator("h3", { hasText: content }).waitFor();
        await act(card);
        await page.locator(".todo h3", { hasText: new RegExp(`^${content}$`) }).waitFor({
          state: "detached",
        });
        assert.equal(await listScroll(page), 700, name);
      }
      await page.locator('[data-filter="must"]').click();
      await page.locator('[data-filter="open"]').click();
      assert.equal(await listScroll(page), 0);
    } finally {
      await app.close();
    }
  });

  test("cards work from the keyboard, and the focus stays on a card after an action", async () => {
    const app = await openMany(5);
    try {
      const { page } = app;
      const card = (n) =>
        page.locator(".todo", { has: page.locator("h3", { hasText: `第 ${n} 件事` }) });
      await card(1).focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      assert.equal(await focusedCard(page), "第 3 件事");
      await page.keyboard.press("ArrowUp");
      assert.equal(await focusedCard(page), "第 2 件事");

      // Enter opens the card and closes it again; the focus stays on it.
      await page.keyboard.press("Enter");
      await card(2).locator("[data-edit]").waitFor();
      assert.equal(await focusedCard(page), "第 2 件事");
      await page.keyboard.press("Enter");
      await card(2).locator("[data-edit]").waitFor({ state: "detached" });
      assert.equal(await focusedCard(page), "第 2 件事");

      // Ticked from the keyboard, the card leaves the open list: its neighbour takes the focus.
      await card(2).locator("[data-done]").focus();
      await page.keyboard.press("Space");
      await card(2).waitFor({ state: "detached" });
      assert.equal(await focusedCard(page), "第 3 件事");

      // Deleted from the keyboard: the focus goes to the card that took its place.
      await card(3).locator("[data-delete]").focus();
      await page.keyboard.press("Enter");
      await page.locator("#undo").waitFor();
      assert.equal(await focusedCard(page), "第 4 件事");
      // The last card deleted: the focus goes to the one above.
      await card(5).locator("[data-delete]").focus();
      await page.keyboard.press("Enter");
      await card(5).waitFor({ state: "detached" });
      assert.equal(await focusedCard(page), "第 4 件事");
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("a long list draws in full the rows near the view, and scrolling or the keys bring in others", async () => {
    const app = await openMany(1000);
    try {
      const { page } = app;
      // Rows drawn in full show their title; the others are boxes of a row's height.
      const rows = () =>
        page.evaluate(() => {
          const list = document.querySelector(".list").getBoundingClientRect();
          return [...document.querySelectorAll(".group > .todo")].map((row) => {
            const box = row.getBoundingClientRect();
            return {
              text: row.querySelector("h3").textContent,
              drawn: row.querySelector("h3").getBoundingClientRect().height > 0,
              top: Math.round(box.top - list.top + document.querySelector(".list").scrollTop),
              height: Math.round(box.height),
              inView: box.bottom > list.top && box.top < list.bottom,
            };
          });
        });
      const first = await rows();
      assert.deepEqual(
        first.map((row) => row.text),
        many(1000),
      );
      assert.ok(first.filter((row) => row.inView).every((row) => row.drawn));
      const drawn = first.filter((row) => row.drawn).length;
      assert.ok(drawn >= 10 && drawn < 200, `${drawn} rows drawn`);
      assert.ok(!first[999].drawn);

      // Rows that were drawn keep their height when they are no longer drawn: nothing moves.
      // The row holding the focus stays drawn, so the focus stays where it was.
      const second = await page.locator(".todo").nth(1).getAttribute("data-open");
      await page.locator(".todo").nth(1).locator("[data-done]").focus();
      await page.locator(".list").evaluate((list) => (list.scrollTop = list.clientHeight * 4));
      await until(async () => !(await rows())[0].drawn, {
        message: "the first row no longer drawn",
      });
      const middle = await rows();
      for (let i = 0; i < drawn; i += 1) assert.equal(middle[i].top, first[i].top, `row ${i + 1}`);
      assert.ok(middle[1].drawn);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.done), second);

      await page.locator(".list").evaluate((list) => (list.scrollTop = list.scrollHeight));
      await until(async () => (await rows())[999].drawn, { message: "the last row drawn" });
      assert.ok((await rows())[999].inView);
      await page.locator(".list").evaluate((list) => (list.scrollTop = 0));
      await until(async () => (await rows())[0].drawn, { message: "the first row drawn again" });

      // The arrow keys walk past the rows drawn at first; each row they reach is drawn and seen.
      await page.locator(".todo").first().focus();
      for (let i = 0; i < drawn + 5; i += 1) await page.keyboard.press("ArrowDown");
      const reached = `第 ${drawn + 6} 件事`;
      assert.equal(await focusedCard(page), reached);
      const row = (await rows()).find((r) => r.text === reached);
      assert.ok(row.drawn && row.inView, JSON.stringify(row));

      // A search that leaves a short list draws all of it.
      await page.locator("#search").fill("第 99");
      await until(async () => (await rows()).length === 11, { message: "11 matches" });
      assert.ok((await rows()).every((r) => r.drawn));
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("a jump into the middle of a long list shows every row in the next picture", async () => {
    const { token } = server.createUser({ username: "ann" });
    for (let i = 1; i <= 10000; i += 1) {
      server.addTodo("ann", { content: `第 ${i} 件事`, location: i % 2 ? "办公室" : null });
    }
    const app = await openSignedIn(browser, server, { token, pages });
    try {
      const { page } = app;
      page.setDefaultTimeout(120000);
      await page.locator(".todo").nth(9999).waitFor({ state: "attached" });
      const list = await page.locator(".list").boundingBox();
      for (const share of [0.5, 0.9]) {
        await page.locator(".list").evaluate((element, part) => {
          element.scrollTop = Math.round(element.scrollHeight * part);
        }, share);
        const picture = await page.screenshot({ clip: list });
        // A row left blank is a whole card high (over 80px); the gap between two rows' text
        // is not.
        const blank = await tallestBlankBand(page, picture);
        assert.ok(blank < 80, `scrolled to ${share}: ${blank} rows without text`);
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});
