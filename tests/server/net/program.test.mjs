// quvira-server as a program: its exit codes and messages, its data folder and secret key, the
// access log, TLS, SIGTERM, and sockets handed over by systemd-socket-activate.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

const program = process.env.QUVIRA_SERVER_BINARY;
const HOST = "127.0.0.2";

function scratch(t) {
  const dir = mkdtempSync(join(tmpdir(), "quvira-program-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Only what the program is meant to read; nothing of the caller's QUVIRA_SERVER_* leaks in.
function environment(home, extra = {}) {
  return { PATH: process.env.PATH, HOME: home, ...extra };
}

function runToEnd(args, env) {
  return spawnSync(program, args, { encoding: "utf8", env, timeout: 30000 });
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, HOST, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Starts a long-running command and collects its stderr; stops it when the test ends.
function launch(t, command, args, env) {
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  const waiters = [];
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
    for (const waiter of waiters) waiter();
  });
  const exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve({ code, signal })),
  );
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  });
  return {
    child,
    exited,
    stderr: () => stderr,
    // Resolves with the match once stderr shows the pattern; fails after a bounded wait.
    waitFor(pattern, ms = 20000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const match = stderr.match(pattern);
          if (match) {
            clearTimeout(timer);
            resolve(match);
          }
        };
        const timer = setTimeout(() => reject(new Error(`no ${pattern} in: ${stderr}`)), ms);
        waiters.push(check);
        check();
      });
    },
  };
}

async function startServer(t, args, env) {
  const server = launch(t, program, args, env);
  const match = await server.waitFor(/listening on https?:\/\/127\.0\.0\.2:(\d+)\n/);
  return { ...server, port: Number(match[1]) };
}

test("--version and --help answer on stdout with exit 0", () => {
  const version = runToEnd(["--version"], environment("/nonexistent"));
  assert.equal(version.status, 0);
  assert.equal(version.stdout, "quvira-server 1.4.9\n");
  const help = runToEnd(["--help"], environment("/nonexistent"));
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage: quvira-server/);
  assert.match(help.stdout, /--allow-private-model-hosts/);
});

test("a bad flag or value is one line on stderr and exit 2", (t) => {
  const home = scratch(t);
  const cases = [
    { args: ["--bogus"], line: "quvira-server: unknown option --bogus (see --help)" },
    { args: ["--listen", "127.0.0.2:99999"], line: /^quvira-server: bad listen address/ },
    { args: ["--tls-cert", "c.pem"], line: /^quvira-server: --tls-cert and --tls-key go together/ },
    {
      args: ["--time-zone", "Mars/Olympus"],
      line: 'quvira-server: unknown time zone "Mars/Olympus"',
    },
    {
      args: [],
      env: { QUVIRA_SERVER_LISTEN: "nowhere" },
      line: /^quvira-server: bad listen address "nowhere"/,
    },
    {
      args: [],
      env: { QUVIRA_SERVER_SECRET_KEY: "too-short" },
      line: "quvira-server: QUVIRA_SERVER_SECRET_KEY must be 32 bytes as 64 hex digits or base64",
    },
  ];
  for (const c of cases) {
    const result = runToEnd(c.args, environment(home, c.env));
    assert.equal(result.status, 2, `${c.args}: ${result.stderr}`);
    const lines = result.stderr.split("\n").filter(Boolean);
    assert.equal(lines.length, 1, result.stderr);
    if (typeof c.line === "string") assert.equal(lines[0], c.line);
    else assert.match(lines[0], c.line);
    assert.equal(result.stdout, "");
  }
});

test("a port in use or an unreadable database is one line and exit 1", async (t) => {
  const home = scratch(t);
  const holder = createServer();
  await new Promise((resolve) => holder.listen(0, HOST, resolve));
  t.after(() => holder.close());
  const port = holder.address().port;
  const inUse = runToEnd(
    ["--listen", `${HOST}:${port}`, "--data", join(home, "data")],
    environment(home),
  );
  assert.equal(inUse.status, 1, inUse.stderr);
  assert.equal(
    inUse.stderr,
    `quvira-server: cannot listen on ${HOST}:${port}: Address already in use\n`,
  );

  writeFileSync(join(home, "a-file"), "not a folder");
  const database = join(home, "a-file", "quvira.db");
  const unreadable = runToEnd(
    ["--listen", `${HOST}:0`, "--data", join(home, "data"), "--database", database],
    environment(home),
  );
  assert.equal(unreadable.status, 1, unreadable.stderr);
  const lines = unreadable.stderr.split("\n").filter(Boolean);
  assert.equal(lines.length, 1, unreadable.stderr);
  assert.ok(lines[0].startsWith(`quvira-server: cannot open the database ${database}: `), lines[0]);
});

