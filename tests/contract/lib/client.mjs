// Talking to a to-do server as the page does (fetch with JSON), and below HTTP's manners
// (raw bytes on a socket) for the refusals a browser would never provoke.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import net from "node:net";

/** One request; answers status, headers, text, json (null when the body is not JSON) and bytes. */
export async function call(base, method, path, { body, token, headers = {} } = {}) {
  const init = {
    method,
    headers: {
      ...(token ? { authorization: `Bearer ${token}` } : {}),
      ...(body === undefined ? {} : { "content-type": "application/json" }),
      ...headers,
    },
    signal: AbortSignal.timeout(60000),
  };
  if (body !== undefined)
    init.body = typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  const response = await fetch(base + path, init);
  const bytes = Buffer.from(await response.arrayBuffer());
  const text = bytes.toString("utf8");
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    json = null;
  }
  return { status: response.status, headers: response.headers, text, json, bytes };
}

/** A user name no other test (or earlier run on the same database) has taken. */
export function uniqueName(prefix = "u") {
  return `${prefix}${randomBytes(6).toString("hex")}`;
}

/** Registers a new account; answers { token, user, username, password }. */
export async function register(base, { username = uniqueName(), password, displayName = "" } = {}) {
  password ??= `pw-${randomBytes(6).toString("hex")}`;
  const answer = await call(base, "POST", "/api/auth/register", {
    body: { username, password, displayName },
  });
  assert.equal(answer.status, 200, `register ${username}: ${answer.text}`);
  return { ...answer.json, username, password };
}

export async function login(base, username, password) {
  return call(base, "POST", "/api/auth/login", { body: { username, password, displayName: "" } });
}

export async function listTodos(base, token) {
  const answer = await call(base, "GET", "/api/todos", { token });
  assert.equal(answer.status, 200, answer.text);
  assert.ok(Array.isArray(answer.json.todos), answer.text);
  return answer.json.todos;
}

/** Creates a to-do and answers the record as the list then shows it (the newest one). */
export async function createTodo(base, token, body) {
  const before = new Set((await listTodos(base, token)).map((todo) => todo.id));
  const answer = await call(base, "POST", "/api/todos", { token, body });
  assert.ok(answer.status >= 200 && answer.status < 300, `create: ${answer.status} ${answer.text}`);
  const added = (await listTodos(base, token)).filter((todo) => !before.has(todo.id));
  assert.equal(added.length, 1, "one to-do created");
  return added[0];
}

/** A refusal: the status, and a JSON body whose `error` is a non-empty Chinese text. */
export function assertRefused(answer, status, label = "") {
  assert.equal(answer.status, status, `${label}: ${answer.status} ${answer.text}`);
  assert.equal(typeof answer.json?.error, "string", `${label}: JSON {error}: ${answer.text}`);
  assert.match(answer.json.error, /\p{Script=Han}/u, `${label}: error in Chinese`);
  return answer.json.error;
}

/**
 * Sends `head` (and `body`, if any) on a plain socket, optionally half-closing after it, and
 * answers the first response: status, headers (lower-case names), body text. Gives up after
 * `timeout` ms. Resolves as soon as the whole answer (by Content-Length) has arrived, so a
 * server that answers before reading the body is seen to do so.
 */
export function rawRequest(base, head, { body, end = false, timeout = 15000 } = {}) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: hostname, port: Number(port) });
    let received = Buffer.alloc(0);
    let settled = false;
    const finish = (error, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      if (error) reject(error);
      else resolve(value);
    };
    const timer = setTimeout(
      () => finish(new Error(`no complete answer within ${timeout} ms: ${received}`)),
      timeout,
    );
    const parse = (closed) => {
      const split = received.indexOf("\r\n\r\n");
      if (split < 0) {
        if (closed) finish(new Error(`connection closed without an answer: ${received}`));
        return;
      }
      const lines = received.subarray(0, split).toString("latin1").split("\r\n");
      const status = Number(lines[0].split(" ")[1]);
      const headers = {};
      for (const line of lines.slice(1)) {
        const colon = line.indexOf(":");
        headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
      }
      const rest = received.subarray(split + 4);
      const length = Number(headers["content-length"] ?? NaN);
      if (Number.isFinite(length) ? rest.length >= length : closed) {
        const text = rest.subarray(0, Number.isFinite(length) ? length : rest.length);
        let json = null;
        try {
          json = JSON.parse(text.toString("utf8"));
        } catch {
          json = null;
        }
        finish(null, { status, headers, text: text.toString("utf8"), json });
      }
    };
    socket.on("data", (chunk) => {
      received = Buffer.concat([received, chunk]);
      parse(false);
    });
    socket.on("end", () => parse(true));
    socket.on("close", () => parse(true));
    socket.on("error", (error) => {
      if (received.length) parse(true);
      else finish(error);
    });
    socket.on("connect", () => {
      socket.write(head);
      if (body !== undefined) socket.write(body);
      if (end) socket.end();
    });
  });
}

/** The head of a request, CRLF-joined, with Host and Connection: close. */
export function requestHead(base, method, path, headers = {}) {
  const { host } = new URL(base);
  const lines = [`${method} ${path} HTTP/1.1`, `Host: ${host}`, "Connection: close"];
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  return `${lines.join("\r\n")}\r\n\r\n`;
}

// Small real images of the four accepted kinds, made with ImageMagick (1x1 red).
export const IMAGES = {
  "image/png": Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
    "base64",
  ),
  "image/jpeg": Buffer.from(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/2wBDAQMDAwQDBAgEBAgQCwkLEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBD/wAARCAABAAEDAREAAhEBAxEB/8QAFAABAAAAAAAAAAAAAAAAAAAACP/EABQQAQAAAAAAAAAAAAAAAAAAAAD/xAAVAQEBAAAAAAAAAAAAAAAAAAAHCf/EABQRAQAAAAAAAAAAAAAAAAAAAAD/2gAMAwEAAhEDEQA/ADoDFU3/2Q==",
    "base64",
  ),
  "image/gif": Buffer.from(
    "R0lGODlhAQABAPAAAP8AAAAAACH5BAAAAAAALAAAAAABAAEAAAICRAEAOw==",
    "base64",
  ),
  "image/webp": Buffer.from(
    "UklGRjwAAABXRUJQVlA4IDAAAADQAQCdASoBAAEAAgA0JaACdLoB+AADsAD+8MQL/yC5YXXI1/8gP+QH/ID/+PIAAAA=",
    "base64",
  ),
};
export const PNG_BASE64 = IMAGES["image/png"].toString("base64");
