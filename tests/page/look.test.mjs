// The page's look: the document, the palette, the frame and its narrow layout, the rows, cards,
// thumbnails, focus ring and precedence rules, checked in Chromium and, where the host's test
// tool is built, in WebKit. Each scene also leaves a screenshot under test-output/look/ for a
// person to look at.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";
import { after, afterEach, before, describe, test } from "node:test";
import { runPage, webkitRun } from "../host/run-page.mjs";
import { tallestBlankBand } from "../support/blank-rows.mjs";
import { builtPageDir, openApp, signIn, zonedTime } from "../support/harness.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";
import { PAGE_UNTIL } from "../support/until.mjs";

const SHOTS = fileURLToPath(new URL("../../test-output/look/", import.meta.url));
const NOW = zonedTime("Asia/Shanghai", 2026, 3, 10, 9, 30);
const HOUR = 60 * 60 * 1000;
const WIDE = { width: 1120, height: 760 };
const NARROW = { width: 860, height: 760 };

const RED = "rgb(255, 59, 48)";
const INK = "rgb(28, 28, 30)";
const MUTED = "rgb(142, 142, 147)";
const LINE = "rgb(229, 229, 234)";
const RING = "rgba(0, 122, 255, 0.18) 0px 0px 0px 3px";

const LONG_OFFER =
  "明天上午十点在三号会议室和产品、设计、测试一起过一遍新版首页的交互稿，会后把结论整理成文档发到项目群里，并且约好下周二的复盘时间";
const LONG_TITLE =
  "把上周会议纪要里所有没有负责人的事项逐条确认负责人并同步到项目群里，顺便提醒大家周五之前更新各自的进度表和风险清单";

const { browser, pages, server } = await usePageSuite({ reset: false });
mkdirSync(SHOTS, { recursive: true });

