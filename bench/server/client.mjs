// The client side of bench/server/run.sh: seeding accounts, idle keep-alive sockets, a health
// probe, sign-ins, and a small closed-loop load generator for machines without wrk.
// Every subcommand prints one line of JSON (or "WRK key=value ..." for load, as the wrk scripts
// do) so that run.sh can read the figures without parsing prose.
import http from "node:http";
import net from "node:net";
import { readFileSync, writeFileSync } from "node:fs";
import { makeTodos, WRITE_BODY } from "../todos.mjs";

const [command, ...rest] = process.argv.slice(2);
const opts = {};
for (let i = 0; i < rest.length; i += 2) opts[rest[i].replace(/^--/, "")] = rest[i + 1];

const base = new URL(opts.url ?? "http://127.0.0.2:40400");
const agent = new http.Agent({ keepAlive: true, maxSockets: Number(opts.connections ?? 8) });

function call(method, path, { token, body } = {}) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  const headers = { Accept: "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (payload !== undefined) {
    headers["Content-Type"] = "application/json";
    headers["Content-Length"] = Buffer.byteLength(payload);
  }
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.request(
      { host: base.hostname, port: base.port, method, path, headers, agent },
      (res) => {
        const chunks = [];
        res.on("data", (chunk) => chunks.push(chunk));
        res.on("end", () =>
          resolve({
            status: res.statusCode,
            body: Buffer.concat(chunks),
            micros: Number(process.hrtime.bigint() - started) / 1000,
          }),
        );
      },
    );
    req.on("error", reject);
    req.end(payload);
  });
}

async function json(method, path, options) {
  const res = await call(method, path, options);
  if (res.status < 200 || res.status >= 300) {
    throw new Error(`${method} ${path}: ${res.status} ${res.body.toString()}`);
  }
  return JSON.parse(res.body.toString());
}

