// First start, sign-in, the secrets at rest and a restart, through the real program.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { startTodoServer } from "../support/todo-server.mjs";
import { SERVICE, clearSecrets, storedSecret } from "../support/keyring.mjs";
import { App, releaseClipboard, removeHome, request, scratchHome } from "./desktop.mjs";

const USER = { username: "e2e-ada", password: "ada-pass-42", displayName: "Ada" };
const MODEL_KEY = "xai-e2e-model-key-9QmT4";
const OPEN = ["Renew the passport", "Water the ferns"];
const DONE = "Returned the library books";

let server;
let home;
let app;
let bearer;

const isLogin = (r) => r.method === "POST" && r.path === "/api/auth/login";
const isListLoad = (r) => r.method === "GET" && r.path === "/api/todos";

before(async () => {
  await clearSecrets();
  server = await startTodoServer();
  server.createUser({ ...USER, ai: { apiKey: MODEL_KEY } });
  const todo = { importance: "medium", necessity: "should", completedAt: null, imageUrls: [] };
  server.addTodo(USER.username, { ...todo, content: OPEN[0], necessity: "must" });
  server.addTodo(USER.username, { ...todo, content: OPEN[1] });
  server.addTodo(USER.username, { ...todo, content: DONE, completedAt: Date.now() - 3600_000 });
  home = scratchHome("sign-in");
});

after(async () => {
  await app?.kill();
  await releaseClipboard();
  await server?.close();
  await clearSecrets();
  removeHome(home);
});

test("first start: the sign-in form; signing in from the app's origin shows the account's to-dos", async () => {
  app = await App.launch(home);
  await app.see("the sign-in form", (frame) => app.signInForm(frame));
  await app.screenshot("1-first-start-sign-in-form");

  await app.signIn(server.url, USER.username, USER.password);
  const login = await request(server, "the sign-in", isLogin);
  assert.equal(login.headers.origin, "quvira://localhost");
  assert.deepEqual(login.json, {
    username: USER.username,
    password: USER.password,
    displayName: "",
  });

  const load = await request(server, "the list load", isListLoad);
  assert.equal(load.headers.origin, "quvira://localhost");
  bearer = /^Bearer (\S+)$/.exec(load.headers.authorization ?? "")?.[1];
  assert.ok(bearer, `list load without a token: ${load.headers.authorization}`);

  // The open filter shows the two open to-dos, one row each.
  await app.see("two rows in the list", (frame) => app.workspace(frame)?.rows.length === 2);
  await app.settle();
  await app.screenshot("1-signed-in-workspace");
  const text = await app.pageText();
  for (const content of OPEN) assert.ok(text.includes(content), `"${content}" not shown:\n${text}`);
  assert.ok(!text.includes(DONE), `a done to-do is in the open list:\n${text}`);
  assert.ok(text.includes(USER.displayName), `no display name:\n${text}`);
});

// Every file under a folder, with its path.
function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => join(entry.parentPath ?? entry.path, entry.name));
}

// The files whose bytes hold `text` as UTF-8 or as UTF-16 (WebKit keeps page storage as UTF-16).
function filesHolding(files, text) {
  const forms = [Buffer.from(text, "utf8"), Buffer.from(text, "utf16le")];
  return files.filter((file) => {
    const bytes = readFileSync(file);
    return forms.some((form) => bytes.includes(form));
  });
}

test("the token and the model key are in the keyring and nowhere in the app's files", async () => {
  assert.ok(bearer, "no token from the sign-in");
  assert.equal(await storedSecret("token"), bearer);
  assert.equal(await storedSecret("aiKey"), MODEL_KEY);

  await app.screenshot("2-signed-in-before-quit");
  // Quit, so that everything the web view keeps has been written out.
  assert.deepEqual(await app.quit(), { code: 0, signal: null });
  const files = [...filesUnder(join(home.data, SERVICE)), ...filesUnder(join(home.cache, SERVICE))];
  // The search does see what the page stores: its user name is there.
  assert.notDeepEqual(filesHolding(files, USER.username), [], `user name not found in ${files}`);
  assert.deepEqual(filesHolding(files, bearer), []);
  assert.deepEqual(filesHolding(files, MODEL_KEY), []);
});

test("a restart is signed in at once and loads the list with the stored token", async () => {
  assert.ok(bearer, "no token from the sign-in");
  server.clearRequests();
  app = await App.launch(home);
  // Until the list shows, no picture may be the sign-in form.
  await app.see("the list without the sign-in form", (frame) => {
    if (app.signInForm(frame)) throw new Error("the restart showed the sign-in form");
    return app.workspace(frame)?.rows.length === 2;
  });
  const load = await request(server, "the list load", isListLoad);
  assert.equal(load.headers.authorization, `Bearer ${bearer}`);
  assert.equal(server.calls().filter(isLogin).length, 0);
  await app.settle();
  await app.screenshot("3-restart-signed-in");
  assert.deepEqual(await app.quit(), { code: 0, signal: null });
});
