// read_clipboard against the X clipboard of the session, set with xclip.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { until } from "../support/until.mjs";
import { here, pageResult } from "./run-page.mjs";

const dir = mkdtempSync(join(tmpdir(), "quvira-clip-"));
let owner = null;

// xclip stays in the foreground with -quiet and serves the selection until it is killed.
async function setClipboard(bytes, type = "UTF8_STRING") {
  const file = join(dir, "content");
  writeFileSync(file, bytes);
  owner = spawn("xclip", ["-selection", "clipboard", "-quiet", "-t", type, "-i", file], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  // Wait until the selection has an owner that answers.
  await until(
    async () => {
      const targets = spawn("xclip", ["-selection", "clipboard", "-o", "-t", "TARGETS"], {
        stdio: "pipe",
      });
      const out = [];
      targets.stdout.on("data", (c) => out.push(c));
      const status = await new Promise((resolve) => targets.on("close", resolve));
      return status === 0 && Buffer.concat(out).toString().includes(type);
    },
    { interval: 100, message: "xclip to take the clipboard" },
  );
}

afterEach(async () => {
  if (owner) {
    const closed = new Promise((resolve) => owner.on("close", resolve));
    owner.kill();
    await closed;
    owner = null;
  }
});

const readClipboard = { script: `return await window.quviraHost.invoke("read_clipboard", {});` };

test("a clipboard without an owner reads as empty text", async () => {
  assert.equal(await pageResult(readClipboard), "");
});

test("a clipboard holding only an image reads as empty text", async () => {
  const { readFileSync } = await import("node:fs");
  await setClipboard(readFileSync(join(here, "../../icons/32x32.png")), "image/png");
  assert.equal(await pageResult(readClipboard), "");
});

test("text comes back exactly as copied", async () => {
  const text = "  两边有空格 \n第二行\r\n\t末尾 \n\n";
  await setClipboard(Buffer.from(text, "utf8"));
  assert.equal(await pageResult(readClipboard), text);
});

test("several megabytes of text come back whole", async () => {
  const line = "待办事项 line with ASCII and 中文 0123456789\n";
  const text = line.repeat(Math.ceil((5 * 1024 * 1024) / Buffer.byteLength(line))) + "end";
  await setClipboard(Buffer.from(text, "utf8"));
  const result = await pageResult({
    script: `const t = await window.quviraHost.invoke("read_clipboard", {}); return { length: t.length, text: t };`,
  });
  assert.equal(result.length, text.length);
  assert.ok(result.text === text, "the text differs from what was copied");
});
