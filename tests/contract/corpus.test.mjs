// The ingest corpus against the real server, read at the corpus's own clock and zone: the server
// runs under faketime with TZ, so it takes its zone from TZ as in production.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { haveServerBinary, startServerProcess } from "../support/server-process.mjs";

const target = process.env.QUVIRA_CONTRACT_TARGET ?? "double";
const skip = target !== "sqlite" || !haveServerBinary() ? "the real server on SQLite only" : false;
const runner = fileURLToPath(new URL("../server/ingest/run-corpus.mjs", import.meta.url));

let server;
before(async () => {
  if (skip) return;
  server = await startServerProcess({
    prefix: ["faketime", "-m", "-f", "@2026-03-04 09:00:00"],
    env: { TZ: "Asia/Shanghai" },
  });
});
after(() => server?.cleanup());

// Run asynchronously, so the server's access log keeps draining while the corpus runs.
test(
  "the built-in parser makes the corpus's to-dos through POST /api/ingest",
  { skip },
  async () => {
    let stdout = "";
    try {
      ({ stdout } = await promisify(execFile)(process.execPath, [runner, server.url], {
        timeout: 300_000,
        maxBuffer: 16 * 1024 * 1024,
      }));
    } catch (error) {
      assert.fail(`${error.stdout?.slice(-4000) ?? ""}${error.stderr ?? error.message}`);
    }
    assert.match(stdout, /^due: \d+\/\d+/m, stdout.slice(-2000));
  },
);
