// Capturing through the real program: a typed sentence, the clipboard offer and Edit > Paste.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startTodoServer } from "../support/todo-server.mjs";
import { clearSecrets } from "../support/keyring.mjs";
import { until } from "../support/until.mjs";
import {
  App,
  WAIT,
  otherWindow,
  releaseClipboard,
  removeHome,
  scratchHome,
  setClipboard,
} from "./desktop.mjs";

const USER = { username: "e2e-grace", password: "grace-pass-7", displayName: "Grace" };

let server;
let home;
let app;
let other;

const ingests = () => server.calls().filter((r) => r.method === "POST" && r.path === "/api/ingest");

// The next ingest after `count` earlier ones.
const nextIngest = (count) =>
  until(() => ingests().length > count && ingests()[count], {
    ...WAIT,
    message: "an ingest at the server",
  });

// The list once it has `count` rows.
const listWith = (count) =>
  app.see(`${count} rows in the list`, (frame) => {
    const view = app.workspace(frame);
    return view?.rows.length === count ? view : null;
  });

before(async () => {
  await clearSecrets();
  server = await startTodoServer();
  server.createUser(USER);
  server.addTodo(USER.username, {
    content: "Book the venue",
    importance: "high",
    necessity: "must",
    completedAt: null,
    imageUrls: [],
  });
  other = await otherWindow();
  home = scratchHome("capture");
  app = await App.launch(home);
  await app.signIn(server.url, USER.username, USER.password);
  await listWith(1);
  await app.settle();
});

after(async () => {
  await app?.kill();
  await other?.close();
  await releaseClipboard();
  await server?.close();
  await clearSecrets();
  removeHome(home);
});

test("a sentence typed into the capture box and Enter go to the server's ingest", async () => {
  const sentence = "Call the plumber about the kitchen sink tomorrow";
  const view = await listWith(1);
  await app.key("n"); // the capture box's shortcut
  await app.see("the caret in the capture box", (frame) =>
    frame.caretAt(view.capture.x, view.capture.y),
  );
  await app.type(sentence);
  await app.key("Return");
  const ingest = await nextIngest(0);
  assert.deepEqual(ingest.json, { text: sentence });
  assert.equal(ingest.headers.origin, "quvira://localhost");
  await listWith(2);
  await app.settle();
  await app.screenshot("4-captured-sentence");
});

test("new clipboard text is offered when the window gets the focus back, and 记下 ingests it", async () => {
  const text = "明天上午十点给房东打电话";
  await setClipboard(text);
  // The capture box still has the focus; its caret tells when the window has it.
  const view = app.workspace(await app.settle());
  assert.equal(view?.rows.length, 2);
  assert.equal(view.offer, null, "an offer before the window lost the focus");

  const count = ingests().length;
  await app.refocus(other, view.capture);
  const offered = await app.see("the offer card", (frame) => app.workspace(frame)?.offer);
  await app.settle();
  await app.screenshot("4-clipboard-offer");
  await app.click(offered.button.x, offered.button.y);
  const ingest = await nextIngest(count);
  assert.deepEqual(ingest.json, { text });
  const after = await listWith(3);
  assert.equal(after.offer, null);
  await app.settle();
  await app.screenshot("4-clipboard-text-captured");
});

test("Edit > Paste, by Ctrl+V and by the menu item, pastes the clipboard's text into the capture box", async () => {
  const cases = [
    { how: "ctrl-v", text: "Pick up the dry cleaning" },
    { how: "menu", text: "Send the invoice to Lee" },
  ];
  let rows = 3;
  for (const { how, text } of cases) {
    await setClipboard(text);
    const view = await listWith(rows);
    const { x, y } = view.capture;
    await app.click(x + 200, y);
    await app.see("the caret in the empty capture box", (frame) => frame.caretAt(x, y));

    const count = ingests().length;
    if (how === "ctrl-v") {
      await app.key("ctrl+v");
    } else {
      // Edit: Undo, Redo, Cut, Copy, Paste, Select All
      const edit = await app.openMenu(2, 6);
      await app.click(edit.items[4].x, edit.items[4].y, edit.id);
    }
    // The text is in the box before anything is sent.
    await app.see(`the pasted text in the capture box (${how})`, (frame) => {
      const span = frame.darkSpan(x + 4, x + 380, y - 8, y + 8, 150);
      return span && span.end - span.start > 100;
    });
    await app.settle();
    await app.screenshot(`6-pasted-${how}`);
    assert.equal(ingests().length, count, "pasting sent something");

    await app.key("Return");
    const ingest = await nextIngest(count);
    assert.deepEqual(ingest.json, { text }, how);
    rows += 1;
    // The list load after the ingest ends with a clipboard check. The next case's text must not
    // be on the clipboard before that check has read it, or the page rightly offers that text.
    await listWith(rows);
    await app.settle();
  }
});

test("a list pasted by Ctrl+V keeps its line breaks and becomes one to-do per line", async () => {
  await setClipboard("Water the plants\nRenew the passport\n");
  const view = await listWith(5);
  assert.equal(view.offer, null, "an offer left from earlier clipboard text");
  const { x, y } = view.capture;
  await app.click(x + 200, y);
  await app.see("the caret in the empty capture box", (frame) => frame.caretAt(x, y));
  const count = ingests().length;
  await app.key("ctrl+v");
  await app.settle();
  await app.screenshot("6-pasted-list");
  assert.equal(ingests().length, count, "pasting sent something");
  await app.key("Return");
  const ingest = await nextIngest(count);
  assert.deepEqual(ingest.json, { text: "Water the plants\nRenew the passport" });
  await listWith(7);
});
