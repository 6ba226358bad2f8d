// The keyboard shortcuts (Escape, "n", "/") and the more-menu at the foot of the side bar.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { quviraPage } from "../support/quvira-page.mjs";
import { openWorkspace, waitForCall } from "../support/workspace.mjs";
import { pageState } from "../support/page-session.mjs";
import { usePageSuite } from "../support/page-suite.mjs";

const { browser, server } = await usePageSuite({ reset: false });

const TODOS = [{ content: "买牛奶", note: "两盒" }, { content: "写周报" }];
const RELEASE_PATH = "/repos/lantre/quvira/releases/latest";
const MODIFIERS = ["Shift", "Control", "Alt", "Meta"];

async function open(options) {
  const app = await openWorkspace(browser, server, TODOS, options);
  // Listens after the page's own document listener, so it sees what that one decided.
  await app.page.evaluate(() => {
    window.keysSeen = [];
    window.addEventListener("keydown", (event) => {
      if (!["Shift", "Control", "Alt", "Meta"].includes(event.key))
        window.keysSeen.push({ key: event.key, prevented: event.defaultPrevented });
    });
  });
  return app;
}

/** Presses `combo` with the focus on `target` (a selector, or null for none). */
async function pressWith(page, target, combo) {
  await page.evaluate(() => {
    window.keysSeen = [];
    document.activeElement?.blur();
  });
  if (target) await page.locator(target).first().focus();
  await page.keyboard.press(combo);
  return page.evaluate(() => {
    const element = document.activeElement;
    let focused = element.tagName;
    if (element === document.body) focused = "body";
    else if (element.id) focused = `#${element.id}`;
    else if (element.dataset.field) focused = `[data-field="${element.dataset.field}"]`;
    return { seen: window.keysSeen, focused };
  });
}

/** Back to an untouched list view: empty boxes, nothing focused, no card expanded. */
function resetList(page) {
  return page.evaluate(() => {
    Object.assign(window.quvira.state, { capture: "", query: "", expandedId: null });
    document.activeElement?.blur();
    document.querySelector('[data-filter="open"]').click();
  });
}

const menuHidden = (page) => page.locator("#menu").evaluate((menu) => menu.hidden);

