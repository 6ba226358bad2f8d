// Quick capture: the capture form, the ingest it starts, and what happens to the sentence when
// the ingest cannot start or fails.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { holdNextRequest, ingestBodies, openWorkspace } from "../support/capture-kit.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";

const { browser, server, pages, keep } = await usePageSuite();
let app;

const captureBox = () => quviraPage(app.page).captureBox;
const heading = (text) => quviraPage(app.page).heading(text);

async function waitForStatus(text) {
  await app.page.locator(".status", { hasText: text }).waitFor();
}

describe("capture form", () => {
  test("Enter in either box or the button sends the capture box's trimmed text", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    const cases = [
      ["Enter in the capture box", "  明天上午九点交房租  ", () => captureBox().press("Enter")],
      [
        "Enter in the search box",
        "周五前 寄出合同\t",
        () => app.page.locator("#search").press("Enter"),
      ],
      [
        "the 记下 button",
        " 给妈妈打电话",
        () => app.page.locator('#capture button[type="submit"]').click(),
      ],
    ];
    for (const [name, typed, submit] of cases) {
      const sent = typed.trim();
      await captureBox().fill(typed);
      await app.page.locator("#search").focus();
      await submit();
      await heading(sent).waitFor();
      assert.deepEqual(ingestBodies(server).at(-1), { text: sent }, name);
      const request = server.calls().findLast((entry) => entry.path === "/api/ingest");
      assert.equal(request.headers.authorization, `Bearer ${app.token}`, name);
      assert.match(request.headers["content-type"], /^application\/json/, name);
      assert.equal(await quviraPage(app.page).statusText(), "已记入 1 条", name);
      assert.equal(await captureBox().inputValue(), "", name);
    }
    assert.equal(ingestBodies(server).length, cases.length);
  });

  test("a pasted list keeps its line breaks and becomes one to-do per line", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"], {
      origin: pages.url,
    });
    const list = "买牛奶\r\n交电费\n\n  给妈妈打电话  ";
    await app.page.evaluate((text) => navigator.clipboard.writeText(text), list);
    await captureBox().fill("今天：");
    await captureBox().press("End");
    await app.page.keyboard.press("Control+V");
    assert.equal(await captureBox().inputValue(), "今天：买牛奶\n交电费\n\n  给妈妈打电话  ");
    assert.equal(await captureBox().getAttribute("rows"), "4", "the box shows the lines");

    // Shift+Enter adds a line; Enter sends.
    await app.page.keyboard.press("Shift+Enter");
    await app.page.keyboard.type("取快递");
    await captureBox().press("Enter");
    await heading("取快递").waitFor();
    assert.deepEqual(ingestBodies(server), [
      { text: "今天：买牛奶\n交电费\n\n  给妈妈打电话  \n取快递" },
    ]);
    assert.equal(await quviraPage(app.page).statusText(), "已记入 4 条");
    assert.equal(await captureBox().inputValue(), "");
    assert.equal(await captureBox().getAttribute("rows"), "1");
  });

  test("a sentence given back after a failure keeps its line breaks, the first one too", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    server.fault("POST", "/api/ingest", { status: 502, error: "模型暂时不可用", times: 1 });
    await captureBox().fill("  \n第一行\n第二行");
    await captureBox().press("Enter");
    await waitForStatus("模型暂时不可用");
    assert.equal(await captureBox().inputValue(), "第一行\n第二行");
    await captureBox().fill("\n\n中间有空行");
    await app.page.locator('[data-filter="today"]').click();
    assert.equal(
      await captureBox().inputValue(),
      "\n\n中间有空行",
      "a render keeps leading breaks",
    );
  });

  test("blank input sends nothing and only moves the focus to the capture box", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    const cases = [
      ["empty box, Enter in the search box", "", () => app.page.locator("#search").press("Enter")],
      ["spaces, Enter in the capture box", "   ", () => captureBox().press("Enter")],
      [
        "spaces, the 记下 button",
        "  ",
        () => app.page.locator('#capture button[type="submit"]').click(),
      ],
    ];
    for (const [name, typed, submit] of cases) {
      await captureBox().fill(typed);
      await app.page.locator("#search").focus();
      await submit();
      assert.equal(await app.page.evaluate(() => document.activeElement?.id), "capture-text", name);
      assert.equal(await quviraPage(app.page).statusText(), "", name);
    }
    // A real capture afterwards is the only ingest the server sees.
    await captureBox().fill("买牛奶");
    await captureBox().press("Enter");
    await heading("买牛奶").waitFor();
    assert.deepEqual(ingestBodies(server), [{ text: "买牛奶" }]);
  });

  test("the count message reads the reply's count, and 0 when the reply has none", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    // Neighbouring cases expect different texts, so each wait sees its own answer.
    const cases = [
      [{ count: 3 }, "已记入 3 条"],
      [{}, "已记入 0 条"],
      [{ count: 2, todos: [] }, "已记入 2 条"],
      [{ count: null }, "已记入 0 条"],
    ];
    for (const [reply, message] of cases) {
      server.fault("POST", "/api/ingest", { status: 200, body: reply, times: 1 });
      await captureBox().fill("整理书架");
      await captureBox().press("Enter");
      await waitForStatus(message);
    }
    assert.equal(ingestBodies(server).length, cases.length);
  });

  test("a capture keeps the filter and the search text and reloads the list", async () => {
    app = keep(await openWorkspace(browser, { server, pages, todos: [{ content: "旧的报告" }] }));
    await app.page.locator('[data-filter="done"]').click();
    await app.page.locator("#search").fill("报告");
    await captureBox().fill("写季度报告");
    await captureBox().press("Enter");
    await waitForStatus("已记入 1 条");
    assert.equal(await app.page.locator("h1").textContent(), "已完成");
    assert.equal(await app.page.locator("#search").inputValue(), "报告");
    assert.equal(await heading("写季度报告").count(), 0, "not done, so not under 已完成");

    await app.page.locator('[data-filter="open"]').click();
    await heading("写季度报告").waitFor();
    assert.equal(await heading("旧的报告").count(), 1);
  });

  test("a half-typed sentence survives renders and visits to other views", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    await captureBox().fill("下周三 牙医");
    await app.page.locator('[data-filter="today"]').click();
    await quviraPage(app.page).choose("account");
    await app.page.locator("#back").click();
    await quviraPage(app.page).choose("new");
    await app.page.locator("#back").click();
    assert.equal(await captureBox().inputValue(), "下周三 牙医");
    assert.deepEqual(ingestBodies(server), []);
  });
});

