// The HTTP side of the contract: health, CORS for the app's origin, and errors as JSON {error}
// for bodies that are malformed, truncated, not UTF-8 or too large, unknown paths and methods.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import {
  assertRefused,
  call,
  listTodos,
  rawRequest,
  register,
  requestHead,
} from "./lib/client.mjs";
import { realOnly, startTarget } from "./lib/target.mjs";

const target = await startTarget();
after(() => target.close());
const url = () => target.url;

const APP_ORIGIN = "quvira://localhost";
const MB = 1024 * 1024;

describe("health", () => {
  test("GET /api/health answers {ok: true} without a token", async () => {
    const answer = await call(url(), "GET", "/api/health", {
      headers: { accept: "application/json" },
    });
    assert.equal(answer.status, 200);
    assert.match(answer.headers.get("content-type"), /^application\/json/);
    assert.equal(answer.json.ok, true);
  });
});

describe("CORS", () => {
  test("the app's origin gets preflights for every method with both headers", async () => {
    for (const [method, path] of [
      ["GET", "/api/todos"],
      ["POST", "/api/todos"],
      ["PATCH", "/api/todos/abc"],
      ["DELETE", "/api/todos/abc"],
      ["PATCH", "/api/me"],
      ["POST", "/api/auth/login"],
    ]) {
      const answer = await call(url(), "OPTIONS", path, {
        headers: {
          origin: APP_ORIGIN,
          "access-control-request-method": method,
          "access-control-request-headers": "authorization,content-type",
        },
      });
      const label = `${method} ${path}`;
      assert.ok(answer.status >= 200 && answer.status < 300, `${label}: ${answer.status}`);
      assert.equal(answer.headers.get("access-control-allow-origin"), APP_ORIGIN, label);
      const methods = (answer.headers.get("access-control-allow-methods") ?? "").toUpperCase();
      assert.ok(methods.split(/\s*,\s*/).includes(method), `${label}: methods ${methods}`);
      const headers = (answer.headers.get("access-control-allow-headers") ?? "").toLowerCase();
      for (const name of ["authorization", "content-type"])
        assert.ok(headers.split(/\s*,\s*/).includes(name), `${label}: headers ${headers}`);
    }
  });

  test("answers to the app's origin carry its CORS header, errors included", async () => {
    const { token } = await register(url());
    const headers = { origin: APP_ORIGIN };
    const answers = [
      await call(url(), "GET", "/api/todos", { token, headers }),
      await call(url(), "GET", "/api/todos", { headers }),
      await call(url(), "POST", "/api/todos", { token, headers, body: { content: "" } }),
      await call(url(), "GET", "/api/health", { headers }),
    ];
    for (const answer of answers)
      assert.equal(answer.headers.get("access-control-allow-origin"), APP_ORIGIN, answer.text);
  });

  test(
    "other origins get no CORS headers",
    realOnly("the double allows every origin, since page tests are served from any port"),
    async () => {
      const origin = "https://evil.example";
      const preflight = await call(url(), "OPTIONS", "/api/todos", {
        headers: {
          origin,
          "access-control-request-method": "GET",
          "access-control-request-headers": "authorization",
        },
      });
      const simple = await call(url(), "GET", "/api/health", { headers: { origin } });
      for (const answer of [preflight, simple]) {
        for (const name of answer.headers.keys())
          assert.ok(!name.startsWith("access-control-"), `no ${name}`);
      }
    },
  );
});

describe("errors", () => {
  test("malformed, non-object and non-UTF-8 bodies are 400", async () => {
    const { token } = await register(url());
    const cases = [
      ["malformed JSON", "{ content: 'x' "],
      ["not an object", '["x"]'],
      [
        "not UTF-8",
        Buffer.concat([Buffer.from('{"content":"'), Buffer.from([0xff, 0xfe]), Buffer.from('"}')]),
      ],
    ];
    for (const [label, body] of cases) {
      assertRefused(await call(url(), "POST", "/api/todos", { token, body }), 400, label);
      assertRefused(
        await call(url(), "POST", "/api/auth/login", { body }),
        400,
        `${label} at sign-in`,
      );
    }
    assert.deepEqual(await listTodos(url(), token), []);
  });

  test("an unknown path is 404, a known path with another method 405", async () => {
    const { token } = await register(url());
    assertRefused(await call(url(), "GET", "/api/nothing-here", { token }), 404, "unknown path");
    assertRefused(await call(url(), "GET", "/api/todos/a/b", { token }), 404, "too deep");
    for (const [method, path] of [
      ["PUT", "/api/todos"],
      ["DELETE", "/api/todos"],
      ["GET", "/api/auth/login"],
      ["POST", "/api/health"],
      ["GET", "/api/ingest"],
      ["PUT", "/api/todos/abc"],
    ])
      assertRefused(await call(url(), method, path, { token }), 405, `${method} ${path}`);
  });

  test(
    "a truncated body is 400",
    realOnly("the double's HTTP layer drops such a request"),
    async () => {
      const { token } = await register(url());
      const body = '{"content":"只发了一半';
      const answer = await rawRequest(
        url(),
        requestHead(url(), "POST", "/api/todos", {
          Authorization: `Bearer ${token}`,
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body) + 40,
        }),
        { body, end: true },
      );
      assertRefused(answer, 400, "truncated");
      assert.deepEqual(await listTodos(url(), token), []);
    },
  );

  test(
    "a JSON body over 1 MB is 413, refused before the body when Content-Length tells",
    realOnly("body limits are the real server's"),
    async () => {
      const { token } = await register(url());
      const head = (length) =>
        requestHead(url(), "POST", "/api/todos", {
          Authorization: `Bearer ${token}`,
          "Content-Type": "application/json",
          "Content-Length": length,
        });
      // Only the head is sent: the answer must come without the body.
      assertRefused(await rawRequest(url(), head(2 * MB)), 413, "2 MB announced");
      assertRefused(await rawRequest(url(), head(MB + 1)), 413, "1 MB + 1 announced");
      const large = JSON.stringify({ content: "x", note: "y".repeat(MB) });
      assertRefused(await call(url(), "POST", "/api/todos", { token, body: large }), 413, "sent");
      const login = requestHead(url(), "POST", "/api/auth/login", {
        "Content-Type": "application/json",
        "Content-Length": 2 * MB,
      });
      assertRefused(await rawRequest(url(), login), 413, "sign-in");
      assert.deepEqual(await listTodos(url(), token), []);
    },
  );
});
