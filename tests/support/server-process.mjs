// Runs the real quvira-server as a child process for the contract and system tests: a scratch
// data folder, a free loopback port, optional database URL, extra flags, environment and a
// command prefix (such as `faketime -f +91d`). Resolves once GET /api/health answers.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));
export const HOST = "127.0.0.2";

export function serverBinary() {
  return path.resolve(ROOT, process.env.QUVIRA_SERVER_BINARY || "build/quvira-server");
}

export function haveServerBinary() {
  return existsSync(serverBinary());
}

/** A port that was free a moment ago on `host`. */
export function freePort(host = HOST) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, host, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Process groups still running when this test process ends are killed, so a failed test
// never leaves a server behind.
const running = new Set();
process.on("exit", () => {
  for (const group of running) {
    try {
      process.kill(-group, "SIGKILL");
    } catch {
      // already gone
    }
  }
});

function groupAlive(group) {
  try {
    process.kill(-group, 0);
    return true;
  } catch {
    return false;
  }
}

// The server's own settings come only from what a test passes, never from the environment
// the tests happen to run in.
function cleanEnv(extra) {
  const env = {};
  for (const [name, value] of Object.entries(process.env))
    if (!name.startsWith("QUVIRA_SERVER_")) env[name] = value;
  return { ...env, ...extra };
}

/**
 * Starts quvira-server. Options: `dataDir` (default: a new scratch folder, removed by
 * `cleanup()`), `database` (a PostgreSQL URL), `args` (more flags), `env`, `prefix` (a command
 * and its arguments put before the binary), `timeout` for the health check (ms).
 * The result: `url`, `port`, `dataDir`, `stderr()` (all of it so far, every run),
 * `stop()` (SIGTERM, then wait), `kill()` (SIGKILL), `restart(changes)`, `cleanup()`.
 */
export async function startServerProcess(options = {}) {
  const ownDataDir = !options.dataDir;
  const dataDir = options.dataDir ?? mkdtempSync(path.join(tmpdir(), "quvira-server-"));
  let settings = { args: [], env: {}, prefix: [], timeout: 30000, ...options, dataDir };
  let child = null;
  let exited = null;
  let log = "";
  const handle = {
    dataDir,
    url: "",
    port: 0,
    get pid() {
      return child?.pid;
    },
    stderr: () => log,
    run: 0,
  };

  async function launch() {
    const port = await freePort();
    const args = [
      ...settings.prefix,
      serverBinary(),
      "--listen",
      `${HOST}:${port}`,
      "--data",
      settings.dataDir,
      ...(settings.database ? ["--database", settings.database] : []),
      ...settings.args,
    ];
    handle.run += 1;
    log += `---- run ${handle.run}\n`;
    child = spawn(args[0], args.slice(1), {
      env: cleanEnv(settings.env),
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    const group = child.pid;
    running.add(group);
    child.stdout.on("data", () => {});
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text) => {
      log += text;
    });
    exited = new Promise((resolve) => {
      child.once("exit", (code, signal) => resolve({ code, signal }));
      child.once("error", (error) => resolve({ code: null, signal: null, error }));
    });
    let ended = null;
    exited.then((result) => {
      ended = result;
    });
    handle.port = port;
    handle.url = `http://${HOST}:${port}`;
    const end = Date.now() + settings.timeout;
    for (;;) {
      if (ended) {
        running.delete(group);
        throw new Error(
          `quvira-server ended before it was healthy (${JSON.stringify(ended)}):\n${log}`,
        );
      }
      try {
        const answer = await fetch(`${handle.url}/api/health`, {
          signal: AbortSignal.timeout(2000),
        });
        if (answer.status === 200 && (await answer.json()).ok === true) return handle;
      } catch {
        // not listening yet
      }
      if (Date.now() > end) {
        await handle.kill();
        throw new Error(`quvira-server was not healthy within ${settings.timeout} ms:\n${log}`);
      }
      await sleep(100);
    }
  }

  // Waits until every process of the group is gone (a prefix such as faketime forks).
  async function waitGone(ms) {
    const group = child.pid;
    const end = Date.now() + ms;
    while (groupAlive(group)) {
      if (Date.now() > end) return false;
      await sleep(50);
    }
    running.delete(group);
    await exited;
    return true;
  }

  /** SIGTERM, then waits up to 15 s for the process to end (SIGKILL after that). */
  handle.stop = async () => {
    if (!child || !groupAlive(child.pid)) return exited;
    process.kill(-child.pid, "SIGTERM");
    if (!(await waitGone(15000))) {
      process.kill(-child.pid, "SIGKILL");
      await waitGone(5000);
      throw new Error("quvira-server did not end within 15 s of SIGTERM");
    }
    return exited;
  };

  /** SIGKILL: the process ends at once, as in a crash or a power cut. */
  handle.kill = async () => {
    if (!child || !groupAlive(child.pid)) return exited;
    process.kill(-child.pid, "SIGKILL");
    await waitGone(10000);
    return exited;
  };

  /** Stops the running process (if any) and starts it again; `changes` replace options. */
  handle.restart = async (changes = {}) => {
    await handle.stop();
    settings = { ...settings, ...changes, dataDir: changes.dataDir ?? settings.dataDir };
    handle.dataDir = settings.dataDir;
    return launch();
  };

  handle.cleanup = async () => {
    await handle.kill();
    if (ownDataDir) rmSync(dataDir, { recursive: true, force: true });
  };

  await launch();
  return handle;
}
