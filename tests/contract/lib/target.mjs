// The server a contract file talks to, chosen by QUVIRA_CONTRACT_TARGET: "double" (the page
// tests' test double), "sqlite" or "postgres" (the real quvira-server on that engine).
// PostgreSQL comes from QUVIRA_TEST_DATABASE_URL or a throwaway cluster of our own.

import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  haveServerBinary,
  serverBinary,
  startServerProcess,
} from "../../support/server-process.mjs";
import { startTodoServer } from "../../support/todo-server.mjs";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));
const PG_CLUSTER = path.join(ROOT, "tests/support/pg-cluster.sh");

export const TARGET = process.env.QUVIRA_CONTRACT_TARGET || "double";
if (!["double", "sqlite", "postgres"].includes(TARGET))
  throw new Error(`QUVIRA_CONTRACT_TARGET must be double, sqlite or postgres, not ${TARGET}`);
export const REAL = TARGET !== "double";

/** Test options for a case only the real server must meet: the double skips it, saying why. */
export function realOnly(reason) {
  return REAL ? {} : { skip: `real server only: ${reason}` };
}

/** Test options for a whole file of system tests: they need the built binary. */
export function systemOnly() {
  if (!REAL) return { skip: "system tests run against the real server only" };
  if (!haveServerBinary()) return { skip: `no server binary at ${serverBinary()}` };
  return {};
}

/**
 * A PostgreSQL database: QUVIRA_TEST_DATABASE_URL when set, else a throwaway cluster.
 * `dump()` runs pg_dump as the postgres user and answers the SQL text.
 */
export function startDatabase() {
  let url = process.env.QUVIRA_TEST_DATABASE_URL;
  let scratch = null;
  if (!url) {
    scratch = mkdtempSync(path.join(tmpdir(), "quvira-pg-"));
    // The cluster runs as postgres, which must reach the folder inside the scratch one.
    chmodSync(scratch, 0o755);
    url = execFileSync("bash", [PG_CLUSTER, "start", path.join(scratch, "cluster")], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "inherit"],
    }).trim();
  }
  return {
    url,
    dump() {
      return execFileSync("runuser", ["-u", "postgres", "--", "pg_dump", "--dbname", url], {
        encoding: "utf8",
        maxBuffer: 256 * 1024 * 1024,
      });
    },
    close() {
      if (!scratch) return;
      execFileSync("bash", [PG_CLUSTER, "stop", path.join(scratch, "cluster")], {
        stdio: "inherit",
      });
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

/**
 * Starts the chosen target. `serverOptions` go to startServerProcess for the real server.
 * The result: `url`, `server` (the process handle, real targets only), `database`
 * (postgres only), `close()`.
 */
export async function startTarget(serverOptions = {}) {
  if (!REAL) {
    const double = await startTodoServer();
    return { url: double.url, double, close: () => double.close() };
  }
  const database = TARGET === "postgres" ? startDatabase() : null;
  let server;
  try {
    server = await startServerProcess({ ...serverOptions, database: database?.url });
  } catch (error) {
    database?.close();
    throw error;
  }
  return {
    get url() {
      return server.url;
    },
    server,
    database,
    async close() {
      await server.cleanup();
      database?.close();
    },
  };
}
