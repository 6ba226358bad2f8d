// The bridge, the content policy and the navigation rules inside real WebKit.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { pageResult, runPage } from "./run-page.mjs";

let server;
let base;
const seen = [];

before(async () => {
  server = createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, origin: req.headers.origin });
    res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({ ok: true }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.2", resolve));
  base = `http://127.0.0.2:${server.address().port}`;
});
after(() => server.close());

test("page files are served with their types and the policy header on HTML only", async () => {
  const result = await pageResult({
    script: `
      const out = {};
      for (const path of ["/", "/index.html", "/styles.css?v=3", "/app.js?v=3", "/no/such/file"]) {
        const r = await fetch(path);
        const body = await r.text();
        out[path] = [r.status, r.headers.get("content-type"), r.headers.get("content-security-policy"), body.slice(0, 15)];
      }
      return out;`,
  });
  const html = [200, "text/html"];
  for (const path of ["/", "/index.html", "/no/such/file"]) {
    assert.deepEqual(result[path].slice(0, 2), html, path);
    assert.equal(result[path][3], "<!doctype html>", path);
    const policy = result[path][2];
    assert.match(policy, /(^|; )connect-src 'self' http: https:(;|$)/);
    assert.match(policy, /(^|; )script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='(;|$)/);
  }
  assert.deepEqual(result["/styles.css?v=3"], [200, "text/css", null, "body {\n  margin"]);
  assert.deepEqual(result["/app.js?v=3"], [200, "text/javascript", null, "window.appRan ="]);
});

test("the policy lets app.js run, blocks inline scripts and remote images, allows fetch to any http address", async () => {
  seen.length = 0;
  const result = await pageResult({
    script: `
      const image = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve("loaded");
        img.onerror = () => resolve("blocked");
        img.src = "${base}/picture.png";
      });
      const r = await fetch("${base}/api/health", { method: "POST", body: "{}" });
      return { appRan: window.appRan === true, inlineRan: window.inlineRan === true, image, fetched: await r.json() };`,
  });
  assert.deepEqual(result, {
    appRan: true,
    inlineRan: false,
    image: "blocked",
    fetched: { ok: true },
  });
  assert.deepEqual(
    seen.map((r) => [r.method, r.url]),
    [["POST", "/api/health"]],
  );
  assert.equal(seen[0].origin, "quvira://localhost");
});

test("granted commands resolve; unknown commands, missing and mistyped arguments reject with a text naming them", async () => {
  const result = await pageResult({
    script: `
      const settle = (p) => p.then((v) => ["ok", v], (e) => ["rejected", e instanceof Error ? e.message : String(e)]);
      const invoke = (...a) => settle(window.quviraHost.invoke(...a));
      return {
        clipboard: await invoke("read_clipboard"),
        unknown: await invoke("open_file", { path: "/etc/passwd" }),
        missing: await invoke("store_secret", { name: "token" }),
        noArgs: await invoke("load_secret"),
        mistyped: await invoke("load_secret", { name: 7 }),
        badName: await invoke(42, {}),
        badArgs: await invoke("load_secret", "token"),
        uncloneable: await invoke("load_secret", { name: () => 1 }),
        frozen: Object.isFrozen(window.quviraHost),
      };`,
  });
  assert.equal(result.clipboard[0], "ok");
  assert.equal(typeof result.clipboard[1], "string");
  const rejected = (entry, pattern) => {
    assert.equal(entry[0], "rejected");
    assert.match(entry[1], pattern);
  };
  rejected(result.unknown, /open_file/);
  rejected(result.missing, /missing the argument "value"/);
  rejected(result.noArgs, /missing the argument "name"/);
  rejected(result.mistyped, /"name".*must be a string/);
  rejected(result.badName, /command name must be a string/);
  rejected(result.badArgs, /must be an object/);
  rejected(result.uncloneable, /missing the argument "name"/);
  assert.equal(result.frozen, true);
});

test("calls that do not come through the top-frame bridge are refused", async () => {
  const result = await pageResult({
    script: `
      const handler = window.webkit.messageHandlers.quviraHost;
      const raw = await handler.postMessage({ name: "read_clipboard", args: {} }).then(
        (v) => ["resolved", v], (e) => ["rejected", e.message]);
      const fromFrame = new Promise((resolve) => addEventListener("message", (e) => resolve(e.data)));
      const frame = document.createElement("iframe");
      frame.src = "frame.html";
      document.body.append(frame);
      return { raw, frame: await fromFrame, frameHref: frame.contentWindow.location.href };`,
  });
  assert.deepEqual(result.raw, [
    "rejected",
    "call refused: it does not come from the application page",
  ]);
  assert.equal(result.frameHref, "quvira://localhost/frame.html");
  assert.equal(result.frame.hasBridge, "undefined");
  assert.match(result.frame.raw, /^rejected: call refused/);
  assert.match(result.frame.guessed, /^rejected: call refused/);
});

test("the view never leaves the application origin", async () => {
  seen.length = 0;
  const result = await pageResult({
    script: `
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      const popup = window.open("${base}/popup");
      const link = document.createElement("a");
      link.href = "${base}/link";
      document.body.append(link);
      link.click();
      await sleep(300);
      location.href = "file:///etc/hostname";
      await sleep(300);
      location.assign("${base}/location");
      await sleep(800);
      return { popup: popup === null, href: location.href, bridge: typeof window.quviraHost.invoke };`,
  });
  assert.deepEqual(result, {
    popup: true,
    href: "quvira://localhost/index.html",
    bridge: "function",
  });
  assert.deepEqual(seen, []);
});

test("a page script error is reported and the tool exits 1", async () => {
  const answer = await runPage({ script: `throw new Error("boom");` });
  assert.equal(answer.status, 1);
  assert.match(answer.error, /boom/);
});
