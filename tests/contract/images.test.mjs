// Images and ingest: images sent with a to-do or through ingest are served to their owner only,
// typed from their bytes; ingest makes one to-do per line or image and answers the count.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import {
  IMAGES,
  PNG_BASE64,
  assertRefused,
  call,
  createTodo,
  listTodos,
  register,
  requestHead,
  rawRequest,
} from "./lib/client.mjs";
import { realOnly, startTarget } from "./lib/target.mjs";

const target = await startTarget();
after(() => target.close());
const url = () => target.url;

const MB = 1024 * 1024;
const NOT_AN_IMAGE = Buffer.from("just some text, not a picture").toString("base64");
const ok = (answer, label) =>
  assert.ok(
    answer.status >= 200 && answer.status < 300,
    `${label}: ${answer.status} ${answer.text}`,
  );

describe("images of a to-do", () => {
  test("are served to the owner with the type of their bytes and private caching", async () => {
    const ann = await register(url());
    const bob = await register(url());
    const kinds = Object.keys(IMAGES);
    const todo = await createTodo(url(), ann.token, {
      content: "四张图",
      imageBase64: null,
      imagesBase64: kinds.map((kind) => IMAGES[kind].toString("base64")),
    });
    assert.equal(todo.imageUrls.length, kinds.length);
    assert.equal(todo.imageUrl, todo.imageUrls[0], "imageUrl is the first");
    assert.equal(new Set(todo.imageUrls).size, kinds.length, "one path per image");
    for (const [index, kind] of kinds.entries()) {
      const path = todo.imageUrls[index];
      assert.match(path, /^\/api\/images\/[A-Za-z0-9_-]+$/);
      const image = await call(url(), "GET", path, { token: ann.token });
      assert.equal(image.status, 200, `${kind}: ${image.text}`);
      assert.equal(image.headers.get("content-type").split(";")[0], kind);
      assert.deepEqual(image.bytes, IMAGES[kind], `${kind} bytes unchanged`);
      assert.match(image.headers.get("cache-control") ?? "", /\bprivate\b/, `${kind} caching`);

      assertRefused(await call(url(), "GET", path, { token: bob.token }), 404, "another account");
      assert.match(assertRefused(await call(url(), "GET", path), 401, "no token"), /登录/);
    }
    assertRefused(
      await call(url(), "GET", "/api/images/no-such-image", { token: ann.token }),
      404,
      "unknown image",
    );
  });

  test(
    "bytes that are no image are refused at upload, with nothing stored",
    realOnly("the double stores whatever bytes it gets"),
    async () => {
      const { token } = await register(url());
      const withTodo = await call(url(), "POST", "/api/todos", {
        token,
        body: { content: "坏图", imagesBase64: [PNG_BASE64, NOT_AN_IMAGE] },
      });
      assertRefused(withTodo, 400, "to-do with a non-image");
      const ingest = await call(url(), "POST", "/api/ingest", {
        token,
        body: { images: [NOT_AN_IMAGE] },
      });
      assertRefused(ingest, 400, "ingest of a non-image");
      assert.deepEqual(await listTodos(url(), token), []);
    },
  );
});

describe("ingest", () => {
  test("text makes one to-do per non-empty line, each with its source text", async () => {
    const { token } = await register(url());
    const text = "买牛奶\n\n  给妈妈打电话  \r\n交电费";
    const answer = await call(url(), "POST", "/api/ingest", { token, body: { text } });
    ok(answer, "ingest");
    assert.equal(answer.json.count, 3);
    const todos = await listTodos(url(), token);
    assert.equal(todos.length, 3, "stored before the answer");
    for (const todo of todos) {
      assert.equal(typeof todo.sourceText, "string");
      assert.ok(todo.sourceText.trim() && text.includes(todo.sourceText.trim()), todo.sourceText);
      assert.equal(todo.completedAt ?? null, null);
    }
    const blank = await call(url(), "POST", "/api/ingest", { token, body: { text: " \n " } });
    assertRefused(blank, 400, "blank text");
    assert.equal((await listTodos(url(), token)).length, 3);
  });

  test("images make one to-do per image, each image served to its owner", async () => {
    const { token } = await register(url());
    const images = [IMAGES["image/png"], IMAGES["image/jpeg"]];
    const answer = await call(url(), "POST", "/api/ingest", {
      token,
      body: { images: images.map((bytes) => bytes.toString("base64")) },
    });
    ok(answer, "ingest");
    assert.equal(answer.json.count, 2);
    const todos = await listTodos(url(), token);
    assert.equal(todos.length, 2);
    const served = [];
    for (const todo of todos) {
      assert.ok(todo.content.trim(), "a content");
      assert.equal(todo.imageUrls.length, 1);
      served.push((await call(url(), "GET", todo.imageUrls[0], { token })).bytes);
    }
    assert.deepEqual(
      served.map((bytes) => bytes.toString("base64")).sort(),
      images.map((bytes) => bytes.toString("base64")).sort(),
    );
  });

  test(
    "more than 20 images, or one over 10 MB, is refused with 413 and nothing stored",
    realOnly("ingest limits are the real server's"),
    async () => {
      const { token } = await register(url());
      const many = Array.from({ length: 21 }, () => PNG_BASE64);
      assertRefused(
        await call(url(), "POST", "/api/ingest", { token, body: { images: many } }),
        413,
        "21 images",
      );
      const twenty = await call(url(), "POST", "/api/ingest", {
        token,
        body: { images: many.slice(1) },
      });
      ok(twenty, "20 images");
      assert.equal(twenty.json.count, 20);
      const big = Buffer.concat([IMAGES["image/png"], Buffer.alloc(10 * MB)]).toString("base64");
      assertRefused(
        await call(url(), "POST", "/api/ingest", { token, body: { images: [big] } }),
        413,
        "an image over 10 MB",
      );
      assert.equal((await listTodos(url(), token)).length, 20);
    },
  );

  test(
    "a request over 32 MB is refused before its body is sent",
    realOnly("the double reads every body"),
    async () => {
      const { token } = await register(url());
      const answer = await rawRequest(
        url(),
        requestHead(url(), "POST", "/api/ingest", {
          Authorization: `Bearer ${token}`,
          "Content-Type": "application/json",
          "Content-Length": 33 * MB,
        }),
      );
      assertRefused(answer, 413, "33 MB announced");
    },
  );
});
