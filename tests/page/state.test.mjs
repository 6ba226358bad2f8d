// State and persistence: the server address rule, page storage at start-up, the two secrets in
// the host's secret storage (queue, legacy keys, reload), and the token bound to its server.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  createFakeHost,
  openApp,
  readLocalStorage,
  servePages,
  signIn,
  waitForRequest,
} from "../support/harness.mjs";
import { pageState, restart } from "../support/page-session.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";
import { until } from "../support/until.mjs";

const SETTINGS = {
  PUBLIC_SERVER: "https://todo.public.example:40400",
  PUBLIC_IP: "192.0.2.9",
  DEFAULT_AI_BASE_URL: "https://models.example/v1",
};
const PUBLIC = "https://todo.public.example:40400";

const { browser, pages, server } = await usePageSuite({ settings: SETTINGS, reset: false });

describe("server address", () => {
  test("normalizeServer keeps usable addresses as written and replaces the rest", async () => {
    const cases = [
      [undefined, PUBLIC],
      [null, PUBLIC],
      ["", PUBLIC],
      ["   ", PUBLIC],
      ["  https://todo.site.test/  ", "https://todo.site.test"],
      ["https://todo.site.test//", "https://todo.site.test/"],
      ["https://todo.site.test/base/", "https://todo.site.test/base"],
      ["HTTP://Todo.Site.Test:9000/", "HTTP://Todo.Site.Test:9000"],
      ["https://todo.site.test:443", "https://todo.site.test:443"],
      ["http://127.0.0.2:40480/", "http://127.0.0.2:40480"],
      ["http://172.16.0.5:9000", "http://172.16.0.5:9000"],
      ["http://[::1]:9000", "http://[::1]:9000"],
      ["http://192.169.1.5", "http://192.169.1.5"],
      ["http://192.0.2.90", "http://192.0.2.90"],
      ["https://todo.public.example.other.test", "https://todo.public.example.other.test"],
      // Any scheme parses; only the host and port rules replace.
      ["todo.site.test:9000", "todo.site.test:9000"],
      // A server of one's own, on this machine or the home network, stays the server.
      ["http://localhost:3000", "http://localhost:3000"],
      ["http://LOCALHOST:40400/", "http://LOCALHOST:40400"],
      ["http://127.0.0.1:3000", "http://127.0.0.1:3000"],
      ["http://127.1:3000", "http://127.1:3000"],
      ["http://10.0.2.2", "http://10.0.2.2"],
      ["http://10.1.2.3:9000", "http://10.1.2.3:9000"],
      ["http://10.example.test", "http://10.example.test"],
      ["https://192.168.1.5:9000", "https://192.168.1.5:9000"],
      ["todo.site.test", PUBLIC],
      ["http://", PUBLIC],
      [42, PUBLIC],
      ["https://todo.site.test:8787", PUBLIC],
      ["http://localhost:8787", PUBLIC],
      ["http://192.168.1.5:18787", PUBLIC],
      ["http://127.0.0.2:18787/", PUBLIC],
      ["http://192.0.2.9:5000", PUBLIC],
      ["https://TODO.public.example", PUBLIC],
      ["ftp://todo.public.example:21", PUBLIC],
      ["https://todo.public.example:40400", PUBLIC],
    ];
    const app = await openApp(browser, { pages });
    try {
      const results = await app.page.evaluate(
        async (inputs) => {
          const { normalizeServer } = await import("./app.js?v=3");
          return inputs.map((value) => normalizeServer(value));
        },
        cases.map(([value]) => value),
      );
      cases.forEach(([value, expected], index) =>
        assert.equal(results[index], expected, `normalizeServer(${JSON.stringify(value)})`),
      );
    } finally {
      await app.close();
    }
  });

  test("a default build's server is the local one, and only its own host name is replaced", async () => {
    const LOCAL = "http://localhost:40400";
    const cases = [
      [undefined, LOCAL],
      ["http://localhost:3000", LOCAL],
      ["https://LOCALHOST", LOCAL],
      ["http://192.0.2.40:9000", LOCAL],
      ["http://127.0.0.1:40400", "http://127.0.0.1:40400"],
      ["http://[::1]:40400/", "http://[::1]:40400"],
      ["http://192.168.1.5:40400", "http://192.168.1.5:40400"],
      ["https://todo.site.test:40400", "https://todo.site.test:40400"],
    ];
    const defaults = await servePages();
    const app = await openApp(browser, { pages: defaults });
    try {
      const server = app.page.locator('#login-form [name="server"]');
      assert.equal(await server.inputValue(), LOCAL);
      const results = await app.page.evaluate(
        async (inputs) => {
          const { normalizeServer, PUBLIC_SERVER } = await import("./app.js?v=3");
          return { publicServer: PUBLIC_SERVER, out: inputs.map((v) => normalizeServer(v)) };
        },
        cases.map(([value]) => value),
      );
      assert.equal(results.publicServer, LOCAL);
      cases.forEach(([value, expected], index) =>
        assert.equal(results.out[index], expected, `normalizeServer(${JSON.stringify(value)})`),
      );
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await defaults.close();
    }
  });

  test("start-up writes the address in use back and fills the record from page storage", async () => {
    const cases = [
      {
        stored: {},
        server: PUBLIC,
        ai: { baseUrl: "https://models.example/v1", model: "grok-4.7", apiKey: "" },
      },
      {
        stored: {
          "quvira.server": "  http://127.0.0.2:40480/  ",
          "quvira.aiUrl": "",
          "quvira.aiModel": "",
        },
        server: "http://127.0.0.2:40480",
        ai: { baseUrl: "https://models.example/v1", model: "grok-4.7", apiKey: "" },
      },
      {
        stored: {
          "quvira.server": "https://todo.site.test//",
          "quvira.aiUrl": "https://llm.test/v1",
          "quvira.aiModel": "m-1",
          "quvira.user": "ann",
          "quvira.display": '安 "<b>"',
          "quvira.userId": "u7",
        },
        server: "https://todo.site.test/",
        ai: { baseUrl: "https://llm.test/v1", model: "m-1", apiKey: "" },
        fields: { username: "ann", displayName: '安 "<b>"', userId: "u7" },
      },
      {
        stored: { "quvira.server": "http://192.168.3.4:9000/" },
        server: "http://192.168.3.4:9000",
      },
      { stored: { "quvira.server": " http://localhost:40400 " }, server: "http://localhost:40400" },
      { stored: { "quvira.server": "https://TODO.public.example:443/" }, server: PUBLIC },
      { stored: { "quvira.server": "localhost" }, server: PUBLIC },
    ];
    const app = await openApp(browser, { pages });
    try {
      for (const { stored, server: expected, ai, fields = {} } of cases) {
        const label = JSON.stringify(stored);
        await restart(app, stored);
        await app.page.locator("#login-form").waitFor();
        assert.equal((await readLocalStorage(app.page))["quvira.server"], expected, label);
        const form = app.page.locator("#login-form");
        assert.equal(await form.locator('[name="server"]').inputValue(), expected, label);
        const state = await pageState(app.page);
        assert.equal(state.server, expected, label);
        if (ai) assert.deepEqual(state.ai, ai, label);
        for (const [name, value] of Object.entries(fields)) assert.equal(state[name], value, label);
        if (fields.displayName !== undefined)
          assert.equal(
            await form.locator('[name="displayName"]').inputValue(),
            fields.displayName,
            label,
          );
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

describe("secrets", () => {
  test("a reload keeps the session through the secret storage, never page storage", async () => {
    server.reset();
    server.createUser({
      username: "ann",
      password: "secret1",
      ai: { apiKey: "xai-key-1", model: "m-2" },
    });
    server.addTodo("ann", { content: "交房租" });
    const app = await openApp(browser, { pages });
    try {
      const { page, host } = app;
      await signIn(page, { server: server.url, username: "ann", password: "secret1" });
      await page.locator(".todo h3", { hasText: "交房租" }).waitFor();
      const first = await waitForRequest(server, (r) => r.path === "/api/todos");
      const token = first.headers.authorization.slice("Bearer ".length);
      await until(() => host.secrets.get("token") === token, { message: "token stored" });
      assert.equal(host.secrets.get("aiKey"), "xai-key-1");
      const storage = await readLocalStorage(page);
      assert.ok(!JSON.stringify(storage).includes(token), "no token in page storage");
      assert.ok(!JSON.stringify(storage).includes("xai-key-1"), "no model key in page storage");
      assert.equal(storage["quvira.aiModel"], "m-2");

      server.clearRequests();
      await page.reload();
      await page.locator(".todo h3", { hasText: "交房租" }).waitFor();
      const again = await waitForRequest(server, (r) => r.path === "/api/todos");
      assert.equal(again.headers.authorization, `Bearer ${token}`);
      assert.ok(!server.calls().some((r) => r.path.startsWith("/api/auth/")));
      assert.equal((await pageState(page)).ai.apiKey, "xai-key-1");
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("secret writes go out one after another, so the value saved last stays", async () => {
    server.reset();
    server.createUser({ username: "ann", password: "secret1", ai: { apiKey: "key-a" } });
    const host = createFakeHost();
    // The first write (the empty token saved before the sign-in request) is slow: issued
    // side by side, it would settle after the new token and delete it.
    host.delay("store_secret", (_args, index) => (index === 0 ? 400 : 0));
    const app = await openApp(browser, { pages, host });
    try {
      const { page } = app;
      await signIn(page, { server: server.url, username: "ann", password: "secret1" });
      const list = await waitForRequest(server, (r) => r.path === "/api/todos");
      const token = list.headers.authorization.slice("Bearer ".length);
      await until(
        () =>
          host.callsOf("store_secret").length === 4 &&
          host.callsOf("store_secret").every((c) => c.settled),
        { message: "four writes settled" },
      );
      const writes = host.callsOf("store_secret");
      assert.deepEqual(
        writes.map((c) => [c.args.name, c.args.value]),
        [
          ["token", ""],
          ["aiKey", ""],
          ["token", token],
          ["aiKey", "key-a"],
        ],
      );
      for (let i = 1; i < writes.length; i += 1)
        assert.ok(writes[i].started > writes[i - 1].settled, `write ${i} waited for ${i - 1}`);
      assert.equal(host.secrets.get("token"), token);

      // A refused write is ignored and does not hold up the writes after it.
      host.delay("store_secret");
      host.reject("store_secret", "钥匙串已锁定");
      await quviraPage(page).choose("logout");
      await page.locator("#login-form").waitFor();
      await until(() => host.callsOf("store_secret").length === 6, { message: "sign-out writes" });
      assert.equal(host.secrets.get("token"), token, "the refused delete left the secret");
      host.unreject("store_secret");
      await signIn(page, { password: "secret1" });
      await until(() => host.callsOf("store_secret").length === 10, { message: "sign-in writes" });
      await until(() => host.callsOf("store_secret").every((c) => c.settled));
      const second = server.calls().filter((r) => r.path === "/api/todos")[1];
      assert.equal(host.secrets.get("token"), second.headers.authorization.slice(7));
      assert.notEqual(host.secrets.get("token"), token);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("tokens and model keys left in page storage by older versions move to the secret storage", async () => {
    server.reset();
    const { token } = server.createUser({ username: "ann", password: "secret1" });
    server.addTodo("ann", { content: "旧版本的待办" });
    const base = { "quvira.server": server.url, "quvira.user": "ann" };
    const cases = [
      {
        name: "legacy values win over stored secrets and are written there",
        secrets: { token: "stale-token", aiKey: "stale-key" },
        storage: { ...base, "quvira.token": token, "quvira.aiKey": "legacy-key" },
        token,
        aiKey: "legacy-key",
        writes: 2,
      },
      {
        name: "empty legacy keys are dropped and the stored secrets used",
        secrets: { token, aiKey: "kept-key" },
        storage: { ...base, "quvira.token": "", "quvira.aiKey": "" },
        token,
        aiKey: "kept-key",
        writes: 0,
      },
    ];
    const host = createFakeHost();
    const app = await openApp(browser, { pages, host });
    try {
      const { page } = app;
      for (const c of cases) {
        host.secrets.clear();
        for (const [name, value] of Object.entries(c.secrets)) host.secrets.set(name, value);
        host.calls.length = 0;
        server.clearRequests();
        await restart(app, c.storage);
        await page.locator(".todo h3", { hasText: "旧版本的待办" }).waitFor();
        const list = await waitForRequest(server, (r) => r.path === "/api/todos");
        assert.equal(list.headers.authorization, `Bearer ${c.token}`, c.name);
        await until(() => {
          const writes = host.callsOf("store_secret");
          return writes.length === c.writes && writes.every((call) => call.settled);
        });
        assert.equal(host.secrets.get("token"), c.token, c.name);
        assert.equal(host.secrets.get("aiKey"), c.aiKey, c.name);
        const storage = await readLocalStorage(page);
        assert.ok(!("quvira.token" in storage) && !("quvira.aiKey" in storage), c.name);

        // The next start finds them in the secret storage and writes nothing.
        host.calls.length = 0;
        server.clearRequests();
        await page.reload();
        await page.locator(".todo h3", { hasText: "旧版本的待办" }).waitFor();
        const next = await waitForRequest(server, (r) => r.path === "/api/todos");
        assert.equal(next.headers.authorization, `Bearer ${c.token}`, c.name);
        assert.deepEqual(host.callsOf("store_secret"), [], c.name);
        assert.equal((await pageState(page)).ai.apiKey, c.aiKey, c.name);
      }
    } finally {
      await app.close();
    }
  });

  test("without the host the page signs in, but secrets live only as long as the page", async () => {
    server.reset();
    const { token } = server.createUser({ username: "ann", password: "secret1" });
    server.addTodo("ann", { content: "只在内存里" });
    const app = await openApp(browser, {
      pages,
      withHost: false,
      localStorage: { "quvira.server": server.url, "quvira.token": token, "quvira.aiKey": "k" },
    });
    try {
      const { page } = app;
      await page.locator(".todo h3", { hasText: "只在内存里" }).waitFor();
      assert.equal((await pageState(page)).ai.apiKey, "k");
      const storage = await readLocalStorage(page);
      assert.ok(!("quvira.token" in storage) && !("quvira.aiKey" in storage));
      await page.reload();
      await page.locator("#login-form").waitFor();

      await signIn(page, { username: "ann", password: "secret1" });
      await page.locator(".todo h3", { hasText: "只在内存里" }).waitFor();
      assert.ok(!JSON.stringify(await readLocalStorage(page)).includes(token.slice(0, 8)));
      await page.reload();
      await page.locator("#login-form").waitFor();
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });

  test("an unreadable secret storage starts signed out with an empty model key", async () => {
    const host = createFakeHost();
    host.secrets.set("token", "tok");
    host.secrets.set("aiKey", "key");
    host.reject("load_secret", "钥匙串不可用");
    const app = await openApp(browser, { pages, host, localStorage: { "quvira.user": "ann" } });
    try {
      await app.page.locator("#login-form").waitFor();
      const state = await pageState(app.page);
      assert.equal(state.token, "");
      assert.equal(state.ai.apiKey, "");
      assert.equal(host.callsOf("load_secret").length, 2);
      assert.deepEqual(host.callsOf("store_secret"), []);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});

describe("a stored token goes only to the server that issued it", () => {
  test("the token goes to the stored server, to the public one when it was named, or nowhere", async () => {
    const OWN = "http://192.168.1.20:9000";
    const LOCAL = "http://localhost:9000";
    const cases = [
      // Kept addresses: the token goes back to the server that issued it.
      { stored: `${OWN}/`, sentTo: OWN },
      { stored: LOCAL, sentTo: LOCAL },
      // Replaced, and not the public server: the token belongs elsewhere.
      { stored: "http://127.0.0.2:8787", sentTo: null, legacy: "legacy-token" },
      { stored: "https://todo.site.test:18787/", sentTo: null },
      { stored: "http://192.168.1.20:8787", sentTo: null },
      // Replaced, and it named the public server: the token is the public server's.
      { stored: "https://todo.public.example:8787", sentTo: PUBLIC },
      { stored: "http://TODO.PUBLIC.EXAMPLE/", sentTo: PUBLIC },
      { stored: "http://192.0.2.9:5000", sentTo: PUBLIC },
      { stored: " https://todo.public.example:40400/ ", sentTo: PUBLIC },
      { stored: undefined, sentTo: PUBLIC },
    ];
    const todos = [{ id: "p1", content: "别处服务器上的待办" }];
    const host = createFakeHost();
    const app = await openApp(browser, { pages, host });
    const sent = [];
    try {
      const { page, context } = app;
      for (const origin of [PUBLIC, OWN, LOCAL])
        await context.route(`${origin}/**`, async (route) => {
          const request = route.request();
          sent.push({ url: request.url(), headers: await request.allHeaders() });
          await route.fulfill({
            status: 200,
            headers: { "access-control-allow-origin": "*", "content-type": "application/json" },
            body: JSON.stringify({ todos }),
          });
        });
      for (const c of cases) {
        const label = JSON.stringify(c.stored);
        host.secrets.clear();
        host.secrets.set("token", "tok-1");
        host.secrets.set("aiKey", "key-1");
        host.calls.length = 0;
        sent.length = 0;
        server.clearRequests();
        const storage = { "quvira.user": "ann", "quvira.userId": "u1" };
        if (c.stored !== undefined) storage["quvira.server"] = c.stored;
        if (c.legacy) storage["quvira.token"] = c.legacy;
        await restart(app, storage);
        if (c.sentTo) {
          await page.locator(".todo h3", { hasText: "别处服务器上的待办" }).waitFor();
          assert.deepEqual(
            sent.map((r) => [r.url, r.headers.authorization]),
            [[`${c.sentTo}/api/todos`, "Bearer tok-1"]],
            label,
          );
          assert.equal(host.secrets.get("token"), "tok-1", label);
        } else {
          await page.locator("#login-form").waitFor();
          await until(() => host.callsOf("store_secret")[0]?.settled);
          assert.deepEqual(
            host.callsOf("store_secret").map((call) => call.args),
            [{ name: "token", value: "" }],
            label,
          );
          assert.equal(host.secrets.has("token"), false, label);
          assert.equal((await pageState(page)).token, "", label);
          assert.deepEqual(sent, [], label);
          assert.deepEqual(server.requests, [], label);
        }
        // The model key is the account's, not the server's: it stays either way.
        assert.equal(host.secrets.get("aiKey"), "key-1", label);
        assert.equal((await pageState(page)).ai.apiKey, "key-1", label);
        const after = await readLocalStorage(page);
        assert.equal(after["quvira.server"], c.sentTo ?? PUBLIC, label);
        assert.equal("quvira.token" in after, false, label);
      }
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  });
});