describe("when the ingest cannot run or fails", () => {
  test("a capture made while another operation runs stays in the box and can be sent later", async () => {
    const busyWith = [
      [
        "an ingest",
        "/api/ingest",
        "POST",
        async () => {
          await captureBox().fill("先记的一句");
          await captureBox().press("Enter");
        },
      ],
      [
        "a deletion",
        /^\/api\/todos\/[^/]+$/,
        "DELETE",
        () => app.page.locator("[data-delete]").first().click(),
      ],
    ];
    for (const [name, pathEnd, method, start] of busyWith) {
      server.reset();
      app = keep(await openWorkspace(browser, { server, pages, todos: [{ content: "旧事" }] }));
      const hold = await holdNextRequest(app.page, method, pathEnd);
      await start();
      await hold.held();

      await captureBox().fill("后来的一句");
      await captureBox().press("Enter");
      await hold.release();
      await app.page.locator(".status", { hasText: /已记入|已删除/ }).waitFor();
      assert.equal(await captureBox().inputValue(), "后来的一句", name);

      await captureBox().press("Enter");
      await heading("后来的一句").waitFor();
      const expected = name === "an ingest" ? ["先记的一句", "后来的一句"] : ["后来的一句"];
      assert.deepEqual(
        ingestBodies(server).map((body) => body.text),
        expected,
        name,
      );
      assert.deepEqual(app.errors, [], name);
      await app.close();
      app = null;
    }
  });

  test("a failed capture shows the message and gives the sentence back to an empty box", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    server.fault("POST", "/api/ingest", { status: 502, error: "模型暂时不可用", times: 1 });
    await captureBox().fill("  明早 交水电费 ");
    await captureBox().press("Enter");
    await waitForStatus("模型暂时不可用");
    assert.equal(await captureBox().inputValue(), "明早 交水电费");

    // Sending it again works.
    await captureBox().press("Enter");
    await heading("明早 交水电费").waitFor();
    assert.deepEqual(ingestBodies(server), [{ text: "明早 交水电费" }, { text: "明早 交水电费" }]);
  });

  test("while a capture is sent the button says so, and the box takes the next sentence", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    const button = app.page.locator('#capture button[type="submit"]');
    const hold = await holdNextRequest(app.page, "POST", "/api/ingest");
    await captureBox().fill("第一句");
    await captureBox().press("Enter");
    await hold.held();
    assert.equal(await button.textContent(), "记下中…");
    assert.equal(await button.isDisabled(), true);
    assert.equal(await captureBox().inputValue(), "", "the sentence in flight left the box");

    await captureBox().pressSequentially("第二句");
    await captureBox().press("Enter");
    await hold.release();
    await heading("第一句").waitFor();
    assert.equal(await captureBox().inputValue(), "第二句", "not glued to the first");
    assert.equal(await button.textContent(), "记下");
    assert.equal(await button.isDisabled(), false);
    assert.deepEqual(ingestBodies(server), [{ text: "第一句" }], "Enter meanwhile sent nothing");

    await captureBox().press("Enter");
    await heading("第二句").waitFor();
    assert.deepEqual(ingestBodies(server), [{ text: "第一句" }, { text: "第二句" }]);
  });

  test("a failed capture leaves alone what was typed while it ran", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    server.fault("POST", "/api/ingest", { status: 500, error: "服务忙", times: 1 });
    const hold = await holdNextRequest(app.page, "POST", "/api/ingest");
    await captureBox().fill("第一句");
    await captureBox().press("Enter");
    await hold.held();
    await captureBox().fill("正在写的第二句");
    await hold.release();
    await waitForStatus("服务忙");
    assert.equal(await captureBox().inputValue(), "正在写的第二句");
  });

  test("a list load that fails after the ingest replaces the count message and frees the form", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    server.fault("GET", "/api/todos", { status: 500, error: "列表暂不可用", times: 1 });
    await captureBox().fill("订机票");
    await captureBox().press("Enter");
    await waitForStatus("列表暂不可用");

    await captureBox().fill("订酒店");
    await captureBox().press("Enter");
    await heading("订酒店").waitFor();
    assert.equal(await quviraPage(app.page).statusText(), "已记入 1 条");
    assert.equal(await heading("订机票").count(), 1);
  });
});
