// The clipboard offer: when the clipboard is read, which text is offered, what is remembered
// (and how), and what the two buttons of the card do.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { describe, test } from "node:test";
import { createFakeHost, openApp, readLocalStorage, signIn } from "../support/harness.mjs";
import { holdNextRequest, ingestBodies, openWorkspace } from "../support/capture-kit.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";
import { until } from "../support/until.mjs";

const { browser, server, pages, keep } = await usePageSuite();
let app;
let markers = 0;

/** What the page keeps under "quvira.clip" for a text it has acted on. */
function digest(text) {
  return createHash("sha256")
    .update(`${text.length}:${text.slice(0, 120)}`, "utf8")
    .digest("hex");
}

const cardLine = (text) => `剪贴板：${text.slice(0, 80)}`;
const reads = () => app.host.callsOf("read_clipboard");
const clipMemory = () => app.page.evaluate(() => localStorage.getItem("quvira.clip"));

// Every offer card the page renders is noted, so a card that shows only for a moment counts too.
async function recordOffers() {
  await app.page.evaluate(() => {
    window.offersSeen = [];
    new MutationObserver(() => {
      const line = document.querySelector("#clip-parse")?.closest(".card")?.querySelector("span");
      if (line && line.textContent !== window.offersSeen.at(-1))
        window.offersSeen.push(line.textContent);
    }).observe(document.getElementById("app"), { childList: true, subtree: true });
  });
}

async function open(options = {}) {
  app = keep(await openWorkspace(browser, { server, pages, ...options }));
  await recordOffers();
}

function offersSeen() {
  return app.page.evaluate(() => window.offersSeen.slice());
}

function cardText() {
  return app.page.evaluate(
    () =>
      document.querySelector("#clip-parse")?.closest(".card")?.querySelector("span")?.textContent ??
      null,
  );
}

async function waitForCard(line) {
  try {
    await app.page.waitForFunction(
      (expected) =>
        document.querySelector("#clip-parse")?.closest(".card")?.querySelector("span")
          ?.textContent === expected,
      line,
      { timeout: 5000 },
    );
  } catch {
    assert.equal(await cardText(), line, "offer card");
  }
}

/** Puts `text` on the clipboard, focuses the window and waits until the page's read is answered. */
async function readOnFocus(text) {
  app.host.clipboard = text;
  const before = reads().length;
  await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await until(() => reads().length > before && reads().at(-1).settled !== null, {
    message: "a clipboard read",
  });
}

async function dismissOffer() {
  await app.page.locator("#clip-ignore").click();
  await app.page.locator("#clip-parse").waitFor({ state: "detached" });
}

async function expectOffer(text) {
  await readOnFocus(text);
  await waitForCard(cardLine(text.trim()));
}

/**
 * Shows that `text` raises no offer: a marker text read afterwards must be the only card seen.
 * The marker is dismissed and the page's memory put back as `text` left it; returns that memory.
 */
async function expectNoOffer(text, why) {
  const seenBefore = (await offersSeen()).length;
  await readOnFocus(text);
  markers += 1;
  const marker = `核对用的第${markers}段文字`;
  await readOnFocus(marker);
  await waitForCard(cardLine(marker));
  const memory = await clipMemory();
  assert.deepEqual((await offersSeen()).slice(seenBefore), [cardLine(marker)], why);
  await dismissOffer();
  await app.page.evaluate((value) => {
    if (value === null) localStorage.removeItem("quvira.clip");
    else localStorage.setItem("quvira.clip", value);
  }, memory);
  return memory;
}

