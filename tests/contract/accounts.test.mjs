// Accounts as the page relies on them: registration and sign-in answers, the name and password
// rules with their own refusals, the 401 wording, the profile and the password change.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, describe, test } from "node:test";
import { assertRefused, call, listTodos, login, register, uniqueName } from "./lib/client.mjs";
import { realOnly, startTarget } from "./lib/target.mjs";

const target = await startTarget();
after(() => target.close());
const url = () => target.url;

const DEFAULT_AI = { baseUrl: "https://api.x.ai/v1", model: "grok-4.7", apiKey: "" };
const hex = (bytes) => randomBytes(bytes).toString("hex");
// Two random CJK letters: a two-character name no earlier run has taken.
const cjkPair = () =>
  String.fromCodePoint(...[0, 1].map(() => 0x4e00 + (randomBytes(2).readUInt16BE() % 0x5000)));

function assertUserRecord(user, { username, displayName }) {
  assert.deepEqual(Object.keys(user).sort(), ["ai", "displayName", "id", "username"]);
  assert.equal(typeof user.id, "string");
  assert.ok(user.id.length > 0);
  assert.equal(user.username, username);
  assert.equal(user.displayName, displayName);
  assert.deepEqual(Object.keys(user.ai).sort(), ["apiKey", "baseUrl", "model"]);
}

describe("registration and sign-in", () => {
  test("register answers a token and the user record with the default model settings", async () => {
    const username = uniqueName("reg");
    const made = await call(url(), "POST", "/api/auth/register", {
      body: { username, password: "secret1", displayName: "小安" },
    });
    assert.equal(made.status, 200, made.text);
    assert.equal(typeof made.json.token, "string");
    assert.ok(made.json.token.length >= 16, "a token of some length");
    assertUserRecord(made.json.user, { username, displayName: "小安" });
    assert.deepEqual(made.json.user.ai, DEFAULT_AI);
    assert.deepEqual(await listTodos(url(), made.json.token), []);

    const signedIn = await login(url(), username, "secret1");
    assert.equal(signedIn.status, 200, signedIn.text);
    assertUserRecord(signedIn.json.user, { username, displayName: "小安" });
    assert.equal(signedIn.json.user.id, made.json.user.id);
    assert.notEqual(signedIn.json.token, made.json.token, "each sign-in gets its own token");
    assert.deepEqual(await listTodos(url(), signedIn.json.token), []);
  });

  test("names of 2 to 24 letters of any script, digits, _ . - are accepted", async () => {
    const names = [
      cjkPair(),
      `张三${hex(3)}`,
      `Ελένη${hex(3)}`,
      `иван_${hex(3)}`,
      `a_b.c-${hex(3)}`,
      `${hex(3)}99`,
      `x${hex(6)}`.padEnd(24, "z"),
    ];
    for (const username of names) {
      const answer = await call(url(), "POST", "/api/auth/register", {
        body: { username, password: "123456", displayName: "" },
      });
      assert.equal(answer.status, 200, `${username}: ${answer.text}`);
      assert.equal(answer.json.user.username, username);
    }
  });

  test("each refusal has its own status and Chinese text", async () => {
    const taken = await register(url(), { password: "secret1" });
    const badNames = [
      "a",
      `x${hex(12)}`.slice(0, 25),
      `a b${hex(2)}`,
      `ab@${hex(2)}`,
      `名字!${hex(2)}`,
      `a/b${hex(2)}`,
      "",
    ];
    const nameTexts = new Set();
    for (const username of badNames) {
      const answer = await call(url(), "POST", "/api/auth/register", {
        body: { username, password: "secret1", displayName: "" },
      });
      nameTexts.add(assertRefused(answer, 400, `name ${JSON.stringify(username)}`));
    }
    const short = await call(url(), "POST", "/api/auth/register", {
      body: { username: uniqueName(), password: "12345", displayName: "" },
    });
    const shortText = assertRefused(short, 400, "five-character password");
    const sameName = await call(url(), "POST", "/api/auth/register", {
      body: { username: taken.username, password: "secret1", displayName: "" },
    });
    const takenText = assertRefused(sameName, 409, "taken name");
    const otherCase = await call(url(), "POST", "/api/auth/register", {
      body: { username: taken.username.toUpperCase(), password: "secret1", displayName: "" },
    });
    assertRefused(otherCase, 409, "taken name in other letter case");
    const wrong = await login(url(), taken.username, "secret2");
    const wrongText = assertRefused(wrong, 401, "wrong password");
    assert.match(wrongText, /登录/);
    const nobody = await login(url(), uniqueName("nobody"), "secret1");
    assert.match(assertRefused(nobody, 401, "unknown name"), /登录/);

    for (const nameText of nameTexts) {
      const texts = [nameText, shortText, takenText, wrongText];
      assert.equal(new Set(texts).size, 4, `four different texts: ${texts.join(" | ")}`);
    }
  });

  test("a missing or refused token gets 401 with a text about signing in", async () => {
    const cases = [
      ["GET", "/api/todos", undefined, undefined],
      ["GET", "/api/todos", "not-a-token", undefined],
      ["POST", "/api/todos", "not-a-token", { content: "x" }],
      ["PATCH", "/api/me", "", { displayName: "x" }],
      ["POST", "/api/ingest", "bogus", { text: "x" }],
    ];
    for (const [method, path, token, body] of cases) {
      const answer = await call(url(), method, path, { token, body });
      assert.match(assertRefused(answer, 401, `${method} ${path}`), /登录/);
    }
  });

  test(
    "after 10 failed sign-ins for a name the 11th attempt is 429, for that name only",
    realOnly("sign-in throttling is kept by the real server"),
    async () => {
      const victim = await register(url());
      const bystander = await register(url());
      for (let attempt = 1; attempt <= 10; attempt += 1) {
        const answer = await login(url(), victim.username, `wrong-${attempt}`);
        assertRefused(answer, 401, `failed sign-in ${attempt}`);
      }
      assertRefused(await login(url(), victim.username, "wrong-11"), 429, "11th attempt");
      assertRefused(await login(url(), victim.username, victim.password), 429, "right password");
      const other = await login(url(), bystander.username, bystander.password);
      assert.equal(other.status, 200, "another name signs in");
      assertRefused(await login(url(), bystander.username, "nope123"), 401, "another name");
      assert.deepEqual(await listTodos(url(), victim.token), [], "tokens held stay valid");
    },
  );
});

