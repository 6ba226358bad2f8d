// Image import: the picker behind "导入图片", drops on the main area, and the request they make.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { ingestBodies, openWorkspace } from "../support/capture-kit.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";
import { until } from "../support/until.mjs";

const ALL_BYTES = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);
const JPEG = Buffer.concat([
  Buffer.from([0xff, 0xd8, 0xff, 0xe0]),
  ALL_BYTES,
  Buffer.from(ALL_BYTES).reverse(),
]);
const GIF = Buffer.concat([Buffer.from("GIF89a"), ALL_BYTES.subarray(0, 200)]);

const file = (name, type, bytes) => ({ name, type, bytes });

const { browser, server, pages, keep } = await usePageSuite();
let app;
let scratch;

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), "quvira-images-"));
});
after(async () => {
  rmSync(scratch, { recursive: true, force: true });
});

/**
 * Fires dragover and drop on `target` with a drop carrying `files` (in order), the file of the
 * page's own #test-source input at `sourceAt`, and `text`. Tells which defaults were cancelled.
 */
function drop(files, { target = ".main", text, sourceAt } = {}) {
  return app.page.evaluate(
    ({ files, target, text, sourceAt }) => {
      const data = new DataTransfer();
      const list = files.map(
        ({ name, type, base64 }) =>
          new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name, { type }),
      );
      if (sourceAt !== undefined)
        list.splice(sourceAt, 0, document.getElementById("test-source").files[0]);
      for (const item of list) data.items.add(item);
      if (text) data.setData("text/plain", text);
      const element = document.querySelector(target);
      const fire = (type) =>
        element.dispatchEvent(
          new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }),
        );
      return { dragover: !fire("dragover"), drop: !fire("drop") };
    },
    {
      files: files.map(({ name, type, bytes }) => ({
        name,
        type,
        base64: bytes.toString("base64"),
      })),
      target,
      text,
      sourceAt,
    },
  );
}

describe("drops on the main area", () => {
  test("a drop sends only its images, in drop order, byte for byte, in one request", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    const cancelled = await drop([
      file("a.png", "image/png", PNG),
      file("notes.txt", "text/plain", Buffer.from("不是图片")),
      file("b.jpg", "image/jpeg", JPEG),
      file("data.bin", "", ALL_BYTES),
      file("c.gif", "image/gif", GIF),
    ]);
    assert.deepEqual(cancelled, { dragover: true, drop: true });
    await app.page.locator(".status", { hasText: "已记入 3 条" }).waitFor();
    assert.deepEqual(ingestBodies(server), [
      { images: [PNG.toString("base64"), JPEG.toString("base64"), GIF.toString("base64")] },
    ]);
    assert.equal(await app.page.locator(".todo h3", { hasText: "图片待办" }).count(), 3);
  });

  test("drops without images send nothing; dragged text goes nowhere", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    const cases = [
      [
        "only other files, on the main area",
        { target: ".main" },
        [file("notes.txt", "text/plain", ALL_BYTES), file("raw", "", PNG)],
        { dragover: true, drop: true },
      ],
      [
        "text dragged onto the capture box",
        { target: "#capture-text", text: "拖进来的字" },
        [],
        { dragover: true, drop: true },
      ],
      [
        "an image dropped on the side bar",
        { target: ".side" },
        [file("a.png", "image/png", PNG)],
        { dragover: false, drop: false },
      ],
    ];
    for (const [name, options, files, cancelled] of cases)
      assert.deepEqual(await drop(files, options), cancelled, name);

    await drop([file("b.jpg", "image/jpeg", JPEG)]);
    await app.page.locator(".status", { hasText: "已记入 1 条" }).waitFor();
    assert.deepEqual(ingestBodies(server), [{ images: [JPEG.toString("base64")] }]);
    assert.equal(await app.page.locator("#capture-text").inputValue(), "");
  });

  test("a drop while the review form or the account view is open imports and returns to the list", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    const views = [
      ["review form", "new", "#save-parsed"],
      ["account view", "account", "#save-account"],
    ];
    for (const [name, menuItem, marker] of views) {
      await quviraPage(app.page).choose(menuItem);
      await app.page.locator(marker).waitFor();
      if (menuItem === "new") await app.page.locator('[data-field="content"]').fill("没保存的草稿");
      await drop([file("a.png", "image/png", PNG)]);
      await app.page.locator("#capture-text").waitFor();
      await app.page.locator(".status", { hasText: "已记入 1 条" }).waitFor();
      const { parsed, view } = await app.page.evaluate(async () => {
        const { state } = await import("./app.js?v=3");
        return { parsed: state.parsed, view: state.view };
      });
      assert.deepEqual({ parsed, view }, { parsed: [], view: "list" }, name);
    }
    assert.equal(ingestBodies(server).length, 2);
  });

  test("a refused import shows the server's message and leaves the capture box alone", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    for (const typed of ["写了一半的话", ""]) {
      server.fault("POST", "/api/ingest", {
        status: 413,
        error: `图片太大${typed.length}`,
        times: 1,
      });
      await app.page.locator("#capture-text").fill(typed);
      await drop([file("a.png", "image/png", PNG)]);
      await app.page.locator(".status", { hasText: `图片太大${typed.length}` }).waitFor();
      assert.equal(await app.page.locator("#capture-text").inputValue(), typed);
    }
  });
});

