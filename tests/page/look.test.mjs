// The page's look in Chromium: the document, the palette, the frame and its narrow layout, the
// rows, cards, thumbnails, focus ring and precedence rules. Each scene also leaves a screenshot
// under test-output/look/ for a person to look at.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";
import { after, afterEach, before, describe, test } from "node:test";
import { launchChromium, openApp, servePages, signIn, zonedTime } from "../support/harness.mjs";
import { startTodoServer } from "../support/todo-server.mjs";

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

let server;
let browser;
let pages;

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await startTodoServer();
  browser = await launchChromium();
  pages = await servePages();
});
after(async () => {
  await browser?.close();
  await pages?.close();
  await server?.close();
});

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
    const { token } = server.createUser({
      username: "look",
      password: "secret1",
      displayName: "林小满",
    });
    const add = async (content, fields = {}) => {
      const response = await fetch(`${server.url}/api/todos`, {
        method: "POST",
        headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
        body: JSON.stringify({ content, ...fields }),
      });
      assert.equal(response.status, 200);
      ids[content] = (await response.json()).id;
    };
    await add("提交季度报告给财务", {
      timeMillis: NOW - 2 * HOUR,
      timeText: "今天早上",
      location: "办公室",
      importance: "high",
      necessity: "must",
    });
    await add("和设计组对齐首页改版", {
      timeMillis: NOW + 5.5 * HOUR,
      location: "三号会议室",
      necessity: "must",
    });
    await add("给房东转账", { timeMillis: NOW - 26 * HOUR, importance: "low" });
    await add("整理白板照片", {
      timeMillis: NOW + 30 * HOUR,
      necessity: "optional",
      imagesBase64: [0, 1, 2, 3, 4].map((hue) => png(hue).toString("base64")),
    });
    await add("买牛奶和鸡蛋", { note: "全脂牛奶两盒\n鸡蛋一板", sourceText: "下班买牛奶和鸡蛋" });
    await add(LONG_TITLE, { timeMillis: NOW + 50 * HOUR });
    for (const content of ["预约体检", "退掉多余的快递"])
      await add(content, { timeMillis: NOW - 30 * HOUR, completedAt: NOW - 20 * HOUR });
    for (let index = 1; index <= 6; index += 1) await add(`读完第 ${index} 章`);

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

    await page.click("#more");
    await page.click('[data-menu="account"]');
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

    await page.click("#more");
    await page.click('[data-menu="new"]');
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