describe("which clipboard text is offered", () => {
  test("worthClipboard counts UTF-16 units of the trimmed text", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    const cases = [
      ["", false],
      ["ab", false],
      ["abc", false],
      ["abcd", true],
      [" \tabc\n", false],
      ["中", false],
      ["  中 ", false],
      ["中文", true],
      ["a中", true],
      ["é", false],
      ["\u007f\u007f", false],
      ["\u0080!", true],
      ["😀", true],
    ];
    const results = await app.page.evaluate(
      async (texts) => {
        const { worthClipboard } = await import("./app.js?v=3");
        return texts.map((text) => worthClipboard(text));
      },
      cases.map(([text]) => text),
    );
    assert.deepEqual(
      results.map((result, i) => [cases[i][0], result]),
      cases,
    );
  });

  test("the clipboard is offered by the length rules on its trimmed text, up to 4000 units", async () => {
    await open();
    const cases = [
      ["three ASCII letters", "abc", false],
      ["four ASCII letters", "abcd", true],
      ["three letters in white space", "  xyz\n\t", false],
      ["one CJK character", "中", false],
      ["two CJK characters", "午饭", true],
      ["one emoji", "🎉", true],
      ["white space only", " \n ", false],
      ["exactly 4000 units", "记".repeat(4000), true],
      ["4001 units", "录".repeat(4001), false],
      ["4000 units once trimmed", `  ${"y".repeat(4000)}\n`, true],
      ["4001 units once trimmed", ` ${"z".repeat(4001)} `, false],
    ];
    for (const [name, text, offered] of cases) {
      if (offered) {
        await expectOffer(text);
        await dismissOffer();
      } else {
        await expectNoOffer(text, name);
      }
    }
  });

  test("text that already is a to-do is not offered, and the page remembers it", async () => {
    await open({
      todos: [{ content: "交季度报告", sourceText: "今天下午在办公室交季度报告" }],
    });
    const cases = [
      ["the content, with white space around it", " 交季度报告\n", "交季度报告"],
      ["the source text", "今天下午在办公室交季度报告", "今天下午在办公室交季度报告"],
    ];
    for (const [name, text, trimmed] of cases)
      assert.equal(await expectNoOffer(text, name), digest(trimmed), name);

    // Only exact equality counts.
    await expectOffer("交季度报告。");
  });
});

describe("the remembered signature", () => {
  test("only a digest of it is stored, and the text is not offered again, even after a restart", async () => {
    const key = "sk-live-4f9a2c7e1b8d";
    await open({ clipboard: key });
    await waitForCard(cardLine(key));
    await dismissOffer();

    const storage = await readLocalStorage(app.page);
    assert.equal(storage["quvira.clip"], digest(key));
    for (const [name, value] of Object.entries(storage))
      assert.ok(!value.includes(key), `${name} holds no part of the clipboard text`);

    await expectNoOffer(key, "dismissed text, same page");
    app.host.clipboard = key;
    await app.page.reload();
    await recordOffers();
    await app.page.locator("#capture-text").waitFor();
    await expectNoOffer(key, "dismissed text, after a restart");
  });

  test("only the last text acted on is remembered", async () => {
    await open();
    const first = "周末去超市买菜";
    const second = "下午三点开会";
    await expectOffer(first);
    await dismissOffer();
    await expectOffer(second);
    await app.page.locator("#clip-parse").click();
    await app.page.locator(".todo h3", { hasText: second }).waitFor();
    assert.equal(await clipMemory(), digest(second));

    await expectOffer(first);
  });

  test("texts of one length that agree in their first 120 units count as the same", async () => {
    await open();
    const head = "甲".repeat(119);
    const handled = `${head}乙一二三`;
    await expectOffer(handled);
    await dismissOffer();
    const cases = [
      ["same length, differs after unit 120", `${head}乙四五六`, false],
      ["same length, differs at unit 120", `${head}丙一二三`, true],
      ["same first 120 units, one unit longer", `${head}乙一二三四`, true],
    ];
    for (const [name, text, offered] of cases) {
      if (!offered) {
        await expectNoOffer(text, name);
        continue;
      }
      await expectOffer(text);
      await dismissOffer();
      // Put the handled text back as the remembered one for the next case.
      await app.page.evaluate(
        (value) => localStorage.setItem("quvira.clip", value),
        digest(handled),
      );
    }
  });
});

