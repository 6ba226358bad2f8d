// The contract of the to-do test server that page and end-to-end tests rely on.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { startTodoServer } from "../support/todo-server.mjs";

// A 1x1 PNG.
const PNG_BASE64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

let server;
let token;

async function call(method, path, { body, auth = token, headers = {}, signal } = {}) {
  const response = await fetch(server.url + path, {
    method,
    headers: {
      ...(auth ? { authorization: `Bearer ${auth}` } : {}),
      ...(body === undefined ? {} : { "content-type": "application/json" }),
      ...headers,
    },
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    signal,
  });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    json = null;
  }
  return { status: response.status, headers: response.headers, text, json };
}

before(async () => {
  server = await startTodoServer();
});
after(() => server.close());
beforeEach(() => {
  server.reset();
  ({ token } = server.createUser({ username: "ann", password: "secret1", displayName: "安" }));
});

describe("accounts", () => {
  test("register validates and answers token and user; login checks the password", async () => {
    const cases = [
      [{ username: "a", password: "secret1" }, 400],
      [{ username: "x".repeat(25), password: "secret1" }, 400],
      [{ username: "bob", password: "12345" }, 400],
      [{ username: "ann", password: "secret1" }, 409],
    ];
    for (const [body, status] of cases) {
      const answer = await call("POST", "/api/auth/register", { body, auth: null });
      assert.equal(answer.status, status, JSON.stringify(body));
      assert.match(answer.json.error, /\p{Script=Han}/u);
    }

    const made = await call("POST", "/api/auth/register", {
      body: { username: "xy", password: "123456", displayName: "" },
      auth: null,
    });
    assert.equal(made.status, 200);
    assert.equal(typeof made.json.token, "string");
    assert.deepEqual(Object.keys(made.json.user).sort(), ["ai", "displayName", "id", "username"]);
    assert.deepEqual(Object.keys(made.json.user.ai).sort(), ["apiKey", "baseUrl", "model"]);
    assert.equal(typeof made.json.user.id, "string");
    assert.equal((await call("GET", "/api/todos", { auth: made.json.token })).status, 200);

    const wrong = await call("POST", "/api/auth/login", {
      body: { username: "ann", password: "secret2" },
      auth: null,
    });
    assert.equal(wrong.status, 401);
    assert.ok(wrong.json.error);
    const right = await call("POST", "/api/auth/login", {
      body: { username: "ann", password: "secret1", displayName: "" },
      auth: null,
    });
    assert.equal(right.status, 200);
    assert.equal(right.json.user.displayName, "安");
  });

  test("password change needs the old password; PATCH /api/me answers the user record", async () => {
    const refused = await call("POST", "/api/auth/password", {
      body: { oldPassword: "nope", newPassword: "brandnew" },
    });
    assert.equal(refused.status, 401);
    assert.ok(refused.json.error);
    assert.notEqual(refused.json.error, "登录已失效，请重新登录");

    const changed = await call("POST", "/api/auth/password", {
      body: { oldPassword: "secret1", newPassword: "brandnew" },
    });
    assert.equal(changed.status, 200);
    const login = (password) =>
      call("POST", "/api/auth/login", { body: { username: "ann", password }, auth: null });
    assert.equal((await login("secret1")).status, 401);
    assert.equal((await login("brandnew")).status, 200);

    const ai = { baseUrl: "https://model.test/v1", model: "m-1", apiKey: "k-1" };
    const me = await call("PATCH", "/api/me", { body: { displayName: "安妮", ai } });
    assert.equal(me.status, 200);
    assert.deepEqual(me.json, { id: me.json.id, username: "ann", displayName: "安妮", ai });
    assert.deepEqual(server.userOf("ann").ai, ai);
  });

  test("a missing, unknown or revoked token on an authenticated path answers 401", async () => {
    const paths = [
      ["GET", "/api/todos"],
      ["POST", "/api/todos", { content: "x" }],
      ["PATCH", "/api/todos/t1", { completedAt: 1 }],
      ["DELETE", "/api/todos/t1"],
      ["POST", "/api/ingest", { text: "x" }],
      ["PATCH", "/api/me", { displayName: "x" }],
      ["POST", "/api/auth/password", { oldPassword: "secret1", newPassword: "secret2" }],
      ["GET", "/api/images/i1"],
    ];
    server.addTodo("ann", { id: "t1", content: "keep" });
    for (const [method, path, body] of paths) {
      for (const auth of [null, "not-a-token"]) {
        const answer = await call(method, path, { body, auth });
        assert.equal(answer.status, 401, `${method} ${path} with ${auth}`);
        assert.deepEqual(answer.json, { error: "登录已失效，请重新登录" });
      }
    }
    assert.deepEqual(server.todosOf("ann"), [{ id: "t1", content: "keep" }]);

    server.revokeTokens("ann");
    assert.equal((await call("GET", "/api/todos")).status, 401);
    assert.deepEqual(await call("GET", "/api/health", { auth: null }).then((a) => a.json), {
      ok: true,
    });
  });
});