async function account(username, password) {
  const res = await call("POST", "/api/auth/register", { body: { username, password } });
  if (res.status === 200 || res.status === 201) return JSON.parse(res.body.toString()).token;
  return (await json("POST", "/api/auth/login", { body: { username, password } })).token;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function summary(latencies, extra) {
  const sorted = Float64Array.from(latencies).sort();
  return {
    count: sorted.length,
    p50_ms: +(percentile(sorted, 50) / 1000).toFixed(2),
    p99_ms: +(percentile(sorted, 99) / 1000).toFixed(2),
    max_ms: +(percentile(sorted, 100) / 1000).toFixed(2),
    ...extra,
  };
}

// Registers (or signs in) and stores `count` to-dos; writes the token and the ids to files.
async function seed() {
  const token = await account(opts.user, opts.password);
  const todos = makeTodos(Number(opts.count));
  const ids = [];
  let next = 0;
  const worker = async () => {
    while (next < todos.length) {
      const todo = todos[next++];
      ids.push((await json("POST", "/api/todos", { token, body: todo })).id);
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  writeFileSync(opts["token-file"], token);
  if (opts["ids-file"]) writeFileSync(opts["ids-file"], ids.join("\n") + "\n");
  console.log(JSON.stringify({ seeded: ids.length }));
}

// Saves the exact bytes GET /api/todos answers, for the static-file comparison.
async function save() {
  const token = readFileSync(opts["token-file"], "utf8").trim();
  const res = await call("GET", opts.path, { token });
  if (res.status !== 200) throw new Error(`GET ${opts.path}: ${res.status}`);
  writeFileSync(opts.out, res.body);
  const todos = JSON.parse(res.body.toString()).todos.length;
  console.log(JSON.stringify({ bytes: res.body.length, todos }));
}

// Opens `count` connections spread over several source addresses (the server caps connections
// per address), sends one request on each so that they are kept-alive ones, then sends nothing
// for `hold` seconds and reports how many the server kept open.
async function idle() {
  const count = Number(opts.count);
  const sources = opts.sources.split(",");
  const request = `GET /api/health HTTP/1.1\r\nHost: ${base.host}\r\nConnection: keep-alive\r\n\r\n`;
  let closed = 0;
  const sockets = await Promise.all(
    Array.from(
      { length: count },
      (_, i) =>
        new Promise((resolve, reject) => {
          const socket = net.connect({
            host: base.hostname,
            port: Number(base.port),
            localAddress: sources[i % sources.length],
          });
          let answered = false;
          socket.on("connect", () => socket.write(request));
          socket.on("data", () => {
            if (!answered) resolve(socket);
            answered = true;
          });
          socket.on("close", () => (answered ? closed++ : reject(new Error("closed unanswered"))));
          socket.on("error", (error) => (answered ? undefined : reject(error)));
        }),
    ),
  );
  console.log(JSON.stringify({ ready: sockets.length }));
  await new Promise((resolve) => setTimeout(resolve, Number(opts.hold) * 1000));
  console.log(JSON.stringify({ opened: sockets.length, still_open: sockets.length - closed }));
  for (const socket of sockets) socket.destroy();
}

// One client asking GET `path` every `interval` ms for `duration` seconds, as a person's app would.
async function probe() {
  const end = Date.now() + Number(opts.duration) * 1000;
  const interval = Number(opts.interval ?? 10);
  const latencies = [];
  let failed = 0;
  while (Date.now() < end) {
    const res = await call("GET", opts.path ?? "/api/health");
    if (res.status === 200) latencies.push(res.micros);
    else failed++;
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
  console.log(JSON.stringify(summary(latencies, { failed })));
}

// `connections` clients signing in back to back for `duration` seconds.
async function signins() {
  const body = { username: opts.user, password: opts.password };
  const seconds = Number(opts.duration);
  const end = Date.now() + seconds * 1000;
  const latencies = [];
  let failed = 0;
  const worker = async () => {
    while (Date.now() < end) {
      const res = await call("POST", "/api/auth/login", { body });
      if (res.status === 200) latencies.push(res.micros);
      else failed++;
    }
  };
  const started = Date.now();
  await Promise.all(Array.from({ length: Number(opts.connections) }, worker));
  const elapsed = (Date.now() - started) / 1000;
  console.log(
    JSON.stringify(
      summary(latencies, { failed, per_second: +(latencies.length / elapsed).toFixed(1) }),
    ),
  );
}

// A closed loop like `wrk -c N`: `connections` clients, each sending its next request when the
// last is answered. kind "get" repeats GET `path`; kind "writes" alternates POST and PATCH.
async function load() {
  const token = opts["token-file"] ? readFileSync(opts["token-file"], "utf8").trim() : undefined;
  const ids = opts["ids-file"]
    ? readFileSync(opts["ids-file"], "utf8").split("\n").filter(Boolean)
    : [];
  const seconds = Number(opts.duration);
  const end = Date.now() + seconds * 1000;
  const latencies = [];
  let statusErrors = 0;
  let socketErrors = 0;
  let sent = 0;
  const next = () => {
    const n = sent++;
    if (opts.kind !== "writes") return ["GET", opts.path, undefined];
    if (n % 2 === 0) {
      return ["POST", "/api/todos", { ...WRITE_BODY, content: `bench write ${n}` }];
    }
    const completedAt = n % 4 === 1 ? Date.now() : null;
    return ["PATCH", `/api/todos/${ids[(n >> 1) % ids.length]}`, { completedAt }];
  };
  const worker = async () => {
    while (Date.now() < end) {
      const [method, path, body] = next();
      try {
        const res = await call(method, path, { token, body });
        if (res.status >= 200 && res.status < 300) latencies.push(res.micros);
        else statusErrors++;
      } catch {
        socketErrors++;
      }
    }
  };
  const started = process.hrtime.bigint();
  await Promise.all(Array.from({ length: Number(opts.connections) }, worker));
  const micros = Number(process.hrtime.bigint() - started) / 1000;
  const sorted = Float64Array.from(latencies).sort();
  console.log(
    `WRK requests=${latencies.length + statusErrors} duration_us=${Math.round(micros)}` +
      ` p50_us=${Math.round(percentile(sorted, 50))} p99_us=${Math.round(percentile(sorted, 99))}` +
      ` status_errors=${statusErrors} socket_errors=${socketErrors}`,
  );
}

const commands = { seed, save, idle, probe, signins, load };
if (!commands[command]) {
  console.error(`usage: client.mjs ${Object.keys(commands).join("|")} --option value ...`);
  process.exit(2);
}
await commands[command]();
agent.destroy();
