// A stateful to-do server for page and end-to-end tests, and for trying the page by hand.
// It keeps accounts, tokens, to-dos and images in memory, logs every request and can be
// told to misbehave on chosen paths (see `fault`).
//
//   node tests/support/todo-server.mjs [--host 127.0.0.2] [--port 40480] [--seed]

import { randomBytes } from "node:crypto";
import { EventEmitter } from "node:events";
import http from "node:http";
import { pathToFileURL } from "node:url";

const SESSION_LOST = "登录已失效，请重新登录";
const RELEASE_PATH = "/repos/lantre/quvira/releases/latest";
const TODO_FIELDS = [
  "content",
  "timeMillis",
  "timeText",
  "location",
  "importance",
  "necessity",
  "note",
  "completedAt",
  "sourceText",
];
const DEFAULT_AI = { baseUrl: "https://api.x.ai/v1", model: "grok-4.7", apiKey: "" };
// As quvira-server: 2 to 24 letters of any script, digits, "_", "." or "-".
const USER_NAME = /^[\p{L}\p{M}\p{Nd}_.-]{2,24}$/u;
const characters = (text) => [...text].length;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function json(status, value) {
  return { status, type: "application/json; charset=utf-8", body: JSON.stringify(value) };
}

function sniffImageType(bytes) {
  const head = bytes.subarray(0, 12);
  if (head[0] === 0x89 && head.subarray(1, 4).toString("latin1") === "PNG") return "image/png";
  if (head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff) return "image/jpeg";
  if (head.subarray(0, 4).toString("latin1") === "GIF8") return "image/gif";
  if (
    head.subarray(0, 4).toString("latin1") === "RIFF" &&
    head.subarray(8, 12).toString("latin1") === "WEBP"
  )
    return "image/webp";
  if (head.subarray(0, 2).toString("latin1") === "BM") return "image/bmp";
  return "application/octet-stream";
}

function freshData() {
  return {
    users: new Map(), // username -> { id, username, password, displayName, ai }
    tokens: new Map(), // token -> username
    todos: new Map(), // username -> [record]
    images: new Map(), // image id -> { owner, bytes, type }
    nextId: { user: 1, todo: 1, image: 1 },
    release: { status: 404, body: { message: "Not Found" } },
  };
}

function publicUser(user) {
  return {
    id: user.id,
    username: user.username,
    displayName: user.displayName,
    ai: { ...user.ai },
  };
}

const FIELD_TYPES = {
  content: "string",
  timeMillis: "number",
  timeText: "string",
  location: "string",
  importance: "string",
  necessity: "string",
  note: "string",
  completedAt: "number",
};
const CHOICES = {
  importance: ["high", "medium", "low"],
  necessity: ["must", "should", "optional"],
};

// The checks quvira-server makes on a to-do or restore body; `creating` needs a content.
function checkTodoBody(body, creating) {
  for (const [field, type] of Object.entries(FIELD_TYPES)) {
    const value = body[field];
    if (value === undefined || (value === null && field !== "content")) continue;
    if (typeof value !== type || (type === "number" && !Number.isFinite(value)))
      throw new HttpError(400, `字段 ${field} 的类型不对`);
    if (CHOICES[field] && !CHOICES[field].includes(value))
      throw new HttpError(400, `字段 ${field} 的取值不对`);
  }
  if (creating || body.content !== undefined) {
    if (typeof body.content !== "string" || !body.content.trim())
      throw new HttpError(400, "内容不能为空");
    if (body.content.length > 2000) throw new HttpError(400, "内容最多 2000 个字符");
  }
}

// The methods each path of the contract answers; other methods get 405.
const ROUTES = [
  [/^\/api\/health$/, ["GET"]],
  [/^\/api\/auth\/(login|register|password)$/, ["POST"]],
  [/^\/api\/me$/, ["PATCH"]],
  [/^\/api\/todos$/, ["GET", "POST"]],
  [/^\/api\/todos\/[^/]+$/, ["PATCH", "DELETE"]],
  [/^\/api\/ingest$/, ["POST"]],
  [/^\/api\/images\/[^/]+$/, ["GET"]],
];

function matches(pattern, value) {
  return pattern instanceof RegExp ? pattern.test(value) : pattern === value;
}

