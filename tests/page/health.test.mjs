// The health probe: which address it asks, how it reads the answer, the 8-second limit and
// where its message shows (side-bar foot, and the sign-in form after signing out).
import assert from "node:assert/strict";
import net from "node:net";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import { openApp, signIn, waitForRequest } from "../support/harness.mjs";
import { usePageSuite } from "../support/page-suite.mjs";
import { quviraPage } from "../support/quvira-page.mjs";

const { browser, pages, server } = await usePageSuite({ reset: false });
let app;
let page;

// Records what the page hands to fetch and counts body reads, so a test knows that an answer's
// head has reached the page and its body is being read.
function instrument() {
  const fetch = window.fetch;
  window.__fetches = [];
  window.fetch = (input, init) => {
    window.__fetches.push({
      url: String(input),
      headers: [...new Headers(init?.headers ?? {})],
      signal: Boolean(init?.signal),
    });
    return fetch(input, init);
  };
  const json = Response.prototype.json;
  window.__bodyReads = 0;
  Response.prototype.json = function (...args) {
    window.__bodyReads += 1;
    return json.apply(this, args);
  };
}

before(async () => {
  // The page clock runs in real time until a test moves it on.
  app = await openApp(browser, { pages, clock: Date.now() });
  page = app.page;
  await app.context.addInitScript(instrument);
  await page.reload();
  server.createUser({ username: "hp", password: "secret1" });
  await signIn(page, { server: server.url, username: "hp", password: "secret1" });
});
after(() => app?.close());
beforeEach(async () => {
  server.clearFaults();
  await setServer(server.url);
});

function setServer(address) {
  return page.evaluate(async (text) => {
    const { state } = await import("./app.js?v=3");
    state.server = text;
  }, address);
}

function clickProbe() {
  return page.evaluate(() => {
    document.getElementById("more").click();
    document.getElementById("probe").click();
  });
}

async function rendered(root) {
  await page.waitForFunction((element) => !element.isConnected, root);
}

/** Probes from the more-menu and waits for the render the probe ends with. */
async function probe() {
  const root = await page.$(".shell");
  await clickProbe();
  await rendered(root);
}

function footHealth() {
  return page.$$eval(".side-foot > p.health", (lines) =>
    lines.map((p) => `${p.className}: ${p.textContent}`),
  );
}

async function healthRequests() {
  return server.calls().filter((entry) => entry.url.endsWith("/api/health"));
}

async function closedPort() {
  const probeServer = net.createServer();
  await new Promise((resolve) => probeServer.listen(0, "127.0.0.2", resolve));
  const { port } = probeServer.address();
  await new Promise((resolve) => probeServer.close(resolve));
  return port;
}

describe("the address probed", () => {
  test("asks GET <address>/api/health with only an Accept header, bypassing the token", async () => {
    await page.evaluate(() => (window.__fetches.length = 0));
    server.clearRequests();
    await probe();
    assert.deepEqual(await page.evaluate(() => window.__fetches), [
      {
        url: `${server.url}/api/health`,
        headers: [["accept", "application/json"]],
        signal: true,
      },
    ]);
    const [sent] = await healthRequests();
    assert.equal(sent.method, "GET");
    assert.equal(sent.headers.accept, "application/json");
    assert.equal(sent.headers.authorization, undefined);
    assert.deepEqual(await footHealth(), []);
  });

  test("trims the address and one trailing slash; an address without http(s) sends nothing", async () => {
    const host = server.url.slice("http://".length);
    const bad = "bad: 服务端工作异常：地址不正确";
    const cases = [
      [`${server.url}/`, "/api/health", []],
      [`  ${server.url}/ \n`, "/api/health", []],
      [`${server.url}//`, "//api/health", ["bad: 服务端工作异常：HTTP 404"]],
      [`HTTP://${host}`, "/api/health", []],
      [`Http://${host}/`, "/api/health", []],
      [host, null, [bad]],
      [`ftp://${host}`, null, [bad]],
      [`http:/${host}`, null, [bad]],
      [`  `, null, [bad]],
      ["", null, [bad]],
    ];
    for (const [address, path, expected] of cases) {
      const label = JSON.stringify(address);
      // Start each case from the opposite outcome so the render shows the change.
      server.fault("GET", "/api/health", { status: 500, times: 1 });
      await setServer(server.url);
      await probe();
      server.clearRequests();
      await page.evaluate(() => (window.__fetches.length = 0));

      await setServer(address);
      await probe();
      const fetches = await page.evaluate(() => window.__fetches.map((entry) => entry.url));
      if (path === null) {
        assert.deepEqual(fetches, [], `${label}: no request at all`);
      } else {
        assert.equal(fetches.length, 1, label);
        const sent = await waitForRequest(server, () => true);
        assert.equal(sent.url, path, label);
      }
      assert.deepEqual(
        (await footHealth()).map((line) => line.replace("health ", "")),
        expected,
        label,
      );
    }
    assert.deepEqual(server.calls(), [], "nothing reached the server for the last addresses");
  });

  test("an upper-case https scheme is accepted and fails only as a connection", async () => {
    const host = server.url.slice("http://".length);
    await setServer(`HTTPS://${host}`);
    await probe();
    assert.deepEqual(await footHealth(), ["health bad: 服务端工作异常：无法连接"]);
  });
});

