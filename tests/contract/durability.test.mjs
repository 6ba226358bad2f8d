// Durability of the real server: acknowledged writes survive kill -9; two processes share one
// PostgreSQL database; a SQLite backup taken while the server runs restores.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { promisify } from "node:util";
import { serverBinary, startServerProcess } from "../support/server-process.mjs";
import { IMAGES, PNG_BASE64, call, createTodo, listTodos, login, register } from "./lib/client.mjs";
import { TARGET, startTarget, systemOnly } from "./lib/target.mjs";

const only = systemOnly();
const target = only.skip ? null : await startTarget();
after(() => target?.close());
const url = () => target.url;
const run = promisify(execFile);

const CLIENTS = 4;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The SQLite database file of a data folder: the one file that is not a key or a journal. */
function databaseFile(folder) {
  const names = readdirSync(folder).filter(
    (name) => name !== "secret.key" && !/-(wal|shm|journal)$/.test(name),
  );
  assert.equal(names.length, 1, `one database file in ${folder}: ${names}`);
  return names[0];
}

describe("durability", only, () => {
  test("every acknowledged write survives kill -9 in the middle of a stream", async () => {
    const accounts = [];
    for (let i = 0; i < CLIENTS; i += 1) accounts.push(await register(url()));
    const acknowledged = accounts.map(() => []);
    let killed = false;
    let sent = 0;
    const base = url();
    // Each client writes one to-do after another until the server is gone (bounded).
    const writers = accounts.map(async ({ token }, client) => {
      for (let n = 0; n < 2000 && !killed; n += 1) {
        const content = `c${client}-${n}`;
        sent += 1;
        try {
          const answer = await call(base, "POST", "/api/todos", { token, body: { content } });
          if (answer.status >= 200 && answer.status < 300) acknowledged[client].push(content);
          else throw new Error(`write refused: ${answer.status} ${answer.text}`);
        } catch (error) {
          if (!killed) throw error;
        }
      }
    });
    const total = () => acknowledged.reduce((sum, list) => sum + list.length, 0);
    for (let waited = 0; total() < 80 && waited < 30000; waited += 20) await sleep(20);
    killed = true;
    await target.server.kill();
    await Promise.all(writers);
    assert.ok(total() >= 20, `a stream of writes was acknowledged (${total()} of ${sent})`);

    await target.server.restart();
    for (const [client, { token }] of accounts.entries()) {
      const stored = new Set((await listTodos(url(), token)).map((todo) => todo.content));
      const lost = acknowledged[client].filter((content) => !stored.has(content));
      assert.deepEqual(lost, [], `client ${client}: acknowledged writes lost`);
    }
  });

  test("a deleted to-do is kept across a restart for 30 minutes, not longer", async () => {
    const account = await register(url());
    const clock = (offset) => ({ prefix: ["faketime", "-f", offset], env: { TZ: "UTC" } });
    const deleteOne = async (content) => {
      const todo = await createTodo(url(), account.token, {
        content,
        imagesBase64: [PNG_BASE64],
      });
      const gone = await call(url(), "DELETE", `/api/todos/${todo.id}`, { token: account.token });
      assert.ok(gone.status >= 200 && gone.status < 300, gone.text);
      return todo;
    };
    const restore = async (todo) => {
      const body = { content: todo.content, completedAt: null, id: todo.id };
      const answer = await call(url(), "POST", "/api/todos", { token: account.token, body });
      assert.ok(answer.status >= 200 && answer.status < 300, answer.text);
      return (await listTodos(url(), account.token)).find((t) => t.content === todo.content);
    };
    try {
      const early = await deleteOne("十分钟后撤销");
      await target.server.restart(clock("+10m"));
      const back = await restore(early);
      assert.equal(back.id, early.id, "within 30 minutes: the same to-do");
      assert.equal(back.imageUrls.length, 1);

      const late = await deleteOne("四十五分钟后撤销");
      await target.server.restart(clock("+45m"));
      const made = await restore(late);
      assert.ok(made, "the eight fields still make a to-do");
      assert.notEqual(made.id, late.id, "after 30 minutes: a new to-do");
      assert.deepEqual(made.imageUrls, []);
    } finally {
      await target.server.restart({ prefix: [], env: {} });
    }
  });

  test(
    "two processes on one PostgreSQL database serve the same accounts",
    TARGET === "postgres" ? {} : { skip: "PostgreSQL only" },
    async () => {
      // The same data folder: both seal model keys with its one secret key.
      const other = await startServerProcess({
        dataDir: target.server.dataDir,
        database: target.database.url,
      });
      try {
        const a = url();
        const b = other.url;
        const account = await register(a);
        assert.deepEqual(
          await listTodos(b, account.token),
          [],
          "a token from one works on the other",
        );
        const fromA = await createTodo(a, account.token, {
          content: "甲写的",
          imagesBase64: [PNG_BASE64],
        });
        const seenOnB = (await listTodos(b, account.token)).find((t) => t.id === fromA.id);
        assert.equal(seenOnB?.content, "甲写的");
        const image = await call(b, "GET", fromA.imageUrls[0], { token: account.token });
        assert.equal(image.status, 200);
        assert.deepEqual(image.bytes, IMAGES["image/png"]);

        const fromB = await createTodo(b, account.token, { content: "乙写的" });
        const patched = await call(b, "PATCH", `/api/todos/${fromA.id}`, {
          token: account.token,
          body: { completedAt: 7 },
        });
        assert.ok(patched.status >= 200 && patched.status < 300, patched.text);
        const onA = await listTodos(a, account.token);
        assert.ok(onA.some((t) => t.id === fromB.id));
        assert.equal(onA.find((t) => t.id === fromA.id).completedAt, 7);

        const ai = { baseUrl: "https://models.example/v1", model: "m", apiKey: "k-123" };
        await call(a, "PATCH", "/api/me", { token: account.token, body: { displayName: "", ai } });
        const onB = await login(b, account.username, account.password);
        assert.deepEqual(onB.json.user.ai, ai, "model settings, key included, read on the other");
        assert.deepEqual(await listTodos(a, onB.json.token), onA, "a token from B works on A");
      } finally {
        await other.kill();
      }
    },
  );

  test(
    "a backup taken while the server runs starts a server with the same to-dos",
    TARGET === "sqlite" ? {} : { skip: "SQLite only" },
    async () => {
      const account = await register(url());
      for (let n = 0; n < 5; n += 1)
        await createTodo(url(), account.token, { content: `备份${n}` });
      await createTodo(url(), account.token, { content: "带图", imagesBase64: [PNG_BASE64] });
      const before = await listTodos(url(), account.token);

      const scratch = mkdtempSync(path.join(tmpdir(), "quvira-backup-"));
      const copy = path.join(scratch, "copy.db");
      const restoredDir = path.join(scratch, "restored");
      let restored = null;
      try {
        const { dataDir } = target.server;
        await run(serverBinary(), ["backup", copy, "--data", dataDir], { timeout: 60000 });
        assert.deepEqual(await listTodos(url(), account.token), before, "the server still runs");

        mkdirSync(restoredDir, { mode: 0o700 });
        copyFileSync(copy, path.join(restoredDir, databaseFile(dataDir)));
        const key = path.join(dataDir, "secret.key");
        if (existsSync(key)) copyFileSync(key, path.join(restoredDir, "secret.key"));
        restored = await startServerProcess({ dataDir: restoredDir });
        assert.deepEqual(await listTodos(restored.url, account.token), before);
        const image = await call(restored.url, "GET", before.at(-1).imageUrls[0], {
          token: account.token,
        });
        assert.deepEqual(image.bytes, IMAGES["image/png"]);
        const signIn = await login(restored.url, account.username, account.password);
        assert.equal(signIn.status, 200);
      } finally {
        await restored?.kill();
        rmSync(scratch, { recursive: true, force: true });
      }
    },
  );
});
