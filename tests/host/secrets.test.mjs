// The secret commands against the Secret Service of the session (gnome-keyring).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { clearSecrets, storeSecret, storedSecret } from "../support/keyring.mjs";
import { pageResult, runPage } from "./run-page.mjs";

const settle = `const settle = (p) => p.then((v) => ["ok", v], (e) => ["rejected", e instanceof Error ? e.message : String(e)]);
  const invoke = (name, args) => settle(window.quviraHost.invoke(name, args));`;

test("secrets round-trip through the Secret Service under service and account attributes", async () => {
  const value = "中文令牌 token-值 ✓";
  const stored = await pageResult({
    script: `${settle}
      return {
        neverStored: await invoke("load_secret", { name: "host-test-never" }),
        deleteNeverStored: await invoke("store_secret", { name: "host-test-never", value: "" }),
        store: await invoke("store_secret", { name: "host-test-token", value: ${JSON.stringify(value)} }),
        load: await invoke("load_secret", { name: "host-test-token" }),
      };`,
  });
  assert.deepEqual(stored, {
    neverStored: ["ok", ""],
    deleteNeverStored: ["ok", null],
    store: ["ok", null],
    load: ["ok", value],
  });
  // What the store holds, read by another client.
  assert.equal(await storedSecret("host-test-token"), value);

  // A later run (a restart) loads it, then an empty value deletes it.
  const later = await pageResult({
    script: `${settle}
      return [
        await invoke("load_secret", { name: "host-test-token" }),
        await invoke("store_secret", { name: "host-test-token", value: "" }),
        await invoke("load_secret", { name: "host-test-token" }),
      ];`,
  });
  assert.deepEqual(later, [
    ["ok", value],
    ["ok", null],
    ["ok", ""],
  ]);
  assert.equal(await storedSecret("host-test-token"), null);
});

test("secret calls take effect in the order they were issued", async () => {
  const result = await pageResult({
    script: `${settle}
      const name = "host-test-order";
      return await Promise.all([
        invoke("store_secret", { name, value: "一" }),
        invoke("load_secret", { name }),
        invoke("store_secret", { name, value: "二" }),
        invoke("load_secret", { name }),
        invoke("store_secret", { name, value: "" }),
        invoke("load_secret", { name }),
      ]);`,
  });
  assert.deepEqual(result, [
    ["ok", null],
    ["ok", "一"],
    ["ok", null],
    ["ok", "二"],
    ["ok", null],
    ["ok", ""],
  ]);
});

test("a stored value that is not UTF-8 loads as empty text", async () => {
  await storeSecret("host-test-bytes", Buffer.from([0x74, 0xff, 0xfe, 0x6b]));
  const result = await pageResult({
    script: `return await window.quviraHost.invoke("load_secret", { name: "host-test-bytes" });`,
  });
  assert.equal(result, "");
  await clearSecrets(["host-test-bytes"]);
});

// A private session bus that can start no services, so nothing offers the Secret Service.
function busWithoutServices() {
  const dir = mkdtempSync(join(tmpdir(), "quvira-bus-"));
  const config = join(dir, "session.conf");
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
     "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
    <busconfig>
      <type>session</type>
      <listen>unix:dir=${dir}</listen>
      <auth>EXTERNAL</auth>
      <policy context="default">
        <allow send_destination="*" eavesdrop="true"/>
        <allow eavesdrop="true"/>
        <allow own="*"/>
      </policy>
    </busconfig>`,
  );
  const bus = spawn("dbus-daemon", ["--config-file", config, "--print-address", "--nofork"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = new Promise((resolve) =>
    bus.stdout.once("data", (d) => resolve(String(d).trim())),
  );
  return { bus, address, dir };
}

test("without a Secret Service, loads give empty text and stores reject with a text", async () => {
  const { bus, address, dir } = busWithoutServices();
  try {
    const run = await runPage({
      env: { DBUS_SESSION_BUS_ADDRESS: await address },
      script: `${settle}
        return {
          load: await invoke("load_secret", { name: "token" }),
          store: await invoke("store_secret", { name: "token", value: "x" }),
          remove: await invoke("store_secret", { name: "token", value: "" }),
        };`,
    });
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
    const result = run.result;
    assert.deepEqual(result.load, ["ok", ""]);
    // The failed lookup the page saw as "nothing stored" is in the log, once.
    const lookups = run.stderr.split("\n").filter((l) => /looking up a secret: ./.test(l));
    assert.equal(lookups.length, 1, run.stderr);
    assert.match(lookups[0], /quvira-WARNING/);
    assert.equal(result.store[0], "rejected");
    assert.match(result.store[1], /could not be stored: .+/);
    assert.equal(result.remove[0], "rejected");
    assert.match(result.remove[1], /could not be deleted: .+/);
  } finally {
    bus.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
