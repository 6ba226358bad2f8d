// Runs quvira-webkit-run on a fixture page folder and returns what the page script returned.
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

export const here = dirname(fileURLToPath(import.meta.url));
export const fixture = (name) => join(here, "fixtures", name);
export const webkitRun =
  process.env.QUVIRA_WEBKIT_RUN ?? join(here, "../../build/tests/host/quvira-webkit-run");
export const binary = process.env.QUVIRA_BINARY ?? join(here, "../../build/quvira");

// Page storage of the runs made by one test file (one process): a later file starts afresh,
// while the runs of one file still see what the earlier ones stored.
const storage = mkdtempSync(join(tmpdir(), "quvira-run-storage-"));
process.on("exit", () => rmSync(storage, { recursive: true, force: true }));
export const storageEnv = {
  XDG_DATA_HOME: join(storage, "data"),
  XDG_CACHE_HOME: join(storage, "cache"),
};

// Resolves with { status, result, error, stdout, stderr } once the tool has exited.
export function runPage({
  pages = fixture("policy"),
  script = "return null;",
  args = [],
  env = {},
  timeout = 20,
}) {
  const dir = mkdtempSync(join(tmpdir(), "quvira-run-"));
  const scriptFile = join(dir, "script.js");
  writeFileSync(scriptFile, script);
  const child = spawn(
    webkitRun,
    ["--pages", pages, "--script", scriptFile, "--timeout", String(timeout), ...args],
    {
      env: { ...process.env, GTK_A11Y: "none", ...storageEnv, ...env },
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
  const stdout = [];
  const stderr = [];
  child.stdout.on("data", (chunk) => stdout.push(chunk));
  child.stderr.on("data", (chunk) => stderr.push(chunk));
  return new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("close", (status) => {
      rmSync(dir, { recursive: true, force: true });
      const out = Buffer.concat(stdout).toString("utf8");
      const line = out.split("\n").find((l) => l.startsWith("RESULT ") || l.startsWith("ERROR "));
      const answer = { status, stdout: out, stderr: Buffer.concat(stderr).toString("utf8") };
      if (line?.startsWith("RESULT ")) answer.result = JSON.parse(line.slice(7));
      if (line?.startsWith("ERROR ")) answer.error = line.slice(6);
      resolve(answer);
    });
  });
}

// Runs a page script and fails with the tool's output unless it returned a value.
export async function pageResult(options) {
  const answer = await runPage(options);
  if (answer.status !== 0 || !("result" in answer)) {
    throw new Error(
      `quvira-webkit-run failed (${answer.status}): ${answer.stdout}\n${answer.stderr}`,
    );
  }
  return answer.result;
}
