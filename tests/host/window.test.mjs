// Window `main`, start-up and page storage with the real program and the real window code.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { binary, fixture, pageResult, runPage, storageEnv } from "./run-page.mjs";
import { until } from "../support/until.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const x = (...args) => spawnSync(args[0], args.slice(1), { encoding: "utf8" });

const visibleWindow = (name) =>
  until(
    () => x("xdotool", "search", "--onlyvisible", "--name", `^${name}$`).stdout.split("\n")[0],
    { timeout: 30000, interval: 200, message: `a visible window named ${name}` },
  );

function geometry(id) {
  const info = x("xwininfo", "-id", id).stdout;
  return [Number(/Width: (\d+)/.exec(info)[1]), Number(/Height: (\d+)/.exec(info)[1])];
}

function exited(child) {
  return new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
}

test("window main: title, first size, minimum size, icon, About; closing it ends the process", async () => {
  const app = spawn(binary, [], { env: { ...process.env, GTK_A11Y: "none" }, stdio: "ignore" });
  const end = exited(app);
  try {
    const id = await visibleWindow("Quvira");
    assert.equal(x("xdotool", "getwindowname", id).stdout.trim(), "Quvira");
    await sleep(500);
    const [width, height] = geometry(id);
    const menubar = height - 760;
    assert.equal(width, 1120);
    assert.ok(menubar > 0 && menubar < 60, `menu bar height ${menubar}`);

    const hints = x("xprop", "-id", id, "WM_NORMAL_HINTS").stdout;
    assert.match(hints, new RegExp(`program specified minimum size: 860 by ${600 + menubar}`));
    assert.doesNotMatch(hints, /maximum size/);
    assert.match(x("xprop", "-id", id, "_NET_WM_ICON").stdout, /Icon \(32 x 32\)/);

    // Without a window manager nothing else keeps the window from shrinking.
    x("xdotool", "windowsize", "--sync", id, "400", "300");
    await sleep(500);
    assert.deepEqual(geometry(id), [860, 600 + menubar]);

    // About Quvira opens its own (modal) window, and Escape closes it again.
    const about = x(
      "gdbus",
      "call",
      "--session",
      "--dest",
      "com.quvira.desktop",
      "--object-path",
      "/com/quvira/desktop",
      "--method",
      "org.gtk.Actions.Activate",
      "about",
      "[]",
      "{}",
    );
    assert.equal(about.status, 0, about.stderr);
    const aboutId = await visibleWindow("About Quvira");
    x("xdotool", "windowfocus", "--sync", aboutId);
    x("xdotool", "key", "--clearmodifiers", "Escape");
    for (
      let i = 0;
      i < 50 && x("xdotool", "search", "--onlyvisible", "--name", "^About Quvira$").stdout;
      i++
    ) {
      await sleep(100);
    }
    assert.equal(x("xdotool", "search", "--onlyvisible", "--name", "^About Quvira$").stdout, "");

    x("xdotool", "windowfocus", "--sync", id);
    x("xdotool", "key", "--clearmodifiers", "ctrl+w");
    assert.deepEqual(await Promise.race([end, sleep(10000).then(() => "still running")]), {
      code: 0,
      signal: null,
    });
  } finally {
    app.kill();
  }
});

// A local server the page calls when it reaches a point; `onCall` runs before the answer.
async function signalServer(onCall) {
  const server = createServer((req, res) => {
    const result = onCall(req.url);
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify(result ?? null));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.2", resolve));
  return { server, url: `http://127.0.0.2:${server.address().port}` };
}

test("the page area starts at 1120x760, cannot go below 860x600, and the page's title is not the window's", async () => {
  // Window names as X sees them once the page has set its own title.
  const { server, url } = await signalServer(() =>
    x("xdotool", "search", "--onlyvisible", "--name", ".")
      .stdout.trim()
      .split("\n")
      .map((id) => x("xdotool", "getwindowname", id).stdout.trim()),
  );
  try {
    const result = await pageResult({
      script: `
        document.title = "页面自己的标题";
        const names = await (await fetch("${url}/titled")).json();
        return { names, size: [innerWidth, innerHeight] };`,
    });
    assert.deepEqual(result, { names: ["Quvira"], size: [1120, 760] });
  } finally {
    server.close();
  }
  assert.deepEqual(
    await pageResult({ script: "return [innerWidth, innerHeight];", args: ["--size", "500x300"] }),
    [860, 600],
  );
});

test("Ctrl+V pastes the clipboard into the focused field", async () => {
  const text = "粘贴的文字 pasted";
  const owner = spawn("xclip", ["-selection", "clipboard", "-quiet", "-t", "UTF8_STRING"], {
    stdio: ["pipe", "ignore", "ignore"],
  });
  owner.stdin.end(text);
  // The page says when its field has the focus; then the key goes to the window.
  let ready;
  const focused = new Promise((resolve) => (ready = resolve));
  const { server, url } = await signalServer(() => ready());
  try {
    const run = runPage({
      script: `
        const field = document.getElementById("field");
        field.focus();
        await fetch("${url}/focused");
        for (let i = 0; i < 100 && field.value === ""; i++) await new Promise((r) => setTimeout(r, 100));
        return field.value;`,
    });
    const id = await visibleWindow("Quvira");
    await focused;
    x("xdotool", "windowfocus", "--sync", id);
    x("xdotool", "key", "ctrl+v");
    const answer = await run;
    assert.equal(answer.result, text, answer.stdout + answer.stderr);
  } finally {
    owner.kill();
    server.close();
  }
});

test("page storage survives a restart and lives under the XDG data folder", async () => {
  const value = `https://127.0.0.2:1/${Date.now()}`;
  const pages = fixture("plain");
  assert.equal(
    await pageResult({
      pages,
      script: `localStorage.setItem("quvira.server", "${value}"); return null;`,
    }),
    null,
  );
  assert.equal(
    await pageResult({ pages, script: `return localStorage.getItem("quvira.server");` }),
    value,
  );
  const data = `${storageEnv.XDG_DATA_HOME}/com.quvira.desktop`;
  assert.equal(x("test", "-d", `${data}/storage`).status, 0, `${data}/storage is missing`);
});

test("without a display the program writes one line and aborts", () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = spawnSync(binary, [], { env, encoding: "utf8", timeout: 20000 });
  assert.equal(run.signal, "SIGABRT");
  assert.equal(run.stdout, "");
  assert.match(run.stderr, /^Quvira桌面端启动失败: \S.*\n$/);
});