test("serves, logs each request without secrets, keeps its key private and stops on SIGTERM", async (t) => {
  const home = scratch(t);
  const server = await startServer(t, ["--listen", `${HOST}:0`], environment(home));
  const data = join(home, ".local/share/quvira-server");
  assert.equal(statSync(data).mode & 0o777, 0o700);
  assert.equal(statSync(join(data, "secret.key")).mode & 0o777, 0o600);
  assert.equal(statSync(join(data, "secret.key")).size, 32);
  const key = readFileSync(join(data, "secret.key"));

  const health = await fetch(`http://${HOST}:${server.port}/api/health?token=query-secret`, {
    headers: { Authorization: "Bearer header-secret" },
  });
  assert.equal(health.status, 200);
  assert.deepEqual(await health.json(), { ok: true });
  await server.waitFor(/ GET \/api\/health 200 \d+ms\n/);
  assert.doesNotMatch(server.stderr(), /secret/);
  assert.ok(!server.stderr().includes(key.toString("hex")));

  server.child.kill("SIGTERM");
  const { code } = await server.exited;
  assert.equal(code, 0);
});

test("backup FILE copies the SQLite database while the server runs", async (t) => {
  const home = scratch(t);
  const data = join(home, "data");
  const server = await startServer(t, ["--listen", `${HOST}:0`, "--data", data], environment(home));
  assert.equal((await fetch(`http://${HOST}:${server.port}/api/health`)).status, 200);
  const copy = join(home, "copy.db");
  const backup = runToEnd(["backup", copy, "--data", data], environment(home));
  assert.equal(backup.status, 0, backup.stderr);
  assert.equal(backup.stderr, "");
  assert.equal(readFileSync(copy).subarray(0, 16).toString("latin1"), "SQLite format 3\0");

  const missing = runToEnd(
    ["backup", copy, "--data", join(home, "nothing-here")],
    environment(home),
  );
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /^quvira-server: backup failed: [^\n]+\n$/);
});

test("speaks HTTPS with --tls-cert and --tls-key", async (t) => {
  const home = scratch(t);
  const cert = join(home, "cert.pem");
  const key = join(home, "key.pem");
  const made = spawnSync("openssl", [
    "req",
    "-x509",
    "-newkey",
    "ec",
    "-pkeyopt",
    "ec_paramgen_curve:prime256v1",
    "-nodes",
    "-days",
    "1",
    "-subj",
    "/CN=quvira-test",
    "-addext",
    `subjectAltName=IP:${HOST}`,
    "-keyout",
    key,
    "-out",
    cert,
  ]);
  assert.equal(made.status, 0);
  const server = await startServer(
    t,
    ["--listen", `${HOST}:0`, "--data", join(home, "data")],
    environment(home, { QUVIRA_SERVER_TLS_CERT: cert, QUVIRA_SERVER_TLS_KEY: key }),
  );
  assert.match(server.stderr(), /listening on https:\/\//);
  const body = await new Promise((resolve, reject) => {
    const request = httpsRequest(
      { host: HOST, port: server.port, path: "/api/health", ca: readFileSync(cert) },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => resolve({ status: response.statusCode, text }));
      },
    );
    request.on("error", reject);
    request.end();
  });
  assert.equal(body.status, 200);
  assert.deepEqual(JSON.parse(body.text), { ok: true });
});

test("takes its sockets from systemd-socket-activate and starts on the first request", async (t) => {
  const home = scratch(t);
  // Two sockets, as the installed socket unit hands over one per loopback address.
  const port = await freePort();
  const second = await freePort();
  const activator = launch(
    t,
    "systemd-socket-activate",
    ["-l", `${HOST}:${port}`, "-l", `${HOST}:${second}`, program, "--data", join(home, "data")],
    environment(home),
  );
  await activator.waitFor(new RegExp(`Listening on 127\\.0\\.0\\.2:${second}`));
  // Nothing started yet: no data folder until the first connection.
  assert.throws(() => statSync(join(home, "data")));
  for (const at of [port, second]) {
    const health = await fetch(`http://${HOST}:${at}/api/health`);
    assert.equal(health.status, 200);
    assert.deepEqual(await health.json(), { ok: true });
  }
  assert.match(activator.stderr(), new RegExp(`listening on http://127\\.0\\.0\\.2:${port}\\n`));
  assert.match(activator.stderr(), new RegExp(`listening on http://127\\.0\\.0\\.2:${second}\\n`));
  activator.child.kill("SIGTERM");
  const { code } = await activator.exited;
  assert.equal(code, 0);
});