describe("to-dos", () => {
  test("POST creates with a new string id; PATCH changes only the fields sent", async () => {
    const body = {
      content: "写周报",
      timeMillis: 1700000000000,
      timeText: "周五",
      location: "家",
      importance: "high",
      necessity: "must",
      note: "简短",
      imageBase64: null,
      imagesBase64: [],
    };
    assert.equal((await call("POST", "/api/todos", { body })).status, 200);
    assert.equal(
      (await call("POST", "/api/todos", { body: { ...body, content: "b" } })).status,
      200,
    );
    const [first, second] = server.todosOf("ann");
    assert.equal(typeof first.id, "string");
    assert.notEqual(first.id, second.id);
    assert.equal(first.completedAt, null);
    assert.equal("imagesBase64" in first, false);

    await call("PATCH", `/api/todos/${first.id}`, { body: { completedAt: 42 } });
    assert.deepEqual(server.todosOf("ann")[0], { ...first, completedAt: 42 });

    const edit = { ...body, content: "改了", location: null };
    await call("PATCH", `/api/todos/${first.id}`, { body: edit });
    assert.deepEqual(server.todosOf("ann")[0], {
      ...first,
      content: "改了",
      location: null,
      completedAt: 42,
    });
    assert.deepEqual(server.todosOf("ann")[1], second);

    const list = await call("GET", "/api/todos");
    assert.deepEqual(list.json, { todos: server.todosOf("ann") });
  });

  test("ids with markup characters work in paths; DELETE removes; other accounts are apart", async () => {
    const odd = server.addTodo("ann", { id: 'a"&<b> c', content: "odd" });
    server.addTodo("ann", { id: "plain", content: "plain" });
    const { token: bobToken } = server.createUser({ username: "bob" });

    const path = `/api/todos/${encodeURIComponent(odd.id)}`;
    assert.equal((await call("PATCH", path, { body: { completedAt: 5 } })).status, 200);
    assert.equal(server.todosOf("ann")[0].completedAt, 5);
    assert.equal((await call("DELETE", path, { auth: bobToken })).status, 404);
    assert.equal((await call("DELETE", path)).status, 200);
    assert.deepEqual(
      server.todosOf("ann").map((t) => t.id),
      ["plain"],
    );
    const again = await call("DELETE", path);
    assert.equal(again.status, 404);
    assert.ok(again.json.error);
    assert.deepEqual((await call("GET", "/api/todos", { auth: bobToken })).json, { todos: [] });
  });

  test("ingest makes one to-do per non-empty line with the whole text as source", async () => {
    const text = "  买菜 \n\n明天 9 点开会\r\n   \n交电费";
    const answer = await call("POST", "/api/ingest", { body: { text } });
    assert.deepEqual(answer.json, { count: 3 });
    const todos = server.todosOf("ann");
    assert.deepEqual(
      todos.map((t) => [t.content, t.sourceText, t.completedAt]),
      [
        ["买菜", text, null],
        ["明天 9 点开会", text, null],
        ["交电费", text, null],
      ],
    );
    assert.equal((await call("POST", "/api/ingest", { body: { text: " \n " } })).status, 400);
  });

  test("ingested images are served only to their owner, with a sniffed type", async () => {
    const answer = await call("POST", "/api/ingest", {
      body: { images: [PNG_BASE64, Buffer.from("plain bytes").toString("base64")] },
    });
    assert.deepEqual(answer.json, { count: 2 });
    const [png, other] = server.todosOf("ann");
    assert.equal(png.imageUrls.length, 1);
    assert.match(png.imageUrls[0], /^\/api\/images\/[^/]+$/);

    const image = await fetch(server.url + png.imageUrls[0], {
      headers: { authorization: `Bearer ${token}` },
    });
    assert.equal(image.status, 200);
    assert.equal(image.headers.get("content-type"), "image/png");
    assert.deepEqual(Buffer.from(await image.arrayBuffer()), Buffer.from(PNG_BASE64, "base64"));
    const raw = await call("GET", other.imageUrls[0]);
    assert.equal(raw.headers.get("content-type"), "application/octet-stream");

    const { token: bobToken } = server.createUser({ username: "bob" });
    assert.equal((await call("GET", png.imageUrls[0], { auth: bobToken })).status, 404);
    assert.equal((await call("GET", png.imageUrls[0], { auth: null })).status, 401);
  });
});

