// Security of the real server: injection-shaped text stays text, secrets are never stored or
// logged in clear, and tokens end after 90 idle days.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";
import {
  assertRefused,
  call,
  createTodo,
  listTodos,
  login,
  register,
  uniqueName,
} from "./lib/client.mjs";
import { TARGET, startTarget, systemOnly } from "./lib/target.mjs";

const only = systemOnly();
const target = only.skip ? null : await startTarget();
after(() => target?.close());
const url = () => target.url;

const INJECTIONS = [
  "'; DROP TABLE todos; --",
  "' OR '1'='1",
  'Robert"); DELETE FROM users;--',
  "<script>alert(1)</script>",
  "<img src=x onerror=alert(1)>",
  "{{7*7}} ${7*7} #{7*7}",
  "%s%s%n %x \\x00 \\u0000",
  "../../../../etc/passwd",
  "$(rm -rf /) `id`",
  "\u202eأهلا 😀 \ud83d\ude00 \u0301",
  '{"__proto__":{"admin":true}}',
];
const TODO_TEXT_FIELDS = ["content", "timeText", "location", "note"];

/** Every file of a folder, recursively, as bytes with its path. */
function filesUnder(folder) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const file = path.join(folder, name);
    if (statSync(file).isDirectory()) found.push(...filesUnder(file));
    else found.push({ file, bytes: readFileSync(file) });
  }
  return found;
}

// `content` is bytes or text; each secret is looked for as its UTF-8 bytes.
function assertNoSecrets(where, content, secrets) {
  const bytes = Buffer.from(content);
  for (const [label, secret] of Object.entries(secrets))
    assert.ok(!bytes.includes(Buffer.from(secret)), `the ${label} is in clear in ${where}`);
}

describe("security", only, () => {
  test("injection-shaped text in every field comes back as the same text", async () => {
    const { token } = await register(url());
    for (const text of INJECTIONS) {
      const body = { importance: "low", necessity: "optional", timeMillis: null };
      for (const field of TODO_TEXT_FIELDS) body[field] = text;
      const todo = await createTodo(url(), token, body);
      for (const field of TODO_TEXT_FIELDS) assert.equal(todo[field], text, `${field}: ${text}`);
    }
    const todos = await listTodos(url(), token);
    assert.equal(todos.length, INJECTIONS.length, "nothing more, nothing less");

    for (const text of INJECTIONS.slice(0, 5)) {
      // The base URL must stay an http(s) address; the rest of it may be anything.
      const ai = { baseUrl: `https://models.example/${text}`, model: text, apiKey: text };
      const saved = await call(url(), "PATCH", "/api/me", {
        token,
        body: { displayName: text.slice(0, 40), ai },
      });
      assert.equal(saved.status, 200, saved.text);
      assert.equal(saved.json.displayName, text.slice(0, 40));
      assert.deepEqual(saved.json.ai, ai);
    }

    for (const id of ["' OR '1'='1", "1; DROP TABLE todos", "%27%20OR%201=1"]) {
      const path = `/api/todos/${encodeURIComponent(id)}`;
      assertRefused(await call(url(), "PATCH", path, { token, body: { completedAt: 1 } }), 404, id);
      assertRefused(await call(url(), "DELETE", path, { token }), 404, id);
    }
    const injectedName = await login(url(), "' OR '1'='1", "' OR '1'='1");
    assert.ok([400, 401].includes(injectedName.status), injectedName.text);
    const after = await listTodos(url(), token);
    assert.deepEqual(
      after.map((t) => [t.id, t.completedAt ?? null]),
      todos.map((t) => [t.id, t.completedAt ?? null]),
    );
  });

  test("no password, token or model key in clear in the database or the access log", async () => {
    const password = `pw-${randomBytes(9).toString("hex")}`;
    const apiKey = `xai-${randomBytes(12).toString("hex")}`;
    const account = await register(url(), { password });
    const second = (await login(url(), account.username, password)).json.token;
    const saved = await call(url(), "PATCH", "/api/me", {
      token: account.token,
      body: { displayName: "密", ai: { baseUrl: "https://api.x.ai/v1", model: "m", apiKey } },
    });
    assert.equal(saved.status, 200, saved.text);
    const todo = await createTodo(url(), second, { content: "看不见的秘密" });
    await call(url(), "PATCH", `/api/todos/${todo.id}`, {
      token: second,
      body: { completedAt: Date.now() },
    });
    const newPassword = `np-${randomBytes(9).toString("hex")}`;
    const changed = await call(url(), "POST", "/api/auth/password", {
      token: account.token,
      body: { oldPassword: password, newPassword },
    });
    assert.ok(changed.status >= 200 && changed.status < 300, changed.text);
    const secrets = {
      password,
      "new password": newPassword,
      token: account.token,
      "second token": second,
      "model key": apiKey,
    };
    assert.equal((await login(url(), account.username, newPassword)).json.user.ai.apiKey, apiKey);

    if (TARGET === "sqlite") {
      const files = filesUnder(target.server.dataDir);
      const marker = Buffer.from("看不见的秘密");
      assert.ok(
        files.some(({ bytes }) => bytes.includes(marker)),
        "the files searched hold the data",
      );
      for (const { file, bytes } of files) assertNoSecrets(file, bytes, secrets);
    } else {
      const dump = target.database.dump();
      assert.ok(dump.includes("看不见的秘密"), "the dump holds the data");
      assertNoSecrets("pg_dump", dump, secrets);
    }

    const log = target.server.stderr();
    assert.ok(log.includes("/api/todos/:id"), "the log shows paths with :id");
    assert.ok(!log.includes(todo.id), "not the ids themselves");
    assertNoSecrets("the access log", log, secrets);
    assert.ok(!log.includes("看不见的秘密"), "no body in the log");
  });

  test("a token unused for 90 days is refused; one used within them is not", async () => {
    const account = await register(url(), { username: uniqueName("idle") });
    const used = (await login(url(), account.username, account.password)).json.token;
    const clock = (offset) => ({ prefix: ["faketime", "-f", offset], env: { TZ: "UTC" } });
    try {
      await target.server.restart(clock("+89d"));
      assert.deepEqual(await listTodos(url(), used), [], "89 days idle: still valid");
      await target.server.restart(clock("+91d"));
      const refused = await call(url(), "GET", "/api/todos", { token: account.token });
      assert.match(assertRefused(refused, 401, "91 days idle"), /登录/);
      assert.deepEqual(await listTodos(url(), used), [], "used 2 days ago: still valid");
      const fresh = await login(url(), account.username, account.password);
      assert.equal(fresh.status, 200, "signing in again works");
    } finally {
      await target.server.restart({ prefix: [], env: {} });
    }
  });
});