describe("shortcuts", () => {
  test('"n" and "/" focus the boxes only when nothing is being typed and no command key is held', async () => {
    // [focus, key, prevented, focus afterwards, capture box, search box]
    const cases = [
      [null, "n", true, "#capture-text", "", ""],
      [null, "Shift+N", true, "#capture-text", "", ""],
      [null, "/", true, "#search", "", ""],
      [null, "Meta+n", false, "body", "", ""],
      [null, "Control+n", false, "body", "", ""],
      [null, "Alt+n", false, "body", "", ""],
      [null, "Meta+/", false, "body", "", ""],
      [null, "Control+/", false, "body", "", ""],
      [null, "Alt+/", false, "body", "", ""],
      ["#more", "n", true, "#capture-text", "", ""],
      ['[data-filter="done"]', "/", true, "#search", "", ""],
      ["#more", "Control+/", false, "#more", "", ""],
      ["#capture-text", "n", false, "#capture-text", "n", ""],
      ["#capture-text", "/", false, "#capture-text", "/", ""],
      ["#search", "n", false, "#search", "", "n"],
      ["#search", "Shift+N", false, "#search", "", "N"],
      ["#search", "/", false, "#search", "", "/"],
      ["[data-done]", "n", false, "INPUT", "", ""],
      ["[data-done]", "Shift+N", false, "INPUT", "", ""],
      ["[data-done]", "/", false, "INPUT", "", ""],
    ];
    const app = await open();
    try {
      const { page } = app;
      for (const [target, combo, prevented, focused, capture, search] of cases) {
        const name = `${combo} with focus on ${target ?? "nothing"}`;
        await resetList(page);
        const result = await pressWith(page, target, combo);
        const key = combo.split("+").pop();
        assert.deepEqual(result.seen, [{ key, prevented }], name);
        assert.equal(result.focused, focused, name);
        assert.equal(await page.locator("#capture-text").inputValue(), capture, name);
        assert.equal(await page.locator("#search").inputValue(), search, name);
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test('in the review and account views "n" and "/" do nothing but keep their default off', async () => {
    const app = await open();
    try {
      const { page } = app;
      const views = [
        ['[data-menu="new"]', "div.review"],
        ['[data-menu="account"]', "#profile-name"],
      ];
      for (const [item, marker] of views) {
        await page.locator("#more").click();
        await page.locator(item).click();
        await page.locator(marker).waitFor();
        for (const [combo, prevented] of [
          ["n", true],
          ["/", true],
          ["Meta+n", false],
        ]) {
          const result = await pressWith(page, null, combo);
          assert.deepEqual(
            result.seen.map((k) => k.prevented),
            [prevented],
            `${combo} in ${marker}`,
          );
          assert.equal(result.focused, "body", `${combo} in ${marker}`);
        }
        await page.keyboard.press("Escape");
      }

      await quviraPage(page).choose("new");
      for (const [field, combo, typed] of [
        ['[data-field="content"]', "n", "n"],
        ['[data-field="location"]', "/", "/"],
      ]) {
        const result = await pressWith(page, field, combo);
        assert.deepEqual(result.seen, [{ key: combo, prevented: false }], field);
        assert.equal(result.focused, field);
        assert.equal(await page.locator(field).inputValue(), typed);
      }
      const draft = (await pageState(page)).parsed[0];
      assert.equal(draft.content, "n");
      assert.equal(draft.location, "/");
    } finally {
      await app.close();
    }
  });

  test("Escape leaves the review and account views whatever is held, and saves nothing", async () => {
    const app = await open();
    try {
      const { page, ids } = app;
      const openers = [
        [
          "edit",
          async () => {
            await page.locator(`[data-open="${ids[0]}"] h3`).click();
            await page.locator(`[data-edit="${ids[0]}"]`).click();
          },
          '[data-field="content"]',
        ],
        [
          "new",
          async () => {
            await quviraPage(page).choose("new");
          },
          '[data-field="note"]',
        ],
        [
          "account",
          async () => {
            await quviraPage(page).choose("account");
          },
          "#profile-name",
        ],
      ];
      for (const [name, openView, field] of openers) {
        for (const modifier of ["", ...MODIFIERS]) {
          const label = `${name} ${modifier}+Escape`;
          await openView();
          await page.locator(field).fill("改过的");
          const result = await pressWith(page, field, modifier ? `${modifier}+Escape` : "Escape");
          assert.deepEqual(result.seen, [{ key: "Escape", prevented: false }], label);
          await page.locator("#capture-text").waitFor();
          const state = await pageState(page);
          assert.equal(state.view, "list", label);
          assert.equal(state.editingId, null, label);
          await resetList(page);
        }
      }
      const sent = server.calls().filter((r) => r.method !== "GET");
      assert.deepEqual(sent, [], "nothing was saved");
    } finally {
      await app.close();
    }
  });

  test("Escape in the list collapses an expanded card and otherwise does nothing", async () => {
    const app = await open();
    try {
      const { page, ids } = app;
      const expanded = () =>
        page.locator("article.todo.open").evaluateAll((cards) => cards.map((c) => c.dataset.open));

      await page.locator("#capture-text").fill("半句");
      await page.evaluate(() => (document.querySelector(".list").firstElementChild.kept = true));
      const idle = await pressWith(page, "#capture-text", "Escape");
      assert.deepEqual(idle.seen, [{ key: "Escape", prevented: false }]);
      assert.equal(idle.focused, "#capture-text");
      assert.equal(
        await page.evaluate(() => document.querySelector(".list").firstElementChild.kept),
        true,
        "the list was not rebuilt",
      );

      for (const modifier of ["", "Control", "Meta"]) {
        await page.locator(`[data-open="${ids[1]}"] h3`).click();
        assert.deepEqual(await expanded(), [ids[1]]);
        const result = await pressWith(page, "#search", modifier ? `${modifier}+Escape` : "Escape");
        assert.deepEqual(await expanded(), [], modifier);
        assert.equal(result.focused, "#search", modifier);
        assert.equal(await page.locator("#capture-text").inputValue(), "半句");
      }
    } finally {
      await app.close();
    }
  });
});

describe("more-menu", () => {
  test("holds seven buttons in order and starts closed", async () => {
    const app = await open();
    try {
      const { page } = app;
      assert.equal(await menuHidden(page), true);
      assert.deepEqual(
        await page.locator("#more").evaluate((b) => [b.textContent, b.type, b.className]),
        ["更多", "button", "text-btn"],
      );
      const items = await page
        .locator("#menu > *")
        .evaluateAll((nodes) =>
          nodes.map((n) => [n.tagName, n.type, n.textContent, n.id, n.dataset.menu ?? null]),
        );
      assert.deepEqual(items, [
        ["BUTTON", "button", "详细新建", "", "new"],
        ["BUTTON", "button", "导入图片", "", "image"],
        ["BUTTON", "button", "账号与密码", "", "account"],
        ["BUTTON", "button", "探活", "probe", null],
        ["BUTTON", "button", "检查更新", "check-update", null],
        ["BUTTON", "button", "刷新", "", "refresh"],
        ["BUTTON", "button", "退出登录", "", "logout"],
      ]);
    } finally {
      await app.close();
    }
  });

  test("opens and closes by its button, stays open for clicks inside, closes on clicks outside", async () => {
    const app = await open();
    try {
      const { page, ids } = app;
      const more = page.locator("#more");
      const steps = [
        ["更多", () => more.click(), false],
        ["更多 again", () => more.click(), true],
        ["更多", () => more.click(), false],
        ["the heading", () => page.locator("header.page-head h1").click(), true],
        ["更多", () => more.click(), false],
        ["a card", () => page.locator(`[data-open="${ids[1]}"] h3`).click(), true],
        ["更多", () => more.click(), false],
        [
          "the menu between items",
          () => page.locator("#menu").click({ position: { x: 4, y: 1 } }),
          false,
        ],
        ["the search box", () => page.locator("#search").click(), true],
      ];
      for (const [name, click, hidden] of steps) {
        await click();
        assert.equal(await menuHidden(page), hidden, name);
      }

      await more.click();
      const chooser = page.waitForEvent("filechooser");
      await page.locator('[data-menu="image"]').click();
      await chooser;
      assert.equal(await menuHidden(page), false, "the picker leaves the menu open");
      await page.locator("aside.side .brand").click();
      assert.equal(await menuHidden(page), true, "until the next click outside");
    } finally {
      await app.close();
    }
  });

  test("every full render closes it; typing in the search box and Escape in the list do not", async () => {
    // The release check asks the test server.
    const app = await open({ settings: { GITHUB_API: server.url } });
    try {
      const { page } = app;

      await page.locator("#more").click();
      await page.keyboard.press("/");
      await page.keyboard.type("买");
      assert.equal(await page.locator("article.todo").count(), 1);
      await page.keyboard.press("Escape");
      assert.equal(await menuHidden(page), false, "list-area refresh and Escape leave it open");

      // Items that render close the menu when they render.
      const items = [
        ['[data-menu="new"]', "div.review"],
        ['[data-menu="account"]', "#profile-name"],
      ];
      for (const [item, marker] of items) {
        if (await menuHidden(page)) await page.locator("#more").click();
        await page.locator(item).click();
        await page.locator(marker).waitFor();
        assert.equal(await menuHidden(page), true, item);
        await page.locator("#more").click();
        assert.equal(await menuHidden(page), false);
        await page.keyboard.press("Escape");
        await page.locator("#capture-text").waitFor();
        assert.equal(await menuHidden(page), true, `Escape from ${marker}`);
      }

      // The checks close it when their answer renders, not when they are chosen.
      const checks = [
        ["#probe", "/api/health", (state) => state.healthOk === true],
        ["#check-update", RELEASE_PATH, (state) => state.update === "检查更新失败"],
      ];
      for (const [item, path, done] of checks) {
        server.fault("GET", path, { delayMs: 4000, times: 1 });
        await page.locator("#more").click();
        await page.locator(item).click();
        assert.equal(await menuHidden(page), false, `open while ${item} runs`);
        await waitForCall(server, (r) => r.path === path);
        await page.waitForFunction(() => document.getElementById("menu").hidden);
        assert.ok(done(await pageState(page)), item);
      }

      await quviraPage(page).choose("logout");
      await page.locator("#login-form").waitFor();
    } finally {
      await app.close();
    }
  });
});