describe("the picker", () => {
  test("导入图片 opens a single-file image picker; the same image again imports again", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    const input = app.page.locator("aside.side > input#file:last-child");
    assert.deepEqual(
      await input.evaluate((element) => ({
        type: element.type,
        accept: element.accept,
        hidden: element.hidden,
        multiple: element.multiple,
      })),
      { type: "file", accept: "image/*", hidden: true, multiple: false },
    );

    const picked = path.join(scratch, "receipt.jpg");
    writeFileSync(picked, JPEG);
    for (const round of [1, 2]) {
      await app.page.locator("#more").click();
      const chooser = app.page.waitForEvent("filechooser");
      await app.page.locator('[data-menu="image"]').click();
      const opened = await chooser;
      assert.equal(opened.isMultiple(), false);
      await opened.setFiles(picked);
      await until(() => ingestBodies(server).length === round, { message: `import ${round}` });
      await app.page
        .locator(".todo h3", { hasText: "图片待办" })
        .nth(round - 1)
        .waitFor();
    }
    assert.deepEqual(ingestBodies(server), [
      { images: [JPEG.toString("base64")] },
      { images: [JPEG.toString("base64")] },
    ]);
  });
});

describe("a file that cannot be read", () => {
  test("ends the import without sending or showing anything", async () => {
    app = keep(await openWorkspace(browser, { server, pages }));
    // Note every file read and every request the page starts, as they start.
    await app.page.evaluate(() => {
      window.spied = { reads: [], failed: 0, fetched: [] };
      const read = FileReader.prototype.readAsDataURL;
      FileReader.prototype.readAsDataURL = function (blob) {
        window.spied.reads.push(blob.name);
        this.addEventListener("error", () => {
          window.spied.failed += 1;
        });
        return read.call(this, blob);
      };
      const fetchFirst = window.fetch;
      window.fetch = (url, options) => {
        window.spied.fetched.push(String(url));
        return fetchFirst(url, options);
      };
      const source = document.createElement("input");
      source.type = "file";
      source.id = "test-source";
      document.body.append(source);
    });

    const cases = [
      [
        "unreadable between two images",
        [file("a.png", "image/png", PNG), file("c.gif", "image/gif", GIF)],
        1,
      ],
      ["unreadable after an image", [file("a.png", "image/png", PNG)], 1],
    ];
    for (const [index, [name, files, at]] of cases.entries()) {
      const gone = path.join(scratch, `gone-${index}.png`);
      writeFileSync(gone, PNG);
      await app.page.locator("#test-source").setInputFiles(gone);
      unlinkSync(gone);
      await app.page.evaluate(() => {
        window.spied.reads = [];
        window.spied.fetched = [];
      });
      await drop(files, { sourceAt: at });
      await app.page.waitForFunction((count) => window.spied.failed === count, index + 1);
      const spied = await app.page.evaluate(() => window.spied);
      assert.deepEqual(spied.reads, ["a.png", `gone-${index}.png`], name);
      assert.deepEqual(spied.fetched, [], name);
      assert.equal(await quviraPage(app.page).statusText(), "", name);
    }

    // The failed imports hold nothing up.
    await drop([file("b.jpg", "image/jpeg", JPEG)]);
    await app.page.locator(".status", { hasText: "已记入 1 条" }).waitFor();
    assert.deepEqual(ingestBodies(server), [{ images: [JPEG.toString("base64")] }]);
  });
});
