// The real program under Xvfb: text copied with xclip is offered after signing in through the
// window, and new text is offered when the window gets the focus back. Runs under
// scripts/headless.sh (display, session bus, keyring). What the page shows is read from
// screenshots of the window: the blue "记下" buttons are the only pure #007aff areas on screen.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { clearSecrets, requireTestKeyring } from "../support/keyring.mjs";
import { startTodoServer } from "../support/todo-server.mjs";
import { until } from "../support/until.mjs";
import { WAIT } from "./desktop.mjs";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));
const BINARY = process.env.QUVIRA_BINARY ?? path.join(ROOT, "build/quvira");
const SHOTS = path.join(ROOT, "test-output");
const skip = existsSync(BINARY) ? false : `${BINARY} is not built (cmake --build build)`;

const run = (command, ...args) => spawnSync(command, args, { encoding: "utf8" });

// A cold start of the web engine can take long on a loaded machine.
const visibleWindow = (name) =>
  until(
    () => run("xdotool", "search", "--onlyvisible", "--name", `^${name}$`).stdout.split("\n")[0],
    { ...WAIT, message: `a visible window named ${name}`, timeout: 60000 },
  );

/** Rows of the window holding pure blue, merged into boxes: one box per "记下" button row. */
function blueBoxes(windowId) {
  const info = run("xwininfo", "-id", windowId).stdout;
  const width = Number(/Width: (\d+)/.exec(info)[1]);
  const height = Number(/Height: (\d+)/.exec(info)[1]);
  const pixels = spawnSync("import", ["-window", windowId, "-depth", "8", "rgb:-"], {
    maxBuffer: 64 * 1024 * 1024,
  }).stdout;
  if (pixels.length !== width * height * 3) return null;
  const boxes = [];
  let box = null;
  for (let y = 0; y < height; y += 1) {
    let count = 0;
    let left = width;
    let right = 0;
    for (let x = 0; x < width; x += 1) {
      const i = (y * width + x) * 3;
      if (pixels[i] < 10 && Math.abs(pixels[i + 1] - 122) < 10 && pixels[i + 2] > 245) {
        count += 1;
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
    if (count < 10) continue;
    if (box && box.bottom === y - 1) {
      box.bottom = y;
      box.left = Math.min(box.left, left);
      box.right = Math.max(box.right, right);
    } else {
      box = { top: y, bottom: y, left, right };
      boxes.push(box);
    }
  }
  return boxes;
}

const waitForBoxes = (windowId, count, what, timeout = WAIT.timeout) =>
  until(
    () => {
      const boxes = blueBoxes(windowId);
      return boxes?.length === count ? boxes : null;
    },
    { ...WAIT, message: what, timeout },
  );

function screenshot(name) {
  mkdirSync(SHOTS, { recursive: true });
  run("import", "-window", "root", path.join(SHOTS, `e2e-clipboard-${name}.png`));
}

function click(windowId, box) {
  const x = String(Math.round((box.left + box.right) / 2));
  const y = String(Math.round((box.top + box.bottom) / 2));
  run("xdotool", "mousemove", "--window", windowId, x, y, "click", "1");
  // Off the button again, so no hover look hides the next button drawn there.
  run("xdotool", "mousemove", "--window", windowId, "1100", "700");
}

let owner = null;

/** Makes an xclip process the owner of the clipboard with `text`, as copying in an app would. */
async function copy(text) {
  await stopCopying();
  owner = spawn("xclip", ["-selection", "clipboard", "-quiet", "-t", "UTF8_STRING"], {
    stdio: ["pipe", "ignore", "ignore"],
  });
  owner.stdin.end(text);
  await until(() => run("xclip", "-selection", "clipboard", "-o").stdout === text, {
    ...WAIT,
    message: "xclip",
  });
}

async function stopCopying() {
  if (!owner) return;
  const closed = new Promise((resolve) => owner.on("close", resolve));
  owner.kill();
  await closed;
  owner = null;
}

const ingests = (server) =>
  server.calls().filter((entry) => entry.method === "POST" && entry.path === "/api/ingest");

let server;
let scratch;
before(async () => {
  if (skip) return;
  // The test signs in and so writes a token: never into a real desktop's keyring.
  requireTestKeyring("the clipboard e2e test", { display: true });
  server = await startTodoServer();
  scratch = mkdtempSync(path.join(tmpdir(), "quvira-e2e-"));
});
after(async () => {
  if (skip) return;
  await stopCopying();
  await clearSecrets();
  await server?.close();
  // The engine's helper processes may still be writing their caches for a moment.
  rmSync(scratch, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
});

test(
  "copied text is offered after signing in and again when the window gets the focus back",
  { skip, timeout: 120_000 },
  async () => {
    server.createUser({ username: "ann", password: "secret1" });
    server.addTodo("ann", { content: "已有的事" });
    const first = "带去修的雨伞 周六前";
    const second = "周一早上交电费";
    await copy(first);

    const env = {
      ...process.env,
      GTK_A11Y: "none",
      XDG_DATA_HOME: path.join(scratch, "data"),
      XDG_CACHE_HOME: path.join(scratch, "cache"),
    };
    const app = spawn(BINARY, [], { env, stdio: "ignore" });
    const exited = new Promise((resolve) => app.on("exit", resolve));
    let other = null;
    try {
      const id = await visibleWindow("Quvira");
      // The sign-in form: its "登录" button is the only blue on screen.
      await waitForBoxes(id, 1, "the sign-in form", 60000);
      run("xdotool", "windowfocus", "--sync", id);
      // Tab order: server address, display name, user name, password.
      run("xdotool", "key", "--clearmodifiers", "Tab", "ctrl+a");
      run("xdotool", "type", "--delay", "15", server.url);
      run("xdotool", "key", "Tab", "Tab");
      run("xdotool", "type", "--delay", "15", "ann");
      run("xdotool", "key", "Tab");
      run("xdotool", "type", "--delay", "15", "secret1");
      run("xdotool", "key", "Return");

      // The list view with the capture form's button and, below it, the offer card's button.
      const [capture, offer] = await waitForBoxes(id, 2, "the offer after signing in");
      screenshot("after-sign-in");
      assert.ok(offer.top > capture.bottom, "the offer card stands below the capture form");
      assert.ok(server.calls().some((entry) => entry.path === "/api/auth/login"));
      assert.deepEqual(ingests(server), []);

      click(id, offer);
      await until(() => ingests(server).length === 1, {
        ...WAIT,
        message: "the ingest of the offered text",
      });
      assert.deepEqual(ingests(server)[0].json, { text: first });
      await waitForBoxes(id, 1, "the card to go once the list has reloaded");

      // New text is copied in another program; coming back to the window offers it.
      await copy(second);
      other = spawn("xmessage", ["-title", "other-app", "another program"], { stdio: "ignore" });
      const otherId = await visibleWindow("other-app");
      run("xdotool", "windowfocus", "--sync", otherId);
      run("xdotool", "windowfocus", "--sync", id);
      const [, again] = await waitForBoxes(id, 2, "the offer on window focus");
      screenshot("after-focus");

      click(id, again);
      await until(() => ingests(server).length === 2, {
        ...WAIT,
        message: "the ingest of the new text",
      });
      assert.deepEqual(ingests(server)[1].json, { text: second });
      assert.deepEqual(
        server.todosOf("ann").map((todo) => todo.content),
        ["已有的事", first, second],
      );
    } finally {
      other?.kill();
      app.kill();
      await exited;
    }
  },
);
