// A fake OpenAI-compatible chat completions server for the ingest tests. It records every
// request and answers each one as the current scenario says; tests set the scenario and read
// the record over a control path.
//
//   node tests/support/fake-model.mjs [--host 127.0.0.2] [--port 0]
//
// Prints {"port": N} on one line once it listens.
//
//   PUT /_fake/scenario  {kind, todos?, status?, content?, delayMs?}  set how to answer
//   GET /_fake/requests   [{method, path, authorization, body}] and the most at once
//   DELETE /_fake/requests  forget them
//
// kind: "reply" (choices[0].message.content = JSON of {todos}), "content" (the given text as
// the message content), "status" (that status with an error body), "redirect" (302 to
// another path), "hang" (never answers).

import http from "node:http";
import { pathToFileURL } from "node:url";

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

function send(response, status, value, headers = {}) {
  const body = JSON.stringify(value);
  response.writeHead(status, { "content-type": "application/json", ...headers });
  response.end(body);
}

function completion(content) {
  return {
    id: "chatcmpl-fake",
    object: "chat.completion",
    created: 0,
    model: "fake",
    choices: [
      { index: 0, message: { role: "assistant", content }, finish_reason: "stop", logprobs: null },
    ],
  };
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    request.on("error", reject);
  });
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function startFakeModel({ host = "127.0.0.2", port = 0 } = {}) {
  let scenario = { kind: "reply", todos: [] };
  let requests = [];
  let inFlight = 0;
  let mostAtOnce = 0;
  const hanging = new Set();

  async function answerModel(request, response, body) {
    requests.push({
      method: request.method,
      path: request.url,
      authorization: request.headers.authorization ?? null,
      body: parseJson(body),
    });
    inFlight += 1;
    mostAtOnce = Math.max(mostAtOnce, inFlight);
    const current = scenario;
    try {
      if (current.delayMs) await new Promise((done) => setTimeout(done, current.delayMs));
      if (current.kind === "hang") {
        hanging.add(response);
        await new Promise((done) => response.on("close", done));
        return;
      }
      if (current.kind === "status") {
        send(response, current.status, {
          error: { message: "fake refusal", code: current.status },
        });
      } else if (current.kind === "redirect") {
        send(response, 302, {}, { location: "/elsewhere/chat/completions" });
      } else if (current.kind === "content") {
        send(response, 200, completion(current.content));
      } else {
        send(response, 200, completion(JSON.stringify({ todos: current.todos ?? [] })));
      }
    } finally {
      inFlight -= 1;
    }
  }

  const server = http.createServer(async (request, response) => {
    const body = await readBody(request);
    const path = request.url ?? "";
    if (path === "/_fake/scenario" && request.method === "PUT") {
      scenario = JSON.parse(body);
      send(response, 200, { ok: true });
    } else if (path === "/_fake/requests" && request.method === "GET") {
      send(response, 200, { requests, mostAtOnce });
    } else if (path === "/_fake/requests" && request.method === "DELETE") {
      requests = [];
      mostAtOnce = 0;
      send(response, 200, { ok: true });
    } else {
      await answerModel(request, response, body);
    }
  });

  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(Number(port), host, () => {
      resolve({
        port: server.address().port,
        close: () => {
          for (const response of hanging) response.destroy();
          server.closeAllConnections();
          return new Promise((done) => server.close(done));
        },
      });
    });
  });
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const fake = await startFakeModel({ host: option("host", "127.0.0.2"), port: option("port", 0) });
  process.stdout.write(`${JSON.stringify({ port: fake.port })}\n`);
  const stop = () => fake.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