describe("the offer card", () => {
  test("shows at most 80 units as text; 记下 captures the whole text and clears the capture box", async () => {
    const text = `<img src=x onerror="window.hit=1"> ${"周四前把方案发给客户并约时间讨论".repeat(6)}`;
    await open({ clipboard: `\n${text}  ` });
    await waitForCard(cardLine(text));
    assert.equal(await app.page.locator(".main .card img").count(), 0);

    await app.page.locator("#capture-text").fill("写了一半");
    await app.page.locator("#clip-parse").click();
    await app.page.locator(".status", { hasText: "已记入 1 条" }).waitFor();
    assert.deepEqual(ingestBodies(server), [{ text }]);
    assert.equal(await app.page.locator("#clip-parse").count(), 0);
    assert.equal(await app.page.locator("#capture-text").inputValue(), "");
    assert.equal(await clipMemory(), digest(text));
    assert.equal(await app.page.evaluate(() => window.hit), undefined);
  });

  test("忽略 takes the card away and sends nothing", async () => {
    await open({ clipboard: "明天记得浇花" });
    await waitForCard(cardLine("明天记得浇花"));
    await dismissOffer();
    assert.equal(await clipMemory(), digest("明天记得浇花"));
    assert.equal(await quviraPage(app.page).statusText(), "");
    assert.deepEqual(ingestBodies(server), []);
  });

  test("the offer card and the undo card stand together, the offer first", async () => {
    await open({ todos: [{ content: "旧事一" }, { content: "旧事二" }] });
    await app.page.locator("[data-delete]").first().click();
    await app.page.locator("#undo").waitFor();
    await expectOffer("复印身份证");
    const cards = app.page.locator(".main .card.undo");
    assert.equal(await cards.count(), 2);
    assert.equal(await cards.nth(0).locator("#clip-parse").count(), 1);
    assert.equal(await cards.nth(1).locator("#undo").count(), 1);
  });

  test("记下 while another operation runs leaves the offer pending and usable afterwards", async () => {
    const offer = "周六上午带猫去打疫苗";
    await open({ clipboard: offer });
    await waitForCard(cardLine(offer));

    const hold = await holdNextRequest(app.page, "POST", "/api/ingest");
    await app.page.locator("#capture-text").fill("先记的一句");
    await app.page.locator("#capture-text").press("Enter");
    await hold.held();
    await app.page.locator("#clip-parse").click();
    assert.equal(await clipMemory(), null, "nothing used up while busy");
    await hold.release();
    await app.page.locator(".status", { hasText: "已记入 1 条" }).waitFor();
    await waitForCard(cardLine(offer));

    await app.page.locator("#clip-parse").click();
    await app.page.locator(".todo h3", { hasText: offer }).waitFor();
    assert.deepEqual(
      ingestBodies(server).map((body) => body.text),
      ["先记的一句", offer],
    );
    assert.equal(await clipMemory(), digest(offer));
  });
});

