// From nothing, as a new user: the real program and a fresh real quvira-server, registration
// through the form, a sentence that becomes a structured to-do, a restart of the app and a crash
// of the server.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startServerProcess } from "../support/server-process.mjs";
import { clearSecrets, storedSecret } from "../support/keyring.mjs";
import { until } from "../support/until.mjs";
import { App, WAIT, releaseClipboard, removeHome, scratchHome, setClipboard } from "./desktop.mjs";

const USER = { username: "e2e-lin", password: "lin-pass-31" };
const SENTENCE = "明天上午十点给房东打电话";
const ZONE = "Asia/Shanghai";

let server;
let home;
let app;

// Tomorrow 10:00 in Shanghai (UTC+8, no daylight saving), as the server should read the sentence.
function tomorrowAtTen() {
  const local = new Date(Date.now() + 8 * 3600_000);
  return Date.UTC(local.getUTCFullYear(), local.getUTCMonth(), local.getUTCDate() + 1, 2, 0, 0);
}

// The account's to-dos as the server keeps them, read with a sign-in of the test's own.
async function todosAtServer() {
  const login = await fetch(`${server.url}/api/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(USER),
  });
  assert.equal(login.status, 200, await login.clone().text());
  const { token } = await login.json();
  const list = await fetch(`${server.url}/api/todos`, {
    headers: { authorization: `Bearer ${token}` },
  });
  assert.equal(list.status, 200);
  return (await list.json()).todos;
}

// Page text is read by Select All and Copy, which needs no field to hold the focus: a click on
// the side bar's empty part takes it from the capture box.
async function shownText(capture) {
  await app.click(120, app.top + 500);
  await app.see("no caret in the capture box", (frame) => !frame.caretAt(capture.x, capture.y));
  return app.pageText();
}

const listWith = (count) =>
  app.see(`${count} rows in the list`, (frame) => {
    const view = app.workspace(frame);
    return view?.rows.length === count ? view : null;
  });

before(async () => {
  await clearSecrets();
  // The page shows due times in the program's own time zone; the server reads them in its own.
  process.env.TZ = ZONE;
  server = await startServerProcess({ args: ["--time-zone", ZONE] });
  home = scratchHome("out-of-box");
});

after(async () => {
  await app?.kill();
  await releaseClipboard();
  await server?.cleanup();
  await clearSecrets();
  removeHome(home);
});

test("register at a fresh server, capture a sentence, tick it, restart the app, crash the server", async () => {
  app = await App.launch(home);
  await app.see("the sign-in form", (frame) => app.signInForm(frame));
  await app.screenshot("7-out-of-box-sign-in-form");

  // Fill the form like signIn, but press 注册并登录 (Tab from the password field) instead of Enter.
  const form = await app.see("the sign-in form", (frame) => app.signInForm(frame));
  await app.click(form.x, form.server);
  await app.see("the server field's focus", (frame) => frame.bluish(form.x, form.server - 24));
  await app.key("ctrl+a");
  await app.type(server.url);
  await app.key("Tab", "Tab");
  await app.type(USER.username);
  await app.key("Tab");
  await app.type(USER.password);
  await app.key("Tab", "Tab", "Return");
  const empty = await listWith(0);
  assert.ok(await storedSecret("token"), "no token in the keyring");

  // The sentence goes into the capture box through the clipboard (xdotool types ASCII only).
  await setClipboard(SENTENCE);
  const { x, y } = empty.capture;
  await app.click(x + 200, y);
  await app.see("the caret in the capture box", (frame) => frame.caretAt(x, y));
  await app.key("ctrl+v");
  await app.see("the sentence in the capture box", (frame) => {
    const span = frame.darkSpan(x + 4, x + 380, y - 8, y + 8, 150);
    return span && span.end - span.start > 100;
  });
  await app.key("Return");
  const captured = await listWith(1);
  await app.settle();
  await app.screenshot("7-out-of-box-captured");

  const [todo] = await todosAtServer();
  assert.equal(todo.content, "给房东打电话");
  assert.equal(todo.timeMillis, tomorrowAtTen());
  assert.equal(todo.completedAt, null);
  const shown = await shownText(captured.capture);
  assert.match(shown, /给房东打电话/);
  assert.match(shown, /明天 10:00/);

  await app.click(captured.rows[0].checkbox.x, captured.rows[0].checkbox.y);
  await until(async () => (await todosAtServer())[0].completedAt, {
    ...WAIT,
    message: "the to-do ticked at the server",
  });
  await app.settle();
  await app.screenshot("7-out-of-box-ticked");

  const ended = await app.quit();
  assert.equal(ended.code, 0);
  app = await App.launch(home);
  const restarted = await app.see("the workspace after the restart", (frame) =>
    app.workspace(frame),
  );
  await app.settle();
  await app.screenshot("7-out-of-box-restarted");
  // The ticked to-do has left the open list and is counted under 已完成.
  assert.match(await shownText(restarted.capture), /已完成\s*1/);

  await server.kill();
  await server.restart();
  const [kept] = await todosAtServer();
  assert.equal(kept.content, "给房东打电话");
  assert.equal(kept.timeMillis, tomorrowAtTen());
  assert.ok(kept.completedAt > 0, "the tick was lost");
});