describe("profile", () => {
  test("PATCH /api/me saves the display name and model settings and answers the record", async () => {
    const account = await register(url(), { displayName: "旧名" });
    const ai = { baseUrl: "https://models.example/v1", model: "m-2", apiKey: "key-123" };
    const saved = await call(url(), "PATCH", "/api/me", {
      token: account.token,
      body: { displayName: "新".repeat(40), ai },
    });
    assert.equal(saved.status, 200, saved.text);
    assertUserRecord(saved.json, { username: account.username, displayName: "新".repeat(40) });
    assert.equal(saved.json.id, account.user.id);
    assert.deepEqual(saved.json.ai, ai);

    const again = await login(url(), account.username, account.password);
    assert.equal(again.json.user.displayName, "新".repeat(40));
    assert.deepEqual(again.json.user.ai, ai, "settings kept with the account");

    const tooLong = await call(url(), "PATCH", "/api/me", {
      token: account.token,
      body: { displayName: "长".repeat(41), ai },
    });
    assertRefused(tooLong, 400, "41-character display name");
    const after41 = await login(url(), account.username, account.password);
    assert.equal(after41.json.user.displayName, "新".repeat(40), "a refused save changes nothing");
  });
});

describe("password change", () => {
  test("needs the current password, ends the other tokens and keeps the one used", async () => {
    const account = await register(url(), { password: "first-pw" });
    const other = (await login(url(), account.username, "first-pw")).json.token;
    const third = (await login(url(), account.username, "first-pw")).json.token;

    const wrong = await call(url(), "POST", "/api/auth/password", {
      token: account.token,
      body: { oldPassword: "not-it", newPassword: "second-pw" },
    });
    assertRefused(wrong, 401, "wrong current password");
    assert.deepEqual(
      await listTodos(url(), account.token),
      [],
      "a wrong password signs nobody out",
    );
    assert.deepEqual(await listTodos(url(), other), []);

    const short = await call(url(), "POST", "/api/auth/password", {
      token: account.token,
      body: { oldPassword: "first-pw", newPassword: "12345" },
    });
    assertRefused(short, 400, "short new password");

    const changed = await call(url(), "POST", "/api/auth/password", {
      token: account.token,
      body: { oldPassword: "first-pw", newPassword: "second-pw" },
    });
    assert.ok(changed.status >= 200 && changed.status < 300, changed.text);
    assert.deepEqual(await listTodos(url(), account.token), [], "the token used stays valid");
    for (const token of [other, third]) {
      const refused = await call(url(), "GET", "/api/todos", { token });
      assert.match(assertRefused(refused, 401, "another token"), /登录/);
    }
    assertRefused(await login(url(), account.username, "first-pw"), 401, "old password");
    assert.equal((await login(url(), account.username, "second-pw")).status, 200);
  });

  test(
    "a wrong current password is refused with a text about signing in",
    realOnly("the double keeps the wording the page tests assert on"),
    async () => {
      const account = await register(url());
      const wrong = await call(url(), "POST", "/api/auth/password", {
        token: account.token,
        body: { oldPassword: "not-it", newPassword: "second-pw" },
      });
      assert.match(assertRefused(wrong, 401, "wrong current password"), /登录/);
    },
  );
});
