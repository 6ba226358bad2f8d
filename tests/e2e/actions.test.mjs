// Working with to-dos and the account through the real program, then signing out.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startTodoServer } from "../support/todo-server.mjs";
import { clearSecrets, storedSecret } from "../support/keyring.mjs";
import { until } from "../support/until.mjs";
import { App, WAIT, releaseClipboard, removeHome, request, scratchHome } from "./desktop.mjs";

const USER = { username: "e2e-linus", password: "linus-pass-3", displayName: "Linus" };
const MODEL = {
  baseUrl: "https://models.example.test/v1",
  model: "e2e-model",
  apiKey: "e2e-key-5Rw",
};
const RESTORED_FIELDS = [
  "content",
  "timeMillis",
  "timeText",
  "location",
  "importance",
  "necessity",
  "note",
  "completedAt",
];

let server;
let home;
let app;
let first;
let second;

const calls = (method, path) =>
  server.calls().filter((r) => r.method === method && (path === undefined || r.path === path));

const listWith = (count, extra = () => true) =>
  app.see(`${count} rows in the list`, (frame) => {
    const view = app.workspace(frame);
    return view?.rows.length === count && extra(view) ? view : null;
  });

// Opens the side bar's more-menu and gives its items' lines, top to bottom.
async function openMoreMenu() {
  const closed = app.sideLines(await app.settle());
  const more = closed.at(-1); // "更多" ends the side bar
  await app.click(more.x, more.y);
  const open = await app.see("the more-menu", (frame) => {
    const lines = app.sideLines(frame);
    return lines.length === closed.length + 7 ? lines : null;
  });
  // 详细新建, 导入图片, 账号与密码, 探活, 检查更新, 刷新, 退出登录
  const [, , account, , , , signOut] = open.slice(-7);
  return { account, signOut };
}

before(async () => {
  await clearSecrets();
  server = await startTodoServer();
  server.createUser({ ...USER, ai: MODEL });
  const todo = {
    timeMillis: null,
    timeText: null,
    sourceText: null,
    completedAt: null,
    imageUrls: [],
  };
  first = server.addTodo(USER.username, {
    ...todo,
    content: "Renew the car insurance",
    location: null,
    importance: "high",
    necessity: "must",
    note: null,
  });
  second = server.addTodo(USER.username, {
    ...todo,
    content: "Post the birthday card",
    location: "Post office",
    importance: "low",
    necessity: "optional",
    note: "Stamps are in the drawer",
  });
  home = scratchHome("actions");
  app = await App.launch(home);
  await app.signIn(server.url, USER.username, USER.password);
  await listWith(2);
});

after(async () => {
  await app?.kill();
  await releaseClipboard();
  await server?.close();
  await clearSecrets();
  removeHome(home);
});

test("tick, delete and undo reach the server as PATCH, DELETE and POST", async () => {
  // The must-do comes first in the list.
  let view = await listWith(2);
  await app.click(view.rows[0].checkbox.x, view.rows[0].checkbox.y);
  const tick = await request(server, "the tick", (r) => r.method === "PATCH");
  assert.equal(tick.path, `/api/todos/${first.id}`);
  assert.deepEqual(Object.keys(tick.json), ["completedAt"]);
  assert.equal(typeof tick.json.completedAt, "number");
  // Done, it leaves the open list. The delete button's place is read from a still screen: taken
  // from the first frame with one row, under load the click once missed the button.
  await listWith(1);
  view = app.workspace(await app.settle());

  await app.click(view.rows[0].remove.x, view.rows[0].remove.y);
  const removal = await request(server, "the delete", (r) => r.method === "DELETE");
  assert.equal(removal.path, `/api/todos/${second.id}`);
  view = await app.see("the undo card over an empty list", (frame) => {
    const shown = app.workspace(frame);
    return shown?.undo && shown.rows.length === 0 ? shown : null;
  });
  await app.settle();
  await app.screenshot("5-deleted-with-undo");

  await app.click(view.undo.button.x, view.undo.button.y);
  const restore = await request(
    server,
    "the restore",
    (r) => r.method === "POST" && r.path === "/api/todos",
  );
  const expected = Object.fromEntries(RESTORED_FIELDS.map((field) => [field, second[field]]));
  // The deleted to-do's id goes along; the test server ignores it and makes a new one.
  assert.deepEqual(restore.json, { id: second.id, ...expected });
  await listWith(1, (shown) => !shown.undo);
  const contents = server.todosOf(USER.username).map((todo) => todo.content);
  assert.deepEqual(contents.sort(), [first.content, second.content].sort());
  await app.settle();
  await app.screenshot("5-undone");
});

test("the account view saves the display name and model settings to the server", async () => {
  const { account } = await openMoreMenu();
  await app.click(account.x, account.y);
  const form = await app.see("the account view", (frame) => app.accountForm(frame));
  await app.screenshot("5-account-view");

  // Display name, then by Tab: current and new password, model address, model, key, save.
  const nameField = form.fields[0];
  await app.click(form.x, nameField);
  await app.see("the display name field's focus", (frame) => frame.bluish(form.x, nameField - 24));
  await app.key("ctrl+a");
  await app.type("Linus T");
  await app.key("Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Return");
  const save = await request(
    server,
    "the account save",
    (r) => r.method === "PATCH" && r.path === "/api/me",
  );
  assert.deepEqual(save.json, { displayName: "Linus T", ai: MODEL });
  assert.equal(calls("POST", "/api/auth/password").length, 0, "no new password was given");
  assert.equal(server.userOf(USER.username).displayName, "Linus T");
  await app.settle();
  await app.screenshot("5-account-saved");
});

test("signing out deletes both secrets, and a restart shows the sign-in form", async () => {
  assert.ok(await storedSecret("token"), "a token in the keyring");
  assert.equal(await storedSecret("aiKey"), MODEL.apiKey);

  const { signOut } = await openMoreMenu();
  const before = server.calls().length;
  await app.click(signOut.x, signOut.y);
  await app.see("the sign-in form", (frame) => app.signInForm(frame));
  await until(
    async () => {
      return (await storedSecret("token")) === null && (await storedSecret("aiKey")) === null;
    },
    { ...WAIT, message: "the keyring to hold neither secret" },
  );
  assert.equal(server.calls().length, before, "signing out sent a request");
  await app.settle();
  await app.screenshot("5-signed-out");

  assert.deepEqual(await app.quit(), { code: 0, signal: null });
  server.clearRequests();
  app = await App.launch(home);
  await app.see("the sign-in form after the restart", (frame) => app.signInForm(frame));
  await app.settle();
  await app.screenshot("5-restart-sign-in-form");
  assert.deepEqual(calls("GET"), [], "the signed-out restart loaded something");
  assert.deepEqual(await app.quit(), { code: 0, signal: null });
});