export async function startTodoServer({ host = "127.0.0.2", port = 0 } = {}) {
  let data = freshData();
  let faults = [];
  const requests = [];
  const events = new EventEmitter();
  const timers = new Set();

  function later(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        resolve();
      }, ms);
      timers.add(timer);
    });
  }

  function issueToken(username) {
    const token = randomBytes(18).toString("base64url");
    data.tokens.set(token, username);
    return token;
  }

  function createUser({ username, password = "secret1", displayName = "", ai = {} }) {
    if (data.users.has(username)) throw new Error(`user ${username} exists`);
    const user = {
      id: `u${data.nextId.user++}`,
      username,
      password,
      displayName,
      ai: { ...DEFAULT_AI, ...ai },
    };
    data.users.set(username, user);
    data.todos.set(username, []);
    return { token: issueToken(username), user: publicUser(user) };
  }

  function listOf(username) {
    const list = data.todos.get(username);
    if (!list) throw new Error(`no user ${username}`);
    return list;
  }

  function storeImage(owner, base64) {
    const bytes = Buffer.from(String(base64), "base64");
    const id = `i${data.nextId.image++}`;
    data.images.set(id, { owner, bytes, type: sniffImageType(bytes) });
    return `/api/images/${id}`;
  }

  function newTodo(owner, fields) {
    const record = {
      id: `t${data.nextId.todo++}`,
      content: "",
      timeMillis: null,
      timeText: null,
      location: null,
      importance: "medium",
      necessity: "should",
      note: null,
      completedAt: null,
      sourceText: null,
      imageUrls: [],
    };
    for (const field of TODO_FIELDS) if (field in fields) record[field] = fields[field];
    const images = [
      ...(Array.isArray(fields.imagesBase64) ? fields.imagesBase64 : []),
      ...(typeof fields.imageBase64 === "string" && fields.imageBase64 ? [fields.imageBase64] : []),
    ];
    record.imageUrls = images.map((image) => storeImage(owner, image));
    if (record.imageUrls.length) record.imageUrl = record.imageUrls[0];
    listOf(owner).push(record);
    return record;
  }

  function userFromToken(headers) {
    const match = /^Bearer (.+)$/.exec(headers.authorization || "");
    const username = match && data.tokens.get(match[1]);
    if (!username) throw new HttpError(401, SESSION_LOST);
    return { user: data.users.get(username), token: match[1] };
  }

  function requireBody(entry) {
    if (entry.notUtf8) throw new HttpError(400, "请求内容不是 UTF-8 文本");
    if (!entry.json || typeof entry.json !== "object" || Array.isArray(entry.json))
      throw new HttpError(400, "请求格式错误");
    return entry.json;
  }

  function findTodo(user, rawId) {
    let id;
    try {
      id = decodeURIComponent(rawId);
    } catch {
      throw new HttpError(404, "待办不存在");
    }
    const list = listOf(user.username);
    const index = list.findIndex((todo) => todo.id === id);
    if (index < 0) throw new HttpError(404, "待办不存在");
    return { list, index };
  }

  function signIn(body, register) {
    const username = typeof body.username === "string" ? body.username : "";
    const password = typeof body.password === "string" ? body.password : "";
    const displayName = typeof body.displayName === "string" ? body.displayName : "";
    if (register) {
      if (!USER_NAME.test(username) || characters(username) > 24)
        throw new HttpError(400, "用户名需要 2 到 24 个字符：字母、数字、_ . -");
      if (password.length < 6) throw new HttpError(400, "密码至少 6 位");
      const folded = username.toLowerCase();
      for (const taken of data.users.keys())
        if (taken.toLowerCase() === folded) throw new HttpError(409, "用户名已被注册");
      return json(200, createUser({ username, password, displayName }));
    }
    const user = data.users.get(username);
    if (!user || user.password !== password)
      throw new HttpError(401, "用户名或密码错误，请重新登录");
    return json(200, { token: issueToken(username), user: publicUser(user) });
  }

  // Answers one request from the current state; throws HttpError for refusals.
  function route(entry) {
    const { method, path } = entry;
    if (method === "GET" && path === "/api/health") return json(200, { ok: true });
    if (method === "GET" && path === RELEASE_PATH) {
      const { status, body } = data.release;
      return typeof body === "string"
        ? { status, type: "text/plain; charset=utf-8", body }
        : json(status, body);
    }
    if (method === "POST" && path === "/api/auth/login") return signIn(requireBody(entry), false);
    if (method === "POST" && path === "/api/auth/register") return signIn(requireBody(entry), true);
    if (!path.startsWith("/api/")) throw new HttpError(404, "接口不存在");
    const known = ROUTES.find(([pattern]) => pattern.test(path));
    if (known && !known[1].includes(method)) throw new HttpError(405, "不支持这个请求方法");

    const { user, token } = userFromToken(entry.headers);
    if (method === "POST" && path === "/api/auth/password") {
      const body = requireBody(entry);
      if (body.oldPassword !== user.password) throw new HttpError(401, "原密码不正确");
      if (typeof body.newPassword !== "string" || body.newPassword.length < 6)
        throw new HttpError(400, "新密码至少 6 位");
      user.password = body.newPassword;
      // A new password ends every other session of the account.
      for (const [other, owner] of data.tokens)
        if (owner === user.username && other !== token) data.tokens.delete(other);
      return json(200, { ok: true });
    }
    if (method === "PATCH" && path === "/api/me") {
      const body = requireBody(entry);
      if (typeof body.displayName === "string" && characters(body.displayName) > 40)
        throw new HttpError(400, "显示名称最多 40 个字符");
      if (typeof body.displayName === "string") user.displayName = body.displayName;
      if (body.ai && typeof body.ai === "object") {
        for (const key of ["baseUrl", "model", "apiKey"])
          if (typeof body.ai[key] === "string") user.ai[key] = body.ai[key];
      }
      return json(200, publicUser(user));
    }
    if (method === "GET" && path === "/api/todos")
      return json(200, { todos: structuredClone(listOf(user.username)) });
    if (method === "POST" && path === "/api/todos") {
      const body = requireBody(entry);
      checkTodoBody(body, true);
      return json(200, newTodo(user.username, body));
    }
    const todoPath = /^\/api\/todos\/([^/]+)$/.exec(path);
    if (todoPath && method === "PATCH") {
      const body = requireBody(entry);
      const { list, index } = findTodo(user, todoPath[1]);
      checkTodoBody(body, false);
      for (const field of TODO_FIELDS) if (field in body) list[index][field] = body[field];
      return json(200, list[index]);
    }
    if (todoPath && method === "DELETE") {
      const { list, index } = findTodo(user, todoPath[1]);
      list.splice(index, 1);
      return json(200, { ok: true });
    }
    if (method === "POST" && path === "/api/ingest") return ingest(user, requireBody(entry));
    const imagePath = /^\/api\/images\/([^/]+)$/.exec(path);
    if (imagePath && method === "GET") {
      const image = data.images.get(imagePath[1]);
      if (!image || image.owner !== user.username) throw new HttpError(404, "图片不存在");
      return {
        status: 200,
        type: image.type,
        body: image.bytes,
        headers: { "cache-control": "private" },
      };
    }
    throw new HttpError(404, "接口不存在");
  }

  // Deterministic stand-in for the model: one to-do per non-empty line, one per image.
  function ingest(user, body) {
    if (typeof body.text === "string") {
      const lines = body.text
        .split(/\r?\n/)
        .map((line) => line.trim())
        .filter(Boolean);
      if (!lines.length) throw new HttpError(400, "内容不能为空");
      for (const line of lines) newTodo(user.username, { content: line, sourceText: body.text });
      return json(200, { count: lines.length });
    }
    if (Array.isArray(body.images) && body.images.length) {
      body.images.forEach((image, index) =>
        newTodo(user.username, { content: `图片待办 ${index + 1}`, imagesBase64: [image] }),
      );
      return json(200, { count: body.images.length });
    }
    throw new HttpError(400, "内容不能为空");
  }

  function takeFault(method, path) {
    // "*" leaves preflights alone; fault "OPTIONS" to break those.
    const fault = faults.find(
      (f) =>
        f.remaining > 0 &&
        (f.method === method || (f.method === "*" && method !== "OPTIONS")) &&
        matches(f.path, path),
    );
    if (fault) fault.remaining -= 1;
    return fault?.rule;
  }

  function corsHeaders(req, rule) {
    if (rule?.cors === false) return {};
    return {
      "access-control-allow-origin": req.headers.origin || "*",
      vary: "Origin",
    };
  }

  function faultAnswer(rule) {
    if (rule.body !== undefined) {
      return typeof rule.body === "string" || Buffer.isBuffer(rule.body)
        ? { status: rule.status ?? 200, type: "text/plain; charset=utf-8", body: rule.body }
        : json(rule.status ?? 200, rule.body);
    }
    return json(rule.status ?? 500, rule.error === undefined ? {} : { error: rule.error });
  }

  async function answer(req, res, entry) {
    const rule = entry.fault;
    if (rule?.hang) return; // keep the connection open and never answer
    if (rule?.delayMs) await later(rule.delayMs);
    if (entry.preflight) {
      const headers = corsHeaders(req, rule);
      if (rule?.cors !== false) {
        headers["access-control-allow-methods"] = "GET, POST, PATCH, DELETE";
        // The release resource stands in for GitHub's API, which also allows User-Agent.
        headers["access-control-allow-headers"] =
          entry.path === RELEASE_PATH
            ? "Authorization, Content-Type, User-Agent"
            : "Authorization, Content-Type";
        if (req.headers["access-control-request-private-network"] === "true")
          headers["access-control-allow-private-network"] = "true";
      }
      res.writeHead(204, headers).end();
      return;
    }
    let reply;
    if (rule && (rule.status !== undefined || rule.error !== undefined || rule.body !== undefined))
      reply = faultAnswer(rule);
    else {
      try {
        reply = route(entry);
      } catch (error) {
        if (!(error instanceof HttpError)) throw error;
        reply = json(error.status, { error: error.message });
      }
    }
    const body = Buffer.from(reply.body);
    res.writeHead(reply.status, {
      ...reply.headers,
      ...corsHeaders(req, rule),
      "content-type": reply.type,
      "content-length": body.length,
    });
    if (rule?.stallBodyMs) {
      res.flushHeaders();
      await later(rule.stallBodyMs);
    }
    res.end(body);
  }

  const server = http.createServer((req, res) => {
    const time = Date.now();
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const url = new URL(req.url, "http://test.invalid");
      const bytes = Buffer.concat(chunks);
      const body = bytes.toString("utf8");
      let notUtf8 = false;
      try {
        new TextDecoder("utf-8", { fatal: true }).decode(bytes);
      } catch {
        notUtf8 = true;
      }
      let parsed = null;
      try {
        parsed = body && !notUtf8 ? JSON.parse(body) : null;
      } catch {
        parsed = null;
      }
      const entry = {
        method: req.method,
        path: url.pathname,
        url: req.url,
        headers: { ...req.headers },
        body,
        json: parsed,
        notUtf8,
        time,
        preflight: req.method === "OPTIONS",
      };
      // The fault is part of the entry before anyone hears of it, so listeners can match on it.
      entry.fault = takeFault(entry.method, entry.path) ?? null;
      requests.push(entry);
      events.emit("request", entry);
      answer(req, res, entry).catch((error) => {
        if (!res.headersSent) res.writeHead(500, corsHeaders(req));
        res.end(String(error?.stack || error));
      });
    });
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  const address = server.address();

  return {
    url: `http://${address.address}:${address.port}`,
    port: address.port,
    requests,
    events,
    /** The requests the page itself sent, without CORS preflights. */
    calls() {
      return requests.filter((entry) => !entry.preflight);
    },
    clearRequests() {
      requests.length = 0;
    },
    /**
     * Makes the next `times` (default: all) requests for method and path misbehave.
     * method: "GET", "POST", ... or "*"; path: exact path or a RegExp.
     * rule: { status, error, body, delayMs, hang, stallBodyMs, cors, times }. With a status,
     * an error or a body the answer replaces the real one; with only delayMs or stallBodyMs the
     * request is handled normally (after the delay; the body stalled after the head).
     * cors: false leaves out the CORS headers, so a browser refuses the answer. On OPTIONS
     * only hang, delayMs and cors apply.
     */
    fault(method, path, rule) {
      faults.push({ method, path, rule, remaining: rule.times ?? Infinity });
    },
    clearFaults() {
      faults = [];
    },
    createUser,
    addTodo(username, partial = {}) {
      const record = { id: `t${data.nextId.todo++}`, ...structuredClone(partial) };
      listOf(username).push(record);
      return structuredClone(record);
    },
    todosOf(username) {
      return structuredClone(listOf(username));
    },
    userOf(username) {
      const user = data.users.get(username);
      return user ? publicUser(user) : undefined;
    },
    /** Makes every token of the account invalid, as an expired session would. */
    revokeTokens(username) {
      for (const [token, owner] of data.tokens) if (owner === username) data.tokens.delete(token);
    },
    setLatestRelease({ status = 200, body }) {
      data.release = { status, body };
    },
    reset() {
      data = freshData();
      faults = [];
      requests.length = 0;
    },
    async close() {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

function seed(server) {
  const { user } = server.createUser({
    username: "demo",
    password: "demo123",
    displayName: "演示用户",
  });
  const day = 24 * 60 * 60 * 1000;
  const now = Date.now();
  server.addTodo("demo", {
    content: "交季度报告",
    timeMillis: now + 2 * 60 * 60 * 1000,
    timeText: "今天下午",
    location: "办公室",
    importance: "high",
    necessity: "must",
    note: null,
    completedAt: null,
    sourceText: "今天下午在办公室交季度报告",
    imageUrls: [],
  });
  server.addTodo("demo", {
    content: "买牛奶",
    timeMillis: now - day,
    importance: "low",
    necessity: "optional",
    completedAt: null,
    imageUrls: [],
  });
  server.addTodo("demo", {
    content: "预约体检",
    timeMillis: null,
    importance: "medium",
    necessity: "should",
    completedAt: now - day,
    imageUrls: [],
  });
  return user;
}

async function main(argv) {
  const option = (name, fallback) => {
    const index = argv.indexOf(name);
    return index >= 0 ? argv[index + 1] : fallback;
  };
  const server = await startTodoServer({
    host: option("--host", "127.0.0.2"),
    port: Number(option("--port", "0")),
  });
  console.log(server.url);
  if (argv.includes("--seed")) {
    seed(server);
    console.log('seeded: user "demo", password "demo123"');
  }
  const stop = () => server.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  await main(process.argv.slice(2));
}
