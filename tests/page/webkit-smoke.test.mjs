// The page in the engine the app really uses: WebKit in the real window with the real bridge and
// the Secret Service of the session. Runs under scripts/headless.sh (display, bus, keyring).
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, test } from "node:test";
import { runPage, webkitRun } from "../host/run-page.mjs";
import { builtPageDir } from "../support/harness.mjs";
import { clearSecrets, requireTestKeyring, storedSecret } from "../support/keyring.mjs";
import { startTodoServer } from "../support/todo-server.mjs";
import { PAGE_UNTIL } from "../support/until.mjs";

const built = existsSync(webkitRun);
const skip = built
  ? false
  : `${webkitRun} is not built (cmake --build build --target quvira-webkit-run)`;

// Page-side helpers: wait for a condition without fixed sleeps beyond a short poll.
const HELPERS = `${PAGE_UNTIL}
  const invoke = (name, args) => window.quviraHost.invoke(name, args);
  const titles = () => [...document.querySelectorAll(".todo h3")].map((h) => h.textContent);
`;

let server;
before(async () => {
  if (skip) return;
  // These tests write to the session's Secret Service: never to a real desktop's keyring.
  requireTestKeyring("the WebKit smoke");
  server = await startTodoServer();
});
after(async () => {
  if (skip) return;
  await clearSecrets();
  await server?.close();
});

async function inWebKit(script) {
  const answer = await runPage({ pages: builtPageDir(), script: HELPERS + script, timeout: 60 });
  assert.ok("result" in answer, `quvira-webkit-run: ${answer.stdout}\n${answer.stderr}`);
  return answer.result;
}

test(
  "signs in through the form, shows the to-dos and keeps the token in the secret store",
  { skip },
  async () => {
    server.createUser({
      username: "ann",
      password: "secret1",
      displayName: "安",
      ai: { apiKey: "xai-smoke-key" },
    });
    server.addTodo("ann", { content: "<b>交房租</b>", necessity: "must" });
    server.addTodo("ann", { content: "买牛奶" });
    await clearSecrets();

    const first = await inWebKit(`
    const form = await until(() => document.getElementById("login-form"), "the sign-in form");
    const fill = (name, value) => {
      const input = form.querySelector('[name="' + name + '"]');
      input.value = value;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
    fill("server", ${JSON.stringify(server.url)});
    fill("username", "ann");
    fill("password", "secret1");
    form.querySelector('button[type="submit"]').click();
    await until(() => titles().length === 2, "the to-dos");
    const token = await until(async () => await invoke("load_secret", { name: "token" }), "the stored token");
    return {
      origin: location.origin,
      titles: titles(),
      nameLine: document.querySelector(".side p.quiet").textContent,
      bold: document.querySelectorAll("#app b").length,
      token,
      aiKey: await invoke("load_secret", { name: "aiKey" }),
      storage: JSON.stringify({ ...localStorage }),
    };
  `);
    assert.equal(first.origin, "quvira://localhost");
    assert.deepEqual(first.titles, ["<b>交房租</b>", "买牛奶"]);
    assert.equal(first.nameLine, "安 · 未完成 2");
    assert.equal(first.bold, 0);

    const login = server.calls().find((r) => r.path === "/api/auth/login");
    assert.equal(login.headers.origin, "quvira://localhost");
    assert.deepEqual(login.json, { username: "ann", password: "secret1", displayName: "" });
    const list = server.calls().find((r) => r.path === "/api/todos");
    assert.equal(list.headers.authorization, `Bearer ${first.token}`);
    assert.equal(
      await storedSecret("token"),
      first.token,
      "the real Secret Service holds the token",
    );
    assert.equal(first.aiKey, "xai-smoke-key");
    assert.ok(!first.storage.includes(first.token), "no token in page storage");

    // A restart finds the session in the secret store; signing out deletes it there.
    server.clearRequests();
    const second = await inWebKit(`
    await until(() => titles().length === 2, "the to-dos after a restart");
    document.getElementById("more").click();
    document.querySelector('[data-menu="logout"]').click();
    await until(() => document.getElementById("login-form"), "the sign-in form");
    const gone = async (name) => (await invoke("load_secret", { name })) === "";
    await until(async () => (await gone("token")) && (await gone("aiKey")), "both secrets deleted");
    return { username: document.querySelector('[name="username"]').value };
  `);
    assert.equal(second.username, "ann");
    const again = server.calls().find((r) => r.path === "/api/todos");
    assert.equal(again.headers.authorization, `Bearer ${first.token}`);
    assert.ok(!server.calls().some((r) => r.path.startsWith("/api/auth/")));
    assert.equal(await storedSecret("token"), null);
    assert.equal(await storedSecret("aiKey"), null);
  },
);
