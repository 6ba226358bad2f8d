// What the session's Secret Service holds for the program, read and changed with secret-tool the
// way another client would. Asynchronous, so a test server in the same process keeps answering.
import { spawn } from "node:child_process";

export const SERVICE = "com.quvira.desktop";

function secretTool(args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn("secret-tool", args, {
      stdio: [input === undefined ? "ignore" : "pipe", "pipe", "pipe"],
    });
    const out = [];
    const err = [];
    child.stdout.on("data", (chunk) => out.push(chunk));
    child.stderr.on("data", (chunk) => err.push(chunk));
    child.on("error", reject);
    child.on("close", (status) =>
      resolve({ status, stdout: Buffer.concat(out), stderr: Buffer.concat(err).toString() }),
    );
    if (input !== undefined) child.stdin.end(input);
  });
}

/** The stored text of `account`, or null when the keyring has no such item. */
export async function storedSecret(account) {
  const found = await secretTool(["lookup", "service", SERVICE, "account", account]);
  return found.status === 0 ? found.stdout.toString("utf8") : null;
}

/** Stores `bytes` (a string or a Buffer) as `account`, as another client could. */
export async function storeSecret(account, bytes) {
  const stored = await secretTool(
    ["store", "--label", account, "service", SERVICE, "account", account],
    bytes,
  );
  if (stored.status !== 0) throw new Error(`secret-tool store failed: ${stored.stderr}`);
}

/** Deletes the items of `accounts` (by default the program's two). */
export async function clearSecrets(accounts = ["token", "aiKey"]) {
  for (const account of accounts)
    await secretTool(["clear", "service", SERVICE, "account", account]);
}

/**
 * Fails unless the test runs in the throwaway session of scripts/headless.sh: tests that write
 * secrets must never write into a real desktop's keyring.
 */
export function requireTestKeyring(what, { display = false } = {}) {
  if (!process.env.QUVIRA_TEST_KEYRING_PASSWORD || (display && !process.env.DISPLAY))
    throw new Error(`run ${what} under scripts/headless.sh (it brings its own keyring)`);
}