describe("reading the answer", () => {
  test("only a 2xx JSON body with ok exactly true is healthy", async () => {
    const cases = [
      [{ status: 200, body: { ok: false } }, "服务端工作异常"],
      [{}, ""],
      [{ status: 200, body: { ok: "true" } }, "服务端工作异常"],
      [{ status: 200, body: { ok: 1 } }, "服务端工作异常"],
      [{ status: 200, body: "ok" }, "服务端工作异常"],
      [{ status: 201, body: { ok: true, version: "x" } }, ""],
      [{ status: 200, body: "null" }, "服务端工作异常"],
      [{ status: 404, error: "接口不存在" }, "服务端工作异常：HTTP 404"],
      [{ status: 204, body: "" }, "服务端工作异常"],
      [{ status: 500, body: { ok: true } }, "服务端工作异常：HTTP 500"],
      [{ status: 200, body: { status: "ok" } }, "服务端工作异常"],
      [{ status: 503, body: "维护中" }, "服务端工作异常：HTTP 503"],
      [{ cors: false }, "服务端工作异常：无法连接"],
    ];
    for (const [fault, expected] of cases) {
      server.fault("GET", "/api/health", { ...fault, times: 1 });
      await probe();
      assert.deepEqual(
        await footHealth(),
        expected ? [`health bad: ${expected}`] : [],
        JSON.stringify(fault),
      );
    }
  });

  test("a closed port cannot be reached", async () => {
    await setServer(`http://127.0.0.2:${await closedPort()}`);
    await probe();
    assert.deepEqual(await footHealth(), ["health bad: 服务端工作异常：无法连接"]);
  });
});

describe("the 8-second limit", () => {
  // Paused, the page clock moves only when a test runs it on.
  const pauseClock = async () => page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  afterEach(() => page.clock.resume());

  test("a server that never answers gives the time-out message at 8000 ms, not before", async () => {
    server.fault("GET", "/api/health", { hang: true, times: 1 });
    const root = await page.$(".shell");
    await pauseClock();
    await clickProbe();
    await waitForRequest(server, (entry) => entry.path === "/api/health" && entry.fault?.hang);

    await page.clock.runFor(7999);
    assert.equal(await page.evaluate((element) => element.isConnected, root), true);
    await page.clock.runFor(1);
    await rendered(root);
    assert.deepEqual(await footHealth(), ["health bad: 服务端工作异常：连接超时"]);
  });

  test("a body that stalls past the limit counts as no body", async () => {
    const cases = [
      [{}, "服务端工作异常"],
      [{ status: 502, error: "网关错误" }, "服务端工作异常：HTTP 502"],
    ];
    for (const [fault, expected] of cases) {
      server.fault("GET", "/api/health", { ...fault, stallBodyMs: 600_000, times: 1 });
      const root = await page.$(".shell");
      const reads = await page.evaluate(() => window.__bodyReads);
      await pauseClock();
      await clickProbe();
      // The head has arrived and the page is reading the body.
      await page.waitForFunction((before) => window.__bodyReads > before, reads);
      await page.clock.runFor(8000);
      await rendered(root);
      assert.deepEqual(await footHealth(), [`health bad: ${expected}`], JSON.stringify(fault));
    }
  });

  test("each probe has its own timer and the one that completes last decides", async () => {
    server.fault("GET", "/api/health", { hang: true, times: 1 });
    await pauseClock();
    await clickProbe();
    await waitForRequest(server, (entry) => entry.path === "/api/health" && entry.fault?.hang);
    await probe();
    assert.deepEqual(await footHealth(), [], "the second probe answered first");

    const root = await page.$(".shell");
    await page.clock.runFor(8000);
    await rendered(root);
    assert.deepEqual(await footHealth(), ["health bad: 服务端工作异常：连接超时"]);
  });
});

describe("where the message shows", () => {
  test("a failure follows the user to the sign-in form; a later success clears both places", async () => {
    const formHealth = () =>
      page.$$eval("#login-form p.health", (lines) =>
        lines.map((p) => [
          p.className,
          p.textContent,
          p.previousElementSibling?.querySelector("input")?.name,
        ]),
      );
    const signOut = async () => {
      await quviraPage(page).choose("logout");
      await page.locator("#login-form").waitFor();
    };

    server.fault("GET", "/api/health", { status: 200, body: { ok: false }, times: 1 });
    await probe();
    assert.deepEqual(await footHealth(), ["health bad: 服务端工作异常"]);
    const colour = await page.$eval(".side-foot .health", (p) => getComputedStyle(p).color);
    assert.equal(colour, "rgb(255, 59, 48)");

    await signOut();
    assert.deepEqual(await formHealth(), [["health bad", "服务端工作异常", "server"]]);
    assert.equal(
      await page.$eval("#login-form .health", (p) => getComputedStyle(p).color),
      "rgb(255, 59, 48)",
    );

    await signIn(page, { server: server.url, username: "hp", password: "secret1" });
    assert.deepEqual(await footHealth(), ["health bad: 服务端工作异常"], "kept across sign-in");
    await probe();
    assert.deepEqual(await footHealth(), []);
    await signOut();
    assert.deepEqual(await formHealth(), []);

    await signIn(page, { server: server.url, username: "hp", password: "secret1" });
  });

  test("healthClass names the last verdict", async () => {
    const seen = await page.evaluate(async () => {
      const { state, healthClass } = await import("./app.js?v=3");
      const saved = state.healthOk;
      const classes = [null, true, false].map((verdict) => {
        state.healthOk = verdict;
        return healthClass();
      });
      state.healthOk = saved;
      return classes;
    });
    assert.deepEqual(seen, ["", "ok", "bad"]);
  });
});