describe("when the clipboard is read", () => {
  test("no read on the sign-in form; the list load after sign-in offers the clipboard", async () => {
    server.createUser({ username: "ann", password: "secret1" });
    const host = createFakeHost();
    host.clipboard = "登录前复制的文字";
    app = keep(
      await openApp(browser, { pages, host, localStorage: { "quvira.server": server.url } }),
    );
    await app.page.locator("#login-form").waitFor();
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await app.page.locator('#login-form [name="username"]').fill("ann");
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await app.page.locator('#login-form [name="password"]').fill("secret1");
    assert.equal(host.callsOf("read_clipboard").length, 0);

    host.clipboard = "登录后才看到的文字";
    await signIn(app.page, { server: server.url, username: "ann", password: "secret1" });
    await waitForCard(cardLine(host.clipboard));
    assert.equal(host.callsOf("read_clipboard").length, 1);
  });

  test("a window focus reads only in the list view and only without a pending offer", async () => {
    await open();
    const base = reads().length;
    const focus = () => app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    app.host.clipboard = "在别的视图里复制的字";

    await quviraPage(app.page).choose("account");
    await app.page.locator("#save-account").waitFor();
    await focus();
    await app.page.locator("#back").click();
    await quviraPage(app.page).choose("new");
    await app.page.locator("#save-parsed").waitFor();
    await focus();
    await app.page.locator("#back").click();
    assert.equal(await cardText(), null);

    await expectOffer("列表里复制的字");
    app.host.clipboard = "又复制了一段";
    await focus();
    await dismissOffer();
    await expectOffer("又复制了一段");
    assert.equal(reads().length, base + 2);
  });

  test("text pasted, cut or copied in the page's own fields is not offered", async () => {
    server.createUser({ username: "ann", password: "pa55-word-7" });
    app = keep(await openApp(browser, { pages, localStorage: { "quvira.server": server.url } }));
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"], {
      origin: pages.url,
    });
    await recordOffers();
    const { page, host } = app;
    // The password reaches the form by a real paste, as from a password manager.
    await page.evaluate(() => navigator.clipboard.writeText("pa55-word-7"));
    host.clipboard = "pa55-word-7";
    await page.locator('#login-form [name="password"]').focus();
    await page.keyboard.press("Control+V");
    assert.equal(await page.locator('#login-form [name="password"]').inputValue(), "pa55-word-7");
    await signIn(page, { server: server.url, username: "ann" });
    await until(() => reads().length === 1 && reads()[0].settled !== null);
    assert.equal(await cardText(), null, "the pasted password is not offered");

    const first = markers + 1;
    // Text cut from the search box or copied from the capture box, then read on focus.
    const moves = [
      ["#search", "Control+X", "从搜索框剪下的字"],
      ["#capture-text", "Control+C", "从记录框复制的一句"],
    ];
    for (const [field, keys, text] of moves) {
      await page.locator(field).fill(text);
      await page.locator(field).selectText();
      await page.keyboard.press(keys);
      host.clipboard = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(host.clipboard, text, `${keys} put it on the clipboard`);
      await expectNoOffer(text, `${field}: moved inside the window`);
    }
    // Text from elsewhere is still offered.
    await expectOffer("别的程序里复制的文字");
    assert.deepEqual(await offersSeen(), [
      cardLine(`核对用的第${first}段文字`),
      cardLine(`核对用的第${first + 1}段文字`),
      cardLine("别的程序里复制的文字"),
    ]);
  });

  test("a failed read ends silently and changes nothing", async () => {
    await open();
    app.host.reject("read_clipboard", "剪贴板不可用");
    await readOnFocus("读不到的文字");
    assert.equal(reads().at(-1).error, "剪贴板不可用");
    app.host.unreject("read_clipboard");
    await expectOffer("读不到的文字");
    assert.deepEqual(await offersSeen(), [cardLine("读不到的文字")]);
    assert.equal(await quviraPage(app.page).statusText(), "");
  });

  test("without the host the web view's clipboard is read, and a refusal is silent", async () => {
    const { token } = server.createUser({ username: "ann" });
    server.addTodo("ann", { content: "已有的事" });
    app = keep(
      await openApp(browser, {
        pages,
        withHost: false,
        localStorage: { "quvira.server": server.url, "quvira.token": token },
      }),
    );
    // The start-up list load has read the clipboard once the list shows; without permission
    // the web view refuses such a read.
    await app.page.locator(".todo h3", { hasText: "已有的事" }).waitFor();
    const refused = await app.page.evaluate(() =>
      navigator.clipboard.readText().then(
        () => false,
        (error) => error.name === "NotAllowedError",
      ),
    );
    assert.ok(refused, "reading is refused before permission is granted");
    assert.equal(await cardText(), null);
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"], {
      origin: pages.url,
    });
    await app.page.evaluate(() => navigator.clipboard.writeText("  网页里复制的待办 "));
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitForCard(cardLine("网页里复制的待办"));
    assert.equal(await quviraPage(app.page).statusText(), "");
  });
});
