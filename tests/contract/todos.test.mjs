// To-dos as the page relies on them: every field kept, partial changes, restore, deletion,
// validation and the separation of accounts.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { PNG_BASE64, assertRefused, call, createTodo, listTodos, register } from "./lib/client.mjs";
import { realOnly, startTarget } from "./lib/target.mjs";

const target = await startTarget({ args: ["--time-zone", "Asia/Shanghai"] });
after(() => target.close());
const url = () => target.url;

const HOUR = 60 * 60 * 1000;
const FULL_BODY = {
  content: "交季度报告",
  timeMillis: Date.UTC(2027, 0, 8, 6, 30),
  timeText: "下周五下午",
  location: "三楼会议室",
  importance: "high",
  necessity: "must",
  note: "带上打印稿",
  imageBase64: null,
  imagesBase64: [],
};
const FIELDS = ["content", "timeMillis", "timeText", "location", "importance", "necessity", "note"];
const RESTORE_FIELDS = [...FIELDS, "completedAt"];

const pick = (record, names) => Object.fromEntries(names.map((name) => [name, record[name]]));
const ok = (answer, label) =>
  assert.ok(
    answer.status >= 200 && answer.status < 300,
    `${label}: ${answer.status} ${answer.text}`,
  );
const todoPath = (id) => `/api/todos/${encodeURIComponent(id)}`;

describe("creating and listing", () => {
  test("a to-do body comes back with every field, an opaque URL-safe id and no images", async () => {
    const { token } = await register(url());
    const first = await createTodo(url(), token, FULL_BODY);
    for (const field of ["id", ...RESTORE_FIELDS, "sourceText", "imageUrls"])
      assert.ok(field in first, `the record has ${field}`);
    assert.deepEqual(pick(first, FIELDS), pick(FULL_BODY, FIELDS));
    assert.equal(first.completedAt ?? null, null);
    assert.deepEqual(first.imageUrls, []);
    assert.equal(typeof first.id, "string");
    assert.match(first.id, /^[A-Za-z0-9_-]+$/, "URL-safe id");

    const bare = await createTodo(url(), token, { content: "  买牛奶  " });
    assert.notEqual(bare.id, first.id);
    assert.equal(bare.content.trim(), "买牛奶");
    assert.equal(bare.importance, "medium");
    assert.equal(bare.necessity, "should");
    for (const field of ["timeMillis", "timeText", "location", "note", "completedAt"])
      assert.equal(bare[field] ?? null, null, field);

    const list = await listTodos(url(), token);
    assert.deepEqual(list.map((todo) => todo.id).sort(), [first.id, bare.id].sort());
  });

  test(
    "records carry createdAt and updatedAt",
    realOnly("the page reads neither; the double leaves them out"),
    async () => {
      const { token } = await register(url());
      const before = Date.now();
      const todo = await createTodo(url(), token, { content: "时间戳" });
      for (const field of ["createdAt", "updatedAt"]) {
        assert.equal(typeof todo[field], "number", field);
        assert.ok(Math.abs(todo[field] - before) < 60000, `${field} is about now`);
      }
    },
  );

  test("a restore body keeps completedAt; its id does no harm", async () => {
    const { token } = await register(url());
    const done = { ...pick(FULL_BODY, FIELDS), completedAt: Date.UTC(2026, 11, 1, 8) };
    const restored = await createTodo(url(), token, done);
    assert.deepEqual(pick(restored, RESTORE_FIELDS), done);

    const withId = { ...done, id: "gone-long-ago", content: "带旧编号" };
    const again = await createTodo(url(), token, withId);
    assert.deepEqual(pick(again, RESTORE_FIELDS), pick(withId, RESTORE_FIELDS));
    const partial = await createTodo(url(), token, { content: "无地点", completedAt: null });
    assert.equal(partial.location ?? null, null);
  });

  test(
    "a to-do with a time text and no instant gets the instant from the text",
    realOnly("the double does not read times"),
    async () => {
      const { token } = await register(url());
      const now = Date.now();
      const todo = await createTodo(url(), token, {
        ...FULL_BODY,
        timeText: "明天上午十点",
        timeMillis: null,
      });
      assert.equal(todo.timeText, "明天上午十点");
      assert.equal(typeof todo.timeMillis, "number", "an instant was made");
      assert.ok(todo.timeMillis > now && todo.timeMillis < now + 48 * HOUR, "tomorrow");
      // 10:00 in the server's zone (Asia/Shanghai, UTC+8) is 02:00 UTC.
      assert.equal(new Date(todo.timeMillis).getUTCHours(), 2);
      const kept = await createTodo(url(), token, { ...FULL_BODY, timeText: "明天上午十点" });
      assert.equal(kept.timeMillis, FULL_BODY.timeMillis, "a given instant is kept");
    },
  );
});