/** A small RGB PNG whose colour depends on `hue` (0..5), so the thumbnails tell apart. */
function png(hue, size = 48) {
  const base = [
    [255, 149, 0],
    [52, 199, 89],
    [0, 122, 255],
    [175, 82, 222],
    [255, 45, 85],
    [90, 200, 250],
  ][hue % 6];
  const raw = Buffer.alloc((size * 3 + 1) * size);
  for (let y = 0; y < size; y += 1) {
    const row = y * (size * 3 + 1);
    for (let x = 0; x < size; x += 1) {
      const shade = 0.65 + (0.35 * (x + y)) / (2 * size);
      for (let c = 0; c < 3; c += 1) raw[row + 1 + x * 3 + c] = Math.round(base[c] * shade);
    }
  }
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Adds a to-do for the account of `token` through the server's API; returns its id. */
async function addTodo(token, content, fields = {}) {
  const response = await fetch(`${server.url}/api/todos`, {
    method: "POST",
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: JSON.stringify({ content, ...fields }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).id;
}

/**
 * An account (password "secret1") holding one of each kind of row around `now`: a late must-do,
 * a must-do, a late one, one with five images, one with a note, a long title, two done ones
 * and enough plain ones to make the list scroll. Returns the ids by content.
 */
async function seedAccount(username, now) {
  const { token } = server.createUser({ username, password: "secret1", displayName: "林小满" });
  const ids = { token };
  const add = async (content, fields) => (ids[content] = await addTodo(token, content, fields));
  await add("提交季度报告给财务", {
    timeMillis: now - 2 * HOUR,
    timeText: "今天早上",
    location: "办公室",
    importance: "high",
    necessity: "must",
  });
  await add("和设计组对齐首页改版", {
    timeMillis: now + 5.5 * HOUR,
    location: "三号会议室",
    necessity: "must",
  });
  await add("给房东转账", { timeMillis: now - 26 * HOUR, importance: "low" });
  await add("整理白板照片", {
    timeMillis: now + 30 * HOUR,
    necessity: "optional",
    imagesBase64: [0, 1, 2, 3, 4].map((hue) => png(hue).toString("base64")),
  });
  await add("买牛奶和鸡蛋", { note: "全脂牛奶两盒\n鸡蛋一板", sourceText: "下班买牛奶和鸡蛋" });
  await add(LONG_TITLE, { timeMillis: now + 50 * HOUR });
  for (const content of ["预约体检", "退掉多余的快递"])
    await add(content, { timeMillis: now - 30 * HOUR, completedAt: now - 20 * HOUR });
  for (let index = 1; index <= 6; index += 1) await add(`读完第 ${index} 章`);
  return ids;
}

function shot(page, name) {
  return page.screenshot({ path: `${SHOTS}chromium-${name}.png` });
}

function style(page, selector, properties) {
  return page.$eval(
    selector,
    (element, names) => {
      const computed = getComputedStyle(element);
      return Object.fromEntries(names.map((name) => [name, computed.getPropertyValue(name)]));
    },
    properties,
  );
}

function box(page, selector) {
  return page.$eval(selector, (element) => {
    const { x, y, width, height } = element.getBoundingClientRect();
    return { x, y, width, height };
  });
}

describe("signed out", () => {
  let app;
  before(async () => {
    app = await openApp(browser, { pages });
    await app.page.locator("#login-form").waitFor();
  });
  after(() => app?.close());
  afterEach(() => app.page.setViewportSize(WIDE));

  test("the document loads the stylesheet and the module as listed", async () => {
    const documentShape = await app.page.evaluate(() => ({
      doctype: document.doctype?.name,
      lang: document.documentElement.lang,
      charset: document.querySelector("meta[charset]")?.getAttribute("charset"),
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      title: document.title,
      stylesheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((link) =>
        link.getAttribute("href"),
      ),
      body: [...document.body.children].map((element) =>
        element.tagName === "SCRIPT"
          ? `script ${element.type} ${element.getAttribute("src")}`
          : `${element.tagName.toLowerCase()}#${element.id}`,
      ),
    }));
    assert.deepEqual(documentShape, {
      doctype: "html",
      lang: "zh-CN",
      charset: "UTF-8",
      viewport: "width=device-width, initial-scale=1.0",
      title: "Quvira",
      stylesheets: ["styles.css?v=3"],
      body: ["div#app", "script module app.js?v=3"],
    });
    assert.deepEqual(app.errors, []);
  });

  test("the palette and the base rules", async () => {
    const { page } = app;
    const palette = {
      "--bg": "#f5f5f7",
      "--card": "#ffffff",
      "--ink": "#1c1c1e",
      "--muted": "#8e8e93",
      "--line": "#e5e5ea",
      "--soft": "#f2f2f7",
      "--blue": "#007aff",
      "--danger": "#ff3b30",
      "--shadow": "0 12px 40px rgba(0, 0, 0, 0.06)",
    };
    const root = await style(page, ":root", [...Object.keys(palette), "color-scheme"]);
    for (const [name, value] of Object.entries(palette))
      assert.equal(root[name].trim().toLowerCase(), value, name);
    assert.equal(root["color-scheme"], "light");
    const font = await page.$eval(":root", (element) => getComputedStyle(element).fontFamily);
    assert.match(font, /^-apple-system, BlinkMacSystemFont, "SF Pro Text", "PingFang SC"/);
    assert.match(font, /"Noto Sans SC", sans-serif$/);

    assert.deepEqual(
      await style(page, "body", ["margin-top", "background-color", "color", "height"]),
      {
        "margin-top": "0px",
        "background-color": "rgb(245, 245, 247)",
        color: INK,
        height: "760px",
      },
    );
    assert.equal((await box(page, "#app")).height, 760);
    assert.deepEqual(
      await style(page, '#login-form [name="server"]', ["box-sizing", "font-family", "color"]),
      { "box-sizing": "border-box", "font-family": font, color: INK },
    );
    assert.equal((await style(page, "#register", ["cursor"])).cursor, "pointer");
  });

  test("the sign-in panel is centred, 440 wide at most, with its own padding and shadow", async () => {
    const { page } = app;
    for (const viewport of [WIDE, NARROW, { width: 400, height: 760 }]) {
      await page.setViewportSize(viewport);
      const panel = await box(page, "#login-form");
      const expectedWidth = Math.min(440, viewport.width - 64);
      assert.equal(panel.width, expectedWidth, `${viewport.width}`);
      assert.ok(Math.abs(panel.x + panel.width / 2 - viewport.width / 2) <= 1, "centred across");
      if (panel.height < viewport.height - 64)
        assert.ok(Math.abs(panel.y + panel.height / 2 - viewport.height / 2) <= 1, "centred down");
    }
    assert.deepEqual(
      await style(page, "#login-form", ["padding-top", "padding-left", "box-shadow", "gap"]),
      {
        "padding-top": "28px",
        "padding-left": "28px",
        "box-shadow": "rgba(0, 0, 0, 0.06) 0px 12px 40px 0px",
        gap: "12px",
      },
    );
    assert.deepEqual(await style(page, ".field > span", ["color", "font-size"]), {
      color: MUTED,
      "font-size": "12px",
    });
    for (const viewport of [WIDE, NARROW]) {
      await page.setViewportSize(viewport);
      await shot(page, `signin-${viewport.width}`);
    }
  });
});

describe("signed in", () => {
  let app;
  let page;
  const ids = {};

  before(async () => {
    Object.assign(ids, await seedAccount("look", NOW));

    app = await openApp(browser, { pages, fixedTime: NOW });
    page = app.page;
    app.host.clipboard = LONG_OFFER;
    await signIn(page, { server: server.url, username: "look", password: "secret1" });
    await page.locator("#clip-parse").waitFor();
    await page.click(`[data-delete="${ids[LONG_TITLE]}"]`);
    await page.locator("#undo").waitFor();
    await thumbsLoaded();
  });
  after(() => app?.close());
  afterEach(async () => {
    await page.setViewportSize(WIDE);
    await page.mouse.move(0, 0);
  });

  const row = (content) => `[data-open="${ids[content]}"]`;

  async function thumbsLoaded() {
    await page.waitForFunction(() =>
      [...document.querySelectorAll(".thumb")].every(
        (image) => image.complete && image.naturalWidth > 0,
      ),
    );
    await page.evaluate(() => document.fonts.ready);
  }

  async function chooseFilter(name) {
    await page.click(`[data-filter="${name}"]`);
    await page.locator(`[data-filter="${name}"].active`).waitFor();
    await thumbsLoaded();
  }

  test("a 240px side bar beside the main area, one column at 860 and below", async () => {
    const cases = [
      [WIDE, true],
      [{ width: 861, height: 760 }, true],
      [NARROW, false],
      [{ width: 700, height: 760 }, false],
    ];
    for (const [viewport, twoColumns] of cases) {
      await page.setViewportSize(viewport);
      const side = await box(page, ".side");
      const main = await box(page, ".main");
      const border = await style(page, ".side", [
        "border-right-width",
        "border-right-style",
        "border-right-color",
        "border-bottom",
      ]);
      const label = `${viewport.width} wide`;
      if (twoColumns) {
        assert.deepEqual(side, { x: 0, y: 0, width: 240, height: 760 }, label);
        assert.deepEqual(main, { x: 240, y: 0, width: viewport.width - 240, height: 760 }, label);
        // 0.5px; an engine may draw it as one device pixel.
        assert.ok(parseFloat(border["border-right-width"]) > 0, label);
        assert.equal(border["border-right-style"], "solid", label);
        assert.equal(border["border-right-color"], "rgba(0, 0, 0, 0.08)", label);
      } else {
        assert.equal(side.width, viewport.width, label);
        assert.equal(main.width, viewport.width, label);
        assert.equal(main.x, 0, label);
        assert.ok(main.y >= side.y + side.height, `${label}: the side bar stands above`);
        assert.equal(border["border-right-width"], "0px", label);
        assert.equal(border["border-bottom"], `1px solid ${LINE}`, label);
      }
      // Only the list scrolls; the window itself does not.
      const scroll = await page.evaluate(() => {
        const list = document.querySelector(".list");
        return {
          page: document.scrollingElement.scrollHeight,
          list: list.scrollHeight > list.clientHeight,
          listBottom: list.getBoundingClientRect().bottom,
          listHeight: list.getBoundingClientRect().height,
        };
      });
      assert.equal(scroll.page, 760, label);
      assert.equal(scroll.list, true, `${label}: the list overflows and scrolls`);
      assert.ok(scroll.listHeight >= 80, `${label}: the list keeps room beside both cards`);
      assert.ok(Math.abs(scroll.listBottom - 760) <= 1, `${label}: the list reaches the bottom`);
    }
    for (const viewport of [WIDE, NARROW]) {
      await page.setViewportSize(viewport);
      await shot(page, `workspace-${viewport.width}`);
    }
  });

  test("row marks: late wins over must; meta and tags follow the row", async () => {
    const marks = {
      提交季度报告给财务: RED,
      和设计组对齐首页改版: INK,
      给房东转账: RED,
      买牛奶和鸡蛋: "rgba(0, 0, 0, 0)",
    };
    for (const [content, colour] of Object.entries(marks)) {
      const mark = await style(page, `${row(content)} .mark`, [
        "background-color",
        "width",
        "height",
        "border-radius",
        "margin-top",
      ]);
      assert.deepEqual(
        mark,
        {
          "background-color": colour,
          width: "8px",
          height: "8px",
          "border-radius": "50%",
          "margin-top": "6px",
        },
        content,
      );
    }
    assert.equal((await style(page, `${row("给房东转账")} .meta`, ["color"])).color, RED);
    assert.equal(
      (await style(page, `${row("和设计组对齐首页改版")} .meta`, ["color"])).color,
      MUTED,
    );
    assert.deepEqual(
      await style(page, `${row("提交季度报告给财务")} .tag.must`, [
        "background-color",
        "color",
        "font-weight",
      ]),
      { "background-color": "rgb(243, 243, 242)", color: "rgb(17, 17, 17)", "font-weight": "600" },
    );
    assert.deepEqual(
      await style(page, `${row("买牛奶和鸡蛋")} .tag`, [
        "background-color",
        "color",
        "border-radius",
      ]),
      {
        "background-color": "rgb(242, 242, 247)",
        color: "rgb(102, 102, 102)",
        "border-radius": "999px",
      },
    );
    const columns = await style(page, row("买牛奶和鸡蛋"), ["grid-template-columns", "padding"]);
    assert.match(columns["grid-template-columns"], /^8px 18px \d+(\.\d+)?px \d+(\.\d+)?px$/);
    assert.equal(columns.padding, "14px 16px");
    // A hairline between rows, none above the first.
    const lines = await page.$$eval(".group > .todo", (rows) =>
      rows.map((element) => getComputedStyle(element).boxShadow),
    );
    assert.equal(lines[0], "none");
    assert.ok(lines.slice(1).every((shadow) => shadow === `${LINE} 0px 0.5px 0px 0px inset`));

    // An expanded row keeps the note's line breaks.
    await page.click(`${row("买牛奶和鸡蛋")} h3`);
    await page.locator(`${row("买牛奶和鸡蛋")} .more`).waitFor();
    assert.equal(
      (await style(page, `${row("买牛奶和鸡蛋")} .more .quiet`, ["white-space"]))["white-space"],
      "pre-wrap",
    );
    await page.click(`${row("买牛奶和鸡蛋")} h3`);
    await page.locator(`${row("买牛奶和鸡蛋")} .more`).waitFor({ state: "detached" });
  });

  test("a done row is dimmed with its title struck through", async () => {
    await chooseFilter("done");
    try {
      const done = await page.$$eval(".todo.done", (rows) =>
        rows.map((element) => {
          const title = getComputedStyle(element.querySelector("h3"));
          return [getComputedStyle(element).opacity, title.textDecorationLine, title.color];
        }),
      );
      assert.equal(done.length, 2);
      for (const seen of done) assert.deepEqual(seen, ["0.5", "line-through", MUTED]);
      for (const viewport of [WIDE, NARROW]) {
        await page.setViewportSize(viewport);
        await shot(page, `done-${viewport.width}`);
      }
    } finally {
      await chooseFilter("open");
    }
  });

  test("thumbnails: 52px, cropped, three to a line, aligned to the right", async () => {
    for (const viewport of [WIDE, NARROW]) {
      await page.setViewportSize(viewport);
      const seen = await page.$eval(`${row("整理白板照片")} .thumbs`, (thumbs) => {
        const right = thumbs.getBoundingClientRect().right;
        return [...thumbs.children].map((image) => {
          const rect = image.getBoundingClientRect();
          const computed = getComputedStyle(image);
          return {
            top: rect.top,
            gapToRight: right - rect.right,
            size: `${rect.width}x${rect.height}`,
            fit: computed.objectFit,
            radius: computed.borderRadius,
          };
        });
      });
      assert.equal(seen.length, 5);
      for (const image of seen)
        assert.deepEqual([image.size, image.fit, image.radius], ["52x52", "cover", "14px"]);
      const [first, second, third, fourth, fifth] = seen;
      assert.ok(first.top === second.top && second.top === third.top, "three on the first line");
      assert.equal(fourth.top, first.top + 58, "the rest below, 6px apart");
      assert.equal(fifth.top, fourth.top);
      assert.deepEqual(
        seen.map((image) => image.gapToRight),
        [116, 58, 0, 58, 0],
        "right-aligned with 6px gaps",
      );
    }
  });

  test("the offer and undo cards keep their text on one line, cut with an ellipsis", async () => {
    for (const viewport of [WIDE, NARROW]) {
      await page.setViewportSize(viewport);
      const cards = await page.$$eval(".main > .undo", (elements) =>
        elements.map((card) => {
          const text = card.querySelector("span");
          const computed = getComputedStyle(text);
          const cardRect = card.getBoundingClientRect();
          const buttons = [...card.querySelectorAll("button")].map((button) =>
            button.getBoundingClientRect(),
          );
          return {
            text: text.textContent.slice(0, 4),
            look: [computed.textOverflow, computed.whiteSpace, computed.overflowX],
            cut: text.scrollWidth > text.clientWidth,
            oneLine: text.getBoundingClientRect().height < 2 * parseFloat(computed.fontSize),
            buttonsInside: buttons.every(
              (rect) => rect.right <= cardRect.right && rect.left >= cardRect.left,
            ),
            buttonsOneLine: buttons.every((rect) => rect.height < 60),
          };
        }),
      );
      assert.deepEqual(
        cards.map((card) => card.text),
        ["剪贴板：", "已删除「"],
      );
      for (const card of cards) {
        const label = `${viewport.width}: ${card.text}`;
        assert.deepEqual(card.look, ["ellipsis", "nowrap", "hidden"], label);
        assert.equal(card.cut, true, label);
        assert.equal(card.oneLine, true, label);
        assert.equal(card.buttonsInside, true, label);
        assert.equal(card.buttonsOneLine, true, label);
      }
    }
    const margins = await style(page, ".main > .undo", ["margin", "display", "gap"]);
    assert.deepEqual(margins, { margin: "0px 28px 12px", display: "flex", gap: "12px" });
  });

  test("filter counts: the overdue count is red until its filter is chosen", async () => {
    const counts = () =>
      page.$$eval(".nav", (navs) =>
        Object.fromEntries(
          navs.map((nav) => [
            nav.dataset.filter,
            [getComputedStyle(nav.querySelector("em")).color, nav.querySelector("em").textContent],
          ]),
        ),
      );
    assert.deepEqual(await counts(), {
      open: [MUTED, "11"],
      today: [MUTED, "2"],
      must: [MUTED, "2"],
      overdue: [RED, "2"],
      done: [MUTED, "2"],
    });
    assert.deepEqual(await style(page, ".nav.active", ["background-color", "color"]), {
      "background-color": "rgba(0, 0, 0, 0.06)",
      color: INK,
    });
    assert.equal((await style(page, '[data-filter="today"]', ["color"])).color, "rgb(51, 51, 51)");
    await chooseFilter("overdue");
    try {
      assert.deepEqual((await counts()).overdue, [MUTED, "2"]);
    } finally {
      await chooseFilter("open");
    }
  });

  test("the focus ring on the capture box, the search box, form fields and text areas", async () => {
    const ring = async (selector) => {
      await page.focus(selector);
      const seen = await style(page, selector, ["box-shadow", "outline-style"]);
      return [seen["box-shadow"], seen["outline-style"]];
    };
    assert.equal((await style(page, "#search", ["box-shadow"]))["box-shadow"], "none");
    for (const selector of ["#capture-text", "#search"])
      assert.deepEqual(await ring(selector), [RING, "none"], selector);

    await quviraPage(page).choose("account");
    for (const selector of ["#profile-name", "#new-password", "#ai-key"])
      assert.deepEqual(await ring(selector), [RING, "none"], selector);
    assert.deepEqual(
      await style(page, "#ai-url", ["border", "background-color", "border-radius", "padding"]),
      {
        border: `1px solid ${LINE}`,
        "background-color": "rgb(242, 242, 247)",
        "border-radius": "12px",
        padding: "12px 14px",
      },
    );
    for (const viewport of [WIDE, NARROW]) {
      await page.setViewportSize(viewport);
      await shot(page, `account-${viewport.width}`);
    }

    await quviraPage(page).choose("new");
    assert.deepEqual(await ring("textarea"), [RING, "none"], "textarea");
    assert.deepEqual(await ring('[data-field="location"]'), [RING, "none"], "review field");
    await page.click("#back");
    await page.locator("#capture-text").waitFor();
    await thumbsLoaded();
  });

  test("precedence: capture over search, btn and ghost over the button base", async () => {
    assert.equal((await style(page, "#capture-text", ["flex-grow"]))["flex-grow"], "1.4");
    assert.equal((await style(page, "#search", ["flex-grow"]))["flex-grow"], "1");
    const capture = await box(page, "#capture-text");
    const search = await box(page, "#search");
    assert.ok(capture.width > search.width, "the capture box takes the larger share");
    const radii = await page.evaluate(() =>
      Object.fromEntries(
        ['#capture button[type="submit"]', "#undo", '[data-filter="open"]', "#more"].map(
          (selector) => [selector, getComputedStyle(document.querySelector(selector)).borderRadius],
        ),
      ),
    );
    assert.deepEqual(radii, {
      '#capture button[type="submit"]': "14px",
      "#undo": "14px",
      '[data-filter="open"]': "12px",
      "#more": "12px",
    });
    assert.deepEqual(
      await style(page, '#capture button[type="submit"]', [
        "background-color",
        "color",
        "min-height",
        "white-space",
      ]),
      {
        "background-color": "rgb(0, 122, 255)",
        color: "rgb(255, 255, 255)",
        "min-height": "44px",
        "white-space": "nowrap",
      },
    );
  });

  test("at the smallest windows all five filters and 更多 are in view without scrolling", async () => {
    // 860x600: the smallest page area. 960x600: the smallest window at GDK_SCALE=2 on a
    // 1920x1200 screen (960x600 logical), which the menu bar and any title bar push partly off
    // the screen, so what is drawn must stay well above the bottom edge.
    const cases = [
      [{ width: 860, height: 600 }, 600],
      [{ width: 960, height: 600 }, 500],
    ];
    for (const [viewport, visibleHeight] of cases) {
      await page.setViewportSize(viewport);
      const label = `${viewport.width}x${viewport.height}`;
      const seen = await page.evaluate(() => {
        const side = document.querySelector(".side");
        const rect = (element) => element.getBoundingClientRect();
        return {
          scrolls: side.scrollHeight > side.clientHeight,
          side: rect(side),
          items: [...document.querySelectorAll(".nav"), document.getElementById("more")].map(
            (element) => ({ text: element.textContent, ...rect(element).toJSON() }),
          ),
        };
      });
      assert.equal(seen.scrolls, false, `${label}: the side bar does not scroll`);
      assert.equal(seen.items.length, 6, label);
      for (const item of seen.items) {
        assert.ok(item.height > 0 && item.width > 0, `${label}: ${item.text} is drawn`);
        assert.ok(item.top >= seen.side.top && item.bottom <= seen.side.bottom, item.text);
        assert.ok(item.right <= viewport.width && item.bottom <= visibleHeight, item.text);
      }
      await shot(page, `smallest-${label}`);
    }
  });

  test("the open menu sits in the flow of the side-bar foot", async () => {
    for (const viewport of [WIDE, NARROW]) {
      await page.setViewportSize(viewport);
      const closed = await box(page, ".side-foot");
      await page.click("#more");
      await page.locator("#menu").waitFor();
      const menu = await box(page, "#menu");
      const more = await box(page, "#more");
      const open = await box(page, ".side-foot");
      const label = `${viewport.width} wide`;
      assert.ok(menu.height > 6 * 30, label);
      assert.ok(menu.y >= more.y + more.height, `${label}: below the more button`);
      assert.ok(open.height >= closed.height + menu.height, `${label}: the foot grows`);
      assert.equal(
        (await style(page, "#menu", ["position"])).position,
        "relative",
        `${label}: not floating`,
      );
      await page.hover("#probe");
      assert.equal(
        (await style(page, "#probe", ["background-color"]))["background-color"],
        "rgba(0, 0, 0, 0.05)",
      );
      await page.locator(".side").evaluate((side) => (side.scrollTop = side.scrollHeight));
      await shot(page, `menu-${viewport.width}`);
      await page.click(".page-head h1");
      await page.locator("#menu").waitFor({ state: "hidden" });
    }
  });
});

// ---- the same scenes in the real engine --------------------------------------------------

const WEBKIT_SKIP = !existsSync(webkitRun)
  ? `needs ${webkitRun} (cmake -S . -B build && cmake --build build)`
  : !process.env.DISPLAY || !process.env.DBUS_SESSION_BUS_ADDRESS
    ? "needs a desktop session: run under scripts/headless.sh"
    : false;

// Runs in the page: what the layout checks below look at.
function layoutFacts() {
  const rect = (element) => {
    const { x, y, width, height } = element.getBoundingClientRect();
    return { x, y, width, height };
  };
  const colour = (element) => getComputedStyle(element).backgroundColor;
  const rowOf = (content) =>
    [...document.querySelectorAll(".todo")].find(
      (row) => row.querySelector("h3").textContent === content,
    );
  const thumbs = rowOf("整理白板照片").querySelector(".thumbs");
  const thumbsBox = thumbs.getBoundingClientRect();
  return {
    viewport: [innerWidth, innerHeight],
    pageHeight: document.scrollingElement.scrollHeight,
    side: rect(document.querySelector(".side")),
    main: rect(document.querySelector(".main")),
    list: rect(document.querySelector(".list")),
    marks: ["提交季度报告给财务", "和设计组对齐首页改版", "给房东转账", "买牛奶和鸡蛋"].map(
      (content) => colour(rowOf(content).querySelector(".mark")),
    ),
    thumbs: [...thumbs.children].map((image) => {
      const box = image.getBoundingClientRect();
      return {
        size: `${box.width}x${box.height}`,
        loaded: image.naturalWidth > 0,
        line: Math.round(box.top - thumbsBox.top),
        gapToRight: Math.round(thumbsBox.right - box.right),
      };
    }),
    cards: [...document.querySelectorAll(".main > .undo")].map((card) => {
      const text = card.querySelector("span");
      const computed = getComputedStyle(text);
      return {
        text: text.textContent.slice(0, 4),
        ellipsis: computed.textOverflow,
        cut: text.scrollWidth > text.clientWidth,
        oneLine: text.getBoundingClientRect().height < 2 * parseFloat(computed.fontSize),
      };
    }),
  };
}

function doneAndMenuFacts() {
  const rect = (selector) => {
    const { x, y, width, height } = document.querySelector(selector).getBoundingClientRect();
    return { x, y, width, height };
  };
  return {
    done: [...document.querySelectorAll(".todo.done")].map((row) => {
      const title = getComputedStyle(row.querySelector("h3"));
      return [getComputedStyle(row).opacity, title.textDecorationLine, title.color];
    }),
    menuHidden: document.getElementById("menu").hidden,
    menu: rect("#menu"),
    more: rect("#more"),
    menuPosition: getComputedStyle(document.getElementById("menu")).position,
  };
}

function signInFacts() {
  const { x, y, width, height } = document.getElementById("login-form").getBoundingClientRect();
  return { viewport: [innerWidth, innerHeight], panel: { x, y, width, height } };
}

/**
 * A page script for quvira-webkit-run: signs out of whatever session the page starts with,
 * signs in to `username` on the test server unless `username` is null, runs `scene` and
 * returns `facts()`.
 */
// Runs in the page: where the side bar's filters and "更多" are drawn.
function smallestFacts() {
  const side = document.querySelector(".side");
  return {
    viewport: [innerWidth, innerHeight],
    scrolls: side.scrollHeight > side.clientHeight,
    sideBottom: side.getBoundingClientRect().bottom,
    items: [...document.querySelectorAll(".nav"), document.getElementById("more")].map(
      (element) => {
        const box = element.getBoundingClientRect();
        return [element.textContent, box.width > 0 && box.height > 0, box.bottom];
      },
    ),
  };
}

function webkitScript({ username, scene = "", facts }) {
  return `
${PAGE_UNTIL}
await until(() => document.querySelector("#login-form, .shell"), "first render");
if (document.querySelector(".shell")) {
  document.getElementById("more").click();
  document.querySelector('[data-menu="logout"]').click();
  await until(() => document.getElementById("login-form"), "sign-in form");
}
const username = ${JSON.stringify(username)};
if (username) {
  const form = document.getElementById("login-form");
  const set = (name, value) => (form.querySelector('[name="' + name + '"]').value = value);
  set("server", ${JSON.stringify(server.url)});
  set("username", username);
  set("password", "secret1");
  form.querySelector('button[type="submit"]').click();
  await until(() => document.querySelector(".todo"), "list");
}
${scene}
await document.fonts.ready;
return (${facts})();`;
}

/** Puts `text` on the X clipboard, served by an xclip of ours until `stop()`. */
async function serveClipboard(text) {
  const xclip = spawn("xclip", ["-quiet", "-selection", "clipboard"], {
    stdio: ["pipe", "ignore", "ignore"],
  });
  xclip.stdin.end(text);
  const read = () =>
    new Promise((resolve) => {
      const reader = spawn("xclip", ["-o", "-selection", "clipboard"], {
        stdio: ["ignore", "pipe", "ignore"],
      });
      const chunks = [];
      reader.stdout.on("data", (chunk) => chunks.push(chunk));
      reader.on("close", () => resolve(Buffer.concat(chunks).toString("utf8")));
    });
  for (let tries = 0; (await read()) !== text; tries += 1) {
    if (tries > 100) throw new Error("xclip did not take the clipboard");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    stop: () =>
      new Promise((resolve) => {
        if (xclip.exitCode !== null) return resolve();
        xclip.once("close", resolve);
        xclip.kill();
      }),
  };
}

describe("in WebKit, through quvira-webkit-run", { skip: WEBKIT_SKIP }, () => {
  let pagesDir;
  let ids;
  const SIZES = [WIDE, NARROW];

  before(async () => {
    pagesDir = mkdtempSync(join(tmpdir(), "quvira-look-"));
    for (const name of ["index.html", "app.js", "styles.css"])
      copyFileSync(join(builtPageDir(), name), join(pagesDir, name));
    ids = await seedAccount("webkit", Date.now());
  });
  after(() => pagesDir && rmSync(pagesDir, { recursive: true, force: true }));

  async function run(name, size, options, env = {}) {
    const answer = await runPage({
      pages: pagesDir,
      env,
      script: webkitScript(options),
      args: [
        "--size",
        `${size.width}x${size.height}`,
        "--screenshot",
        `${SHOTS}webkit-${name}-${size.width}.png`,
      ],
      timeout: 90,
    });
    assert.equal(answer.status, 0, `${name}: ${answer.stdout}${answer.stderr.slice(-2000)}`);
    return answer.result;
  }

  test("a jump into the middle of 10,000 rows shows every row in the picture taken after it", async () => {
    const { token } = server.createUser({ username: "webkit-long", password: "secret1" });
    for (let i = 1; i <= 10000; i += 1) {
      const fields = { location: i % 2 ? "办公室" : null };
      server.addTodo("webkit-long", { content: `第 ${i} 件事`, ...fields });
    }
    assert.ok(token);
    const scene = `
await until(() => document.querySelectorAll(".todo").length === 10000, "all rows", 120000);
const list = document.querySelector(".list");
list.scrollTop = Math.round(list.scrollHeight / 2);`;
    const facts = () => {
      const { x, y, width, height } = document.querySelector(".list").getBoundingClientRect();
      return { x, y, width, height, top: document.querySelector(".list").scrollTop };
    };
    const answer = await runPage({
      pages: pagesDir,
      script: webkitScript({ username: "webkit-long", scene, facts }),
      args: ["--size", "1120x760", "--screenshot", `${SHOTS}webkit-jump-1120.png`],
      timeout: 300,
    });
    assert.equal(answer.status, 0, `${answer.stdout}${answer.stderr.slice(-2000)}`);
    const { top, ...clip } = answer.result;
    assert.ok(top > 100000, `scrolled to ${top}`);
    const reader = await browser.newPage();
    try {
      const picture = readFileSync(`${SHOTS}webkit-jump-1120.png`);
      const blank = await tallestBlankBand(reader, picture, clip);
      assert.ok(blank < 80, `${blank} rows without text`);
    } finally {
      await reader.close();
    }
  });

  test("the workspace: frame, marks, thumbnails and the two cards", async () => {
    const clipboard = await serveClipboard(LONG_OFFER);
    try {
      for (const size of SIZES) {
        await addTodo(ids.token, LONG_TITLE, { timeMillis: Date.now() + 50 * HOUR });
        const scene = `
await until(() => document.getElementById("clip-parse"), "clipboard offer");
const long = [...document.querySelectorAll(".todo")].find(
  (row) => row.querySelector("h3").textContent === ${JSON.stringify(LONG_TITLE)},
);
long.querySelector("[data-delete]").click();
await until(() => document.getElementById("undo"), "undo card");
await until(
  () => [...document.querySelectorAll(".thumb")].every((image) => image.complete && image.naturalWidth > 0),
  "thumbnails",
);`;
        const facts = await run("workspace", size, {
          username: "webkit",
          scene,
          facts: layoutFacts,
        });
        const label = `${size.width} wide`;
        assert.deepEqual(facts.viewport, [size.width, size.height], label);
        if (size.width > 860) {
          assert.deepEqual([facts.side.x, facts.side.width], [0, 240], label);
          assert.deepEqual([facts.main.x, facts.main.width], [240, size.width - 240], label);
        } else {
          assert.deepEqual([facts.side.width, facts.main.width, facts.main.x], [860, 860, 0]);
          assert.ok(facts.main.y >= facts.side.y + facts.side.height, `${label}: one column`);
        }
        assert.equal(facts.pageHeight, size.height, `${label}: the window does not scroll`);
        assert.ok(facts.list.height >= 80, `${label}: the list keeps room`);
        assert.deepEqual(facts.marks, [RED, INK, RED, "rgba(0, 0, 0, 0)"], label);
        assert.deepEqual(
          facts.thumbs.map((image) => [image.size, image.loaded, image.line, image.gapToRight]),
          [
            ["52x52", true, 0, 116],
            ["52x52", true, 0, 58],
            ["52x52", true, 0, 0],
            ["52x52", true, 58, 58],
            ["52x52", true, 58, 0],
          ],
          label,
        );
        assert.deepEqual(
          facts.cards,
          [
            { text: "剪贴板：", ellipsis: "ellipsis", cut: true, oneLine: true },
            { text: "已删除「", ellipsis: "ellipsis", cut: true, oneLine: true },
          ],
          label,
        );
      }
    } finally {
      await clipboard.stop();
    }
  });

  test("a done row and the open menu", async () => {
    for (const size of SIZES) {
      const scene = `
document.querySelector('[data-filter="done"]').click();
await until(() => document.querySelector('[data-filter="done"].active'), "done filter");
document.getElementById("more").click();
const side = document.querySelector(".side");
side.scrollTop = side.scrollHeight;`;
      const facts = await run("done-menu", size, {
        username: "webkit",
        scene,
        facts: doneAndMenuFacts,
      });
      const label = `${size.width} wide`;
      assert.deepEqual(
        facts.done,
        [
          ["0.5", "line-through", MUTED],
          ["0.5", "line-through", MUTED],
        ],
        label,
      );
      assert.equal(facts.menuHidden, false, label);
      assert.equal(facts.menuPosition, "relative", label);
      assert.ok(facts.menu.y >= facts.more.y + facts.more.height, `${label}: below the button`);
      assert.ok(facts.menu.height > 6 * 30, label);
    }
  });

  test("the smallest window shows all five filters and 更多 without scrolling, also at GDK_SCALE=2", async () => {
    // The screen is 1920x1200; at scale 2 that is 960x600, less than the smallest window with
    // its menu bar, so the window's bottom edge is off the screen.
    for (const [scale, visibleHeight] of [
      [1, 600],
      [2, 500],
    ]) {
      const facts = await run(
        `smallest-x${scale}`,
        { width: 500, height: 300 },
        { username: "webkit", facts: smallestFacts },
        { GDK_SCALE: String(scale) },
      );
      const label = `scale ${scale}`;
      assert.deepEqual(facts.viewport, [860, 600], label);
      assert.equal(facts.scrolls, false, `${label}: the side bar does not scroll`);
      assert.deepEqual(
        facts.items.map(([text, drawn]) => [text.replace(/\d+$/, ""), drawn]),
        [
          ["待办", true],
          ["今天", true],
          ["必须", true],
          ["已过期", true],
          ["已完成", true],
          ["更多", true],
        ],
        label,
      );
      for (const [text, , bottom] of facts.items)
        assert.ok(bottom <= Math.min(facts.sideBottom, visibleHeight), `${label}: ${text}`);
    }
  });

  // Last, so the session is left signed out for whatever runs in it next.
  test("the sign-in panel", async () => {
    for (const size of SIZES) {
      const facts = await run("signin", size, { username: null, facts: signInFacts });
      assert.deepEqual(facts.viewport, [size.width, size.height]);
      assert.equal(facts.panel.width, 440, `${size.width}`);
      const centre = facts.panel.x + facts.panel.width / 2;
      assert.ok(Math.abs(centre - size.width / 2) <= 1, `${size.width}: centred`);
    }
  });
});
