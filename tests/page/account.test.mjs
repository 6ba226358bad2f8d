// The account view: saving the display name, the model settings and the password.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { openApp, readLocalStorage, signIn, waitForRequest } from "../support/harness.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";

const OLD_AI = { baseUrl: "https://old.example/v1", model: "old-model", apiKey: "xai-Old111" };

const { browser, pages, server } = await usePageSuite({ reset: false });
let app;
let users = 0;

before(async () => {
  app = await openApp(browser, { pages });
});
after(() => app?.close());
beforeEach(() => server.clearFaults());

/**
 * Signs in to a fresh account (signing out of the last one first), opens the account view and
 * clears the request log. Returns the user name.
 */
async function openAccountView() {
  const { page } = app;
  const username = `acc${++users}`;
  server.createUser({ username, password: "secret1", displayName: "旧名", ai: OLD_AI });
  if (await page.locator("#more").count()) {
    await quviraPage(page).choose("logout");
  }
  await signIn(page, { server: server.url, username, password: "secret1" });
  await quviraPage(page).choose("account");
  await page.locator("#save-account").waitFor();
  server.clearRequests();
  return username;
}

async function fill(page, values) {
  for (const [id, value] of Object.entries(values)) await page.fill(`#${id}`, value);
}

/** Clicks "保存到账号" and waits for the render that ends the save. */
async function save(page) {
  const root = await page.$("#app > *");
  await page.click("#save-account");
  await page.waitForFunction((element) => !element.isConnected, root, { timeout: 10_000 });
}

/** What the account view shows. */
function shown(page) {
  return page.evaluate(() => {
    const value = (id) => document.getElementById(id).value;
    return {
      heading: document.querySelector(".review strong").textContent,
      name: value("profile-name"),
      oldPassword: value("old-password"),
      newPassword: value("new-password"),
      ai: { baseUrl: value("ai-url"), model: value("ai-model"), apiKey: value("ai-key") },
      status: document.querySelector(".review .status").textContent,
    };
  });
}

function sent(path) {
  return server
    .calls()
    .filter((entry) => entry.path === path)
    .map((entry) => ({ method: entry.method, body: entry.json }));
}

function storedSession(page) {
  return readLocalStorage(page).then((all) => ({
    display: all["quvira.display"],
    aiUrl: all["quvira.aiUrl"],
    aiModel: all["quvira.aiModel"],
  }));
}

function secretWrites(name) {
  return app.host.callsOf("store_secret").filter((call) => call.args.name === name);
}