describe("changing and deleting", () => {
  test("PATCH changes only the fields present", async () => {
    const { token } = await register(url());
    const todo = await createTodo(url(), token, { ...FULL_BODY, imagesBase64: [PNG_BASE64] });
    assert.equal(todo.imageUrls.length, 1);
    const byId = async () => (await listTodos(url(), token)).find((t) => t.id === todo.id);

    ok(await call(url(), "PATCH", todoPath(todo.id), { token, body: { completedAt: 42 } }), "tick");
    const ticked = await byId();
    assert.deepEqual(pick(ticked, FIELDS), pick(todo, FIELDS), "a tick changes nothing else");
    assert.equal(ticked.completedAt, 42);
    assert.deepEqual(ticked.imageUrls, todo.imageUrls);

    const edit = { ...FULL_BODY, content: "改过的", location: null, note: "新备注" };
    ok(await call(url(), "PATCH", todoPath(todo.id), { token, body: edit }), "edit");
    const edited = await byId();
    assert.deepEqual(pick(edited, FIELDS), pick(edit, FIELDS));
    assert.equal(edited.completedAt, 42, "an edit leaves the completion alone");
    assert.deepEqual(edited.imageUrls, todo.imageUrls, "empty imagesBase64 keeps the images");

    ok(
      await call(url(), "PATCH", todoPath(todo.id), { token, body: { completedAt: null } }),
      "reopen",
    );
    const reopened = await byId();
    assert.equal(reopened.completedAt ?? null, null);
    assert.deepEqual(pick(reopened, FIELDS), pick(edit, FIELDS));

    ok(await call(url(), "PATCH", todoPath(todo.id), { token, body: { note: null } }), "note");
    assert.deepEqual(pick(await byId(), FIELDS), { ...pick(edit, FIELDS), note: null });
  });

  test("DELETE removes the to-do; unknown ids are 404", async () => {
    const { token } = await register(url());
    const keep = await createTodo(url(), token, { content: "留下" });
    const gone = await createTodo(url(), token, { content: "删掉" });
    ok(await call(url(), "DELETE", todoPath(gone.id), { token }), "delete");
    assert.deepEqual(
      (await listTodos(url(), token)).map((t) => t.id),
      [keep.id],
    );
    assertRefused(await call(url(), "DELETE", todoPath(gone.id), { token }), 404, "again");
    const patch = await call(url(), "PATCH", todoPath(gone.id), {
      token,
      body: { completedAt: 1 },
    });
    assertRefused(patch, 404, "patch a deleted to-do");
    assertRefused(await call(url(), "DELETE", todoPath("no-such-id"), { token }), 404, "unknown");
  });

  test(
    "a restore with the deleted to-do's id brings it back whole under the same id",
    realOnly("the double may ignore the id of a restore body"),
    async () => {
      const { token } = await register(url());
      const text = "周六上午洗车\n周日下午买菜";
      ok(await call(url(), "POST", "/api/ingest", { token, body: { text } }), "ingest");
      const fromText = (await listTodos(url(), token))[0];
      assert.equal(typeof fromText.sourceText, "string");
      const withImages = await createTodo(url(), token, {
        ...FULL_BODY,
        imagesBase64: [PNG_BASE64, PNG_BASE64],
      });
      for (const original of [fromText, withImages]) {
        ok(await call(url(), "DELETE", todoPath(original.id), { token }), "delete");
        const body = { ...pick(original, RESTORE_FIELDS), id: original.id };
        ok(await call(url(), "POST", "/api/todos", { token, body }), "restore");
        const back = (await listTodos(url(), token)).find((t) => t.id === original.id);
        assert.ok(back, "the same id is back");
        assert.deepEqual(pick(back, RESTORE_FIELDS), pick(original, RESTORE_FIELDS));
        assert.equal(back.sourceText, original.sourceText);
        assert.equal(back.imageUrls.length, original.imageUrls.length);
        for (const path of back.imageUrls) {
          const image = await call(url(), "GET", path, { token });
          assert.equal(image.status, 200, `image ${path} served again`);
          assert.deepEqual(image.bytes, Buffer.from(PNG_BASE64, "base64"));
        }
      }
      const other = await register(url());
      const stolen = await call(url(), "POST", "/api/todos", {
        token: other.token,
        body: { ...pick(withImages, RESTORE_FIELDS), id: withImages.id },
      });
      if (stolen.status < 300) {
        const theirs = await listTodos(url(), other.token);
        assert.ok(
          theirs.every((t) => t.id !== withImages.id && t.imageUrls.length === 0),
          "another account cannot restore someone else's to-do",
        );
      }
    },
  );
});