describe("log, CORS and release", () => {
  test("every request is logged; preflights are answered and marked", async () => {
    server.clearRequests();
    await call("POST", "/api/todos", {
      body: { content: "日志" },
      headers: { origin: "http://127.0.0.1:9" },
    });
    const preflight = await fetch(server.url + "/api/todos/t9", {
      method: "OPTIONS",
      headers: {
        origin: "http://127.0.0.1:9",
        "access-control-request-method": "PATCH",
        "access-control-request-headers": "authorization,content-type",
      },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get("access-control-allow-origin"), "http://127.0.0.1:9");
    for (const word of ["GET", "POST", "PATCH", "DELETE"])
      assert.match(preflight.headers.get("access-control-allow-methods"), new RegExp(word));
    assert.match(preflight.headers.get("access-control-allow-headers"), /Authorization/);
    assert.match(preflight.headers.get("access-control-allow-headers"), /Content-Type/);

    const [post, options] = server.requests;
    assert.equal(post.method, "POST");
    assert.equal(post.path, "/api/todos");
    assert.equal(post.headers.authorization, `Bearer ${token}`);
    assert.equal(post.body, '{"content":"日志"}');
    assert.deepEqual(post.json, { content: "日志" });
    assert.equal(post.preflight, false);
    assert.equal(typeof post.time, "number");
    assert.equal(options.preflight, true);
    assert.deepEqual(server.calls(), [post]);

    const refused = await call("GET", "/api/todos", { auth: null, headers: { origin: "null" } });
    assert.equal(refused.headers.get("access-control-allow-origin"), "null");
    assert.equal(
      (await call("GET", "/api/health")).headers.get("access-control-allow-origin"),
      "*",
    );
  });

  test("the latest release answers what the test set", async () => {
    const path = "/repos/lantre/quvira/releases/latest";
    assert.equal((await call("GET", path, { auth: null })).status, 404);
    const release = { tag_name: "v1.5.0", assets: [{ name: "Quvira_1.5.0_x64-setup.exe" }] };
    server.setLatestRelease({ body: release });
    assert.deepEqual((await call("GET", path, { auth: null })).json, release);
    server.setLatestRelease({ status: 200, body: "<html>" });
    assert.equal((await call("GET", path, { auth: null })).text, "<html>");
  });
});

describe("faults", () => {
  test("replace the answer on the chosen method and path for the chosen number of times", async () => {
    const cases = [
      [{ status: 500, error: "服务器开小差了" }, 500, '{"error":"服务器开小差了"}'],
      [{ status: 401, error: "" }, 401, '{"error":""}'],
      [{ status: 503 }, 503, "{}"],
      [{ status: 502, body: "<html>Bad gateway</html>" }, 502, "<html>Bad gateway</html>"],
      [{ status: 200, body: "" }, 200, ""],
      [{ status: 200, body: { todos: "nope" } }, 200, '{"todos":"nope"}'],
    ];
    for (const [rule, status, text] of cases) {
      server.clearFaults();
      server.fault("GET", "/api/todos", { ...rule, times: 1 });
      const faulted = await call("GET", "/api/todos", { headers: { origin: "http://o.test" } });
      assert.equal(faulted.status, status, JSON.stringify(rule));
      assert.equal(faulted.text, text);
      assert.equal(faulted.headers.get("access-control-allow-origin"), "http://o.test");
      assert.equal((await call("GET", "/api/todos")).status, 200, "times: 1 is used up");
    }

    server.clearFaults();
    server.fault("DELETE", /^\/api\/todos\//, { status: 500, error: "坏了" });
    server.addTodo("ann", { id: "t1", content: "stays" });
    assert.equal((await call("DELETE", "/api/todos/t1")).status, 500);
    assert.equal((await call("DELETE", "/api/todos/t1")).status, 500, "no times: every request");
    assert.equal((await call("GET", "/api/todos")).status, 200, "other methods are untouched");
    assert.equal(server.todosOf("ann").length, 1);
    server.clearFaults();
    assert.equal((await call("DELETE", "/api/todos/t1")).status, 200);
  });

  test("CORS headers can be withheld; a fault on any method leaves preflights alone", async () => {
    const preflight = () =>
      fetch(server.url + "/api/todos", {
        method: "OPTIONS",
        headers: { origin: "http://o.test", "access-control-request-method": "GET" },
      });
    server.fault("*", "/api/todos", { status: 500, cors: false });
    const plain = await call("GET", "/api/todos", { headers: { origin: "http://o.test" } });
    assert.equal(plain.status, 500);
    assert.equal(plain.headers.get("access-control-allow-origin"), null);
    const allowed = await preflight();
    assert.equal(allowed.status, 204);
    assert.equal(allowed.headers.get("access-control-allow-origin"), "http://o.test");

    server.fault("OPTIONS", "/api/todos", { cors: false });
    const refused = await preflight();
    assert.equal(refused.status, 204);
    assert.equal(refused.headers.get("access-control-allow-origin"), null);
    assert.equal(refused.headers.get("access-control-allow-methods"), null);
  });

  test("a delay answers late and a hang never answers, but both are logged", async () => {
    server.fault("GET", "/api/todos", { delayMs: 300, times: 1 });
    const started = Date.now();
    const late = await call("GET", "/api/todos");
    assert.equal(late.status, 200);
    assert.ok(Date.now() - started >= 280, "answered after the delay");

    server.clearRequests();
    server.fault("*", "/api/health", { hang: true });
    await assert.rejects(
      call("GET", "/api/health", { signal: AbortSignal.timeout(400) }),
      (error) => error.name === "TimeoutError",
    );
    assert.equal(server.requests.length, 1);
    assert.equal(server.requests[0].fault.hang, true);
  });

  test("a stalled body sends the head in time and the body only later", async () => {
    server.fault("GET", "/api/health", { stallBodyMs: 1000 });
    const started = Date.now();
    const response = await fetch(server.url + "/api/health");
    const headAfter = Date.now() - started;
    assert.equal(response.status, 200);
    assert.ok(headAfter < 700, `head after ${headAfter} ms`);
    assert.deepEqual(await response.json(), { ok: true });
    assert.ok(Date.now() - started >= 980, "body after the stall");
  });
});