/** Waits for a write of secret `name` beyond the first `seen` and returns its value once stored. */
async function nextSecretWrite(name, seen) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const writes = secretWrites(name);
    if (writes.length > seen && writes.at(-1).settled !== null) return writes.at(-1).args.value;
    if (Date.now() > deadline) throw new Error(`no new write of the secret ${name}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

describe("saving", () => {
  test("an empty new password sends only the PATCH, with every field trimmed but the passwords", async () => {
    const username = await openAccountView();
    const { page } = app;
    await fill(page, {
      "profile-name": "  新名字 <b>&  ",
      "old-password": "whatever it holds",
      "new-password": "",
      "ai-url": " https://api.new.example/v1 ",
      "ai-model": "\tgrok-x ",
      "ai-key": "  xai-New222  ",
    });
    const keyWrites = secretWrites("aiKey").length;
    await save(page);

    const ai = { baseUrl: "https://api.new.example/v1", model: "grok-x", apiKey: "xai-New222" };
    assert.deepEqual(sent("/api/me"), [
      { method: "PATCH", body: { displayName: "新名字 <b>&", ai } },
    ]);
    assert.deepEqual(sent("/api/auth/password"), []);
    assert.deepEqual(await shown(page), {
      heading: "新名字 <b>&",
      name: "新名字 <b>&",
      oldPassword: "",
      newPassword: "",
      ai,
      status: "账号已更新",
    });
    assert.deepEqual(server.userOf(username).ai, ai);
    assert.deepEqual(await storedSession(page), {
      display: "新名字 <b>&",
      aiUrl: ai.baseUrl,
      aiModel: ai.model,
    });
    assert.equal(await nextSecretWrite("aiKey", keyWrites), "xai-New222");
    assert.equal(app.host.secrets.get("aiKey"), "xai-New222");
    assert.deepEqual(app.errors, []);

    // Leaving and opening the view again starts with an empty status line.
    await page.click("#back");
    await page.locator("#capture-text").waitFor();
    await quviraPage(page).choose("account");
    assert.equal((await shown(page)).status, "");
  });

  test("a new password is changed after the PATCH, sent as typed", async () => {
    const username = await openAccountView();
    const { page } = app;
    await fill(page, { "old-password": "secret1", "new-password": " new pass 1 " });
    await save(page);
    assert.deepEqual(
      server.calls().map((entry) => `${entry.method} ${entry.path}`),
      ["PATCH /api/me", "POST /api/auth/password"],
    );
    assert.deepEqual(sent("/api/auth/password")[0].body, {
      oldPassword: "secret1",
      newPassword: " new pass 1 ",
    });
    const view = await shown(page);
    assert.equal(view.status, "账号已更新");
    assert.equal(view.oldPassword, "");
    assert.equal(view.newPassword, "");

    const login = await fetch(`${server.url}/api/auth/login`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ username, password: " new pass 1 " }),
    });
    assert.equal(login.status, 200);
  });

  test("every field is read before the first request goes out", async () => {
    await openAccountView();
    const { page } = app;
    server.fault("PATCH", "/api/me", { delayMs: 1500, times: 1 });
    await fill(page, { "old-password": "secret1", "new-password": "newpass9" });
    await page.click("#save-account");
    await waitForRequest(server, (entry) => entry.path === "/api/me");
    // Changed while the PATCH is pending: too late for this save.
    await fill(page, { "new-password": "", "old-password": "", "ai-model": "later" });
    await page.locator(".review .status", { hasText: "账号已更新" }).waitFor();
    assert.deepEqual(sent("/api/me")[0].body.ai.model, OLD_AI.model);
    assert.deepEqual(sent("/api/auth/password"), [
      { method: "POST", body: { oldPassword: "secret1", newPassword: "newpass9" } },
    ]);
  });
});

describe("the answer", () => {
  test("its settings are taken whole; without ai the old ones stay on screen and in storage", async () => {
    const typed = { baseUrl: "https://typed.example", model: "typed", apiKey: "xai-Typed3" };
    const cases = [
      [
        "without ai",
        { displayName: "只改名" },
        { name: "只改名", ai: OLD_AI, storage: [OLD_AI.baseUrl, OLD_AI.model] },
      ],
      [
        "with other ai",
        { displayName: "", ai: { baseUrl: "https://srv.example", model: "m2", apiKey: "xai-S" } },
        {
          name: "",
          ai: { baseUrl: "https://srv.example", model: "m2", apiKey: "xai-S" },
          storage: ["https://srv.example", "m2"],
        },
      ],
      [
        "with empty ai",
        { displayName: "空", ai: { baseUrl: "", model: "", apiKey: "" } },
        { name: "空", ai: { baseUrl: "", model: "", apiKey: "" }, storage: ["", ""] },
      ],
    ];
    for (const [label, answer, expected] of cases) {
      const username = await openAccountView();
      const { page } = app;
      server.fault("PATCH", "/api/me", { status: 200, body: answer, times: 1 });
      await fill(page, {
        "profile-name": "打的名字",
        "ai-url": typed.baseUrl,
        "ai-model": typed.model,
        "ai-key": typed.apiKey,
      });
      const keyWrites = secretWrites("aiKey").length;
      await save(page);
      const view = await shown(page);
      assert.equal(view.status, "账号已更新", label);
      assert.equal(view.name, expected.name, label);
      assert.equal(view.heading, expected.name || username, label);
      assert.deepEqual(view.ai, expected.ai, label);
      const storage = await storedSession(page);
      assert.deepEqual(
        [storage.display, storage.aiUrl, storage.aiModel],
        [expected.name, ...expected.storage],
        label,
      );
      assert.equal(await nextSecretWrite("aiKey", keyWrites), expected.ai.apiKey, label);
      assert.equal(app.host.secrets.get("aiKey") ?? "", expected.ai.apiKey, label);
    }
  });
});

describe("failures", () => {
  test("a failed PATCH shows the error, sends no password request and shows the old values", async () => {
    const cases = [
      [{ status: 500, error: "服务器忙" }, "服务器忙"],
      [{ status: 502, body: "Bad Gateway" }, "请求失败"],
      [{ status: 400, error: "显示名太长" }, "显示名太长"],
    ];
    for (const [fault, message] of cases) {
      await openAccountView();
      const { page } = app;
      const before = await storedSession(page);
      server.fault("PATCH", "/api/me", { ...fault, times: 1 });
      await fill(page, {
        "profile-name": "不被接受",
        "old-password": "secret1",
        "new-password": "newpass1",
        "ai-url": "https://rejected.example",
        "ai-key": "xai-Rejected",
      });
      await save(page);
      assert.deepEqual(sent("/api/auth/password"), [], message);
      assert.deepEqual(
        await shown(page),
        {
          heading: "旧名",
          name: "旧名",
          oldPassword: "",
          newPassword: "",
          ai: OLD_AI,
          status: message,
        },
        message,
      );
      assert.deepEqual(await storedSession(page), before, message);
    }
  });

  test("a refused password change keeps the saved profile on screen but not yet in storage", async () => {
    const cases = [
      [
        "wrong current password",
        { "old-password": "wrong", "new-password": "newpass1" },
        "原密码不正确",
      ],
      ["a single space", { "old-password": "secret1", "new-password": " " }, "新密码至少 6 位"],
    ];
    for (const [label, passwords, message] of cases) {
      await openAccountView();
      const { page } = app;
      const token = app.host.secrets.get("token");
      const before = await storedSession(page);
      await fill(page, { ...passwords, "profile-name": "新名", "ai-model": "m3" });
      await save(page);
      assert.deepEqual(
        server.calls().map((entry) => entry.path),
        ["/api/me", "/api/auth/password"],
        label,
      );
      const view = await shown(page);
      assert.equal(view.status, message, label);
      assert.equal(view.name, "新名", label);
      assert.equal(view.ai.model, "m3", label);
      assert.equal(view.oldPassword + view.newPassword, "", label);
      assert.deepEqual(await storedSession(page), before, label);
      // A 401 here does not sign out.
      assert.equal(await page.locator("#login-form").count(), 0, label);
      assert.equal(app.host.secrets.get("token"), token, label);
    }
  });

  test("a 401 on the PATCH signs out, and the account view is back after the next sign-in", async () => {
    const username = await openAccountView();
    const { page } = app;
    server.revokeTokens(username);
    await fill(page, { "new-password": "newpass1", "old-password": "secret1" });
    const tokenWrites = secretWrites("token").length;
    await save(page);
    await page.locator("#login-form").waitFor();
    assert.equal(await page.textContent("#login-form .status"), "登录已失效，请重新登录");
    assert.deepEqual(sent("/api/auth/password"), []);
    assert.equal(await nextSecretWrite("token", tokenWrites), "");
    assert.equal(app.host.secrets.has("token"), false);

    await signIn(page, { server: server.url, username: username, password: "secret1" });
    await page.locator("#save-account").waitFor();
    assert.equal((await shown(page)).heading, "旧名");
  });
});