describe("validation", () => {
  test("bad values are refused with 400, a wrongly typed field is named", async () => {
    const { token } = await register(url());
    const cases = [
      ["empty content", { content: "" }, null],
      ["blank content", { content: "  \n " }, null],
      ["2001 characters", { content: "x".repeat(2001) }, null],
      ["content missing", { note: "无内容" }, null],
      ["unknown importance", { importance: "urgent" }, null],
      ["unknown necessity", { necessity: "maybe" }, null],
      ["content as number", { content: 5 }, "content"],
      ["timeMillis as text", { timeMillis: "tomorrow" }, "timeMillis"],
      ["timeText as number", { timeText: 3 }, "timeText"],
      ["location as object", { location: {} }, "location"],
      ["note as list", { note: ["a"] }, "note"],
      ["importance as number", { importance: 1 }, "importance"],
      ["completedAt as text", { completedAt: "yes" }, "completedAt"],
    ];
    for (const [label, change, field] of cases) {
      const body = { ...FULL_BODY, ...change };
      if (label === "content missing") delete body.content;
      const text = assertRefused(
        await call(url(), "POST", "/api/todos", { token, body }),
        400,
        label,
      );
      if (field) assert.ok(text.includes(field), `${label}: "${text}" names ${field}`);
    }
    assert.deepEqual(await listTodos(url(), token), [], "nothing was stored");

    const longest = await createTodo(url(), token, { ...FULL_BODY, content: "x".repeat(2000) });
    assert.equal(longest.content.length, 2000);
    const extra = await createTodo(url(), token, { ...FULL_BODY, colour: "red", priority: 9 });
    assert.deepEqual(pick(extra, FIELDS), pick(FULL_BODY, FIELDS), "unknown fields are ignored");
  });

  test("PATCH applies the same rules and changes nothing when it refuses", async () => {
    const { token } = await register(url());
    const todo = await createTodo(url(), token, FULL_BODY);
    const cases = [
      ["empty content", { content: " " }, null],
      ["unknown necessity", { necessity: "never" }, null],
      ["completedAt as text", { completedAt: "now" }, "completedAt"],
      ["timeMillis as boolean", { timeMillis: true }, "timeMillis"],
    ];
    for (const [label, body, field] of cases) {
      const answer = await call(url(), "PATCH", todoPath(todo.id), { token, body });
      const text = assertRefused(answer, 400, label);
      if (field) assert.ok(text.includes(field), `${label}: "${text}" names ${field}`);
    }
    const [after] = await listTodos(url(), token);
    assert.deepEqual(pick(after, RESTORE_FIELDS), pick(todo, RESTORE_FIELDS));
  });
});

describe("accounts are apart", () => {
  test("another account's to-dos cannot be read, changed or deleted", async () => {
    const ann = await register(url());
    const bob = await register(url());
    const todo = await createTodo(url(), ann.token, FULL_BODY);
    assert.deepEqual(await listTodos(url(), bob.token), []);
    const patch = await call(url(), "PATCH", todoPath(todo.id), {
      token: bob.token,
      body: { completedAt: 1, content: "偷改" },
    });
    assertRefused(patch, 404, "patch");
    assertRefused(
      await call(url(), "DELETE", todoPath(todo.id), { token: bob.token }),
      404,
      "delete",
    );
    const [still] = await listTodos(url(), ann.token);
    assert.deepEqual(pick(still, RESTORE_FIELDS), pick(todo, RESTORE_FIELDS));
  });
});
