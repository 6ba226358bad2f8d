// Drives the real program as a person would, inside the session that scripts/headless.sh gives:
// xdotool for keys and the mouse, xclip for the clipboard and ImageMagick's import for what the
// window shows (../support/keyring.mjs reads what the keyring holds).
//
// The web view handles mouse and key events in separate queues, so on a busy machine a click can
// overtake keys typed before it, and keys can overtake a click. Every step therefore waits for
// something it can see (a request at the server, a change on the screen) before the next one of
// the other kind.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { until } from "../support/until.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
export const binary = process.env.QUVIRA_BINARY ?? join(root, "build/quvira");
export const outputDir = join(root, "test-output/e2e");

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Commands run asynchronously: the to-do test server lives in the test's own event loop.
export function exec(command, args, { input, allowFail = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, {
      stdio: [input === undefined ? "ignore" : "pipe", "pipe", "pipe"],
    });
    const out = [];
    const err = [];
    child.stdout.on("data", (chunk) => out.push(chunk));
    child.stderr.on("data", (chunk) => err.push(chunk));
    child.on("error", reject);
    child.on("close", (status) => {
      const result = { status, stdout: Buffer.concat(out), stderr: Buffer.concat(err).toString() };
      if (status !== 0 && !allowFail) {
        reject(new Error(`${command} ${args.join(" ")} failed (${status}): ${result.stderr}`));
      } else resolve(result);
    });
    if (input !== undefined) {
      child.stdin.on("error", () => {}); // a command may end without reading its input
      child.stdin.end(input);
    }
  });
}

// The window and the engine are slow on a loaded machine: waits for them are long and light.
export const WAIT = { timeout: 30000, interval: 150 };

/** Waits for the first request of the test server that `match` accepts (preflights skipped). */
export function request(server, what, match, options) {
  return until(() => server.calls().find(match), { ...WAIT, message: what, ...options });
}

/** Fresh XDG data, cache and config folders for the program's own state. */
export function scratchHome(name) {
  const home = mkdtempSync(join(tmpdir(), `quvira-e2e-${name}-`));
  const dirs = {
    home,
    data: join(home, "data"),
    cache: join(home, "cache"),
    config: join(home, "config"),
  };
  for (const dir of [dirs.data, dirs.cache, join(dirs.config, "gtk-4.0")]) {
    mkdirSync(dir, { recursive: true });
  }
  // A caret that does not blink keeps the pictures of a still screen identical.
  writeFileSync(
    join(dirs.config, "gtk-4.0", "settings.ini"),
    "[Settings]\ngtk-cursor-blink=false\n",
  );
  return dirs;
}

export function removeHome(home) {
  if (home) rmSync(home.home, { recursive: true, force: true });
}

// ---- clipboard ----

let clipboardOwner = null;

/** Makes xclip own the clipboard with `text` until the next call or `releaseClipboard`. */
export async function setClipboard(text) {
  await releaseClipboard();
  const owner = spawn("xclip", ["-selection", "clipboard", "-quiet", "-t", "UTF8_STRING"], {
    stdio: ["pipe", "ignore", "ignore"],
  });
  owner.stdin.end(text);
  owner.unref(); // a failed test must not keep the run alive; the X server's end ends it too
  clipboardOwner = owner;
  await until(async () => (await clipboardText()) === text, {
    ...WAIT,
    message: "xclip to own the clipboard",
  });
}

export async function releaseClipboard() {
  if (!clipboardOwner) return;
  const owner = clipboardOwner;
  clipboardOwner = null;
  if (owner.exitCode === null && owner.signalCode === null) {
    const closed = new Promise((resolve) => owner.on("close", resolve));
    owner.kill();
    await closed;
  }
}

export async function clipboardText() {
  const result = await exec("xclip", ["-selection", "clipboard", "-o", "-t", "UTF8_STRING"], {
    allowFail: true,
  });
  return result.status === 0 ? result.stdout.toString("utf8") : null;
}

// ---- another application to switch to ----

/** A small xmessage window beside Quvira that can take the keyboard focus. */
export async function otherWindow() {
  const name = `other-${process.pid}`;
  const child = spawn("xmessage", ["-name", name, "-geometry", "240x80+1400+1000", "other"], {
    stdio: "ignore",
  });
  child.unref();
  const id = await until(
    async () => {
      const found = await exec("xdotool", ["search", "--onlyvisible", "--name", `^${name}$`], {
        allowFail: true,
      });
      return found.stdout.toString().trim().split("\n")[0];
    },
    { ...WAIT, message: "the other window" },
  );
  return {
    id,
    async close() {
      const closed = new Promise((resolve) => child.on("close", resolve));
      child.kill();
      await closed;
    },
  };
}

// ---- pictures of the window ----

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// Colours of the page's stylesheet as they reach the screen.
export const COLORS = {
  pageBg: rgb("#f5f5f7"),
  sideBg: rgb("#f7f7f8"),
  white: rgb("#ffffff"),
  field: rgb("#f2f2f7"),
  blue: rgb("#007aff"),
  // The search and capture boxes: 5% black over the page background.
  box: rgb("#e8e8ea"),
};

export class Frame {
  constructor(data, width, height) {
    this.data = data;
    this.width = width;
    this.height = height;
  }

  at(x, y) {
    const i = (y * this.width + x) * 3;
    return [this.data[i], this.data[i + 1], this.data[i + 2]];
  }

  is(x, y, color, tolerance = 2) {
    const pixel = this.at(x, y);
    return pixel.every((value, i) => Math.abs(value - color[i]) <= tolerance);
  }

  dark(x, y, limit = 190) {
    const [r, g, b] = this.at(x, y);
    return (r + g + b) / 3 < limit;
  }

  /** The focus ring of a field: a light blue glow. */
  bluish(x, y) {
    const [r, , b] = this.at(x, y);
    return b - r > 25;
  }

  /** Runs of rows [start, end] in column x between y0 and y1 where test(x, y) holds. */
  runsDown(x, y0, y1, test, minLength = 1) {
    return runs(y0, Math.min(y1, this.height - 1), (y) => test(x, y), minLength);
  }

  /** Runs of columns [start, end] in row y between x0 and x1 where test(x, y) holds. */
  runsAcross(y, x0, x1, test, minLength = 1) {
    return runs(x0, Math.min(x1, this.width - 1), (x) => test(x, y), minLength);
  }

  /** Lines of dark text in a box: runs of rows holding dark pixels, at most `gap` rows apart. */
  textLines(x0, x1, y0, y1, gap = 3) {
    const rows = runs(y0, y1, (y) => {
      for (let x = x0; x <= x1; x++) if (this.dark(x, y)) return true;
      return false;
    });
    const lines = [];
    for (const row of rows) {
      const last = lines.at(-1);
      if (last && row.start - last.end <= gap) last.end = row.end;
      else lines.push({ ...row });
    }
    return lines.map((line) => ({
      ...line,
      x: middle(this.darkSpan(x0, x1, line.start, line.end)),
      y: middle(line),
    }));
  }

  /** Horizontal extent of the dark pixels in a box, or null. */
  darkSpan(x0, x1, y0, y1, limit = 190) {
    let left = Infinity;
    let right = -Infinity;
    for (let y = y0; y <= y1; y++) {
      for (let x = x0; x <= x1; x++) {
        if (this.dark(x, y, limit)) {
          left = Math.min(left, x);
          right = Math.max(right, x);
        }
      }
    }
    return left <= right ? { start: left, end: right } : null;
  }

  /** A text caret: a tall dark line in column x around row y. */
  caretAt(x, y) {
    return this.runsDown(x, y - 12, y + 12, (cx, cy) => this.dark(cx, cy, 120), 12).length > 0;
  }
}

function runs(from, to, test, minLength = 1) {
  const found = [];
  let start = null;
  for (let i = from; i <= to + 1; i++) {
    const hit = i <= to && test(i);
    if (hit && start === null) start = i;
    if (!hit && start !== null) {
      if (i - start >= minLength) found.push({ start, end: i - 1 });
      start = null;
    }
  }
  return found;
}

const middle = (run) => Math.round((run.start + run.end) / 2);

async function grab(id, width, height) {
  const shot = await exec("import", ["-window", id, "-depth", "8", "rgb:-"]);
  return new Frame(shot.stdout, width, height);
}

async function windowSize(id) {
  const info = (await exec("xwininfo", ["-id", id])).stdout.toString();
  return [Number(/Width: (\d+)/.exec(info)[1]), Number(/Height: (\d+)/.exec(info)[1])];
}

// ---- the program ----

// Where things are on the page. The page starts at the window's left edge, so x is a window
// column; a y here counts from the top of the page, below the menu bar (see `top`).
const PAGE = {
  signInFieldX: 740, // inside the sign-in fields, right of any text
  signInButtonX: 400, // inside "登录"
  sideX: [16, 224], // text of the side bar
  sideEmpty: [120, 500], // a spot of the side bar below the filters
  captureX: 276, // inside the capture box, left of its text
  captureTextX: 284, // where the capture box's text and caret begin
  cardX: 276, // inside the white cards of the main area
  noteX: 270, // inside an offer or undo card, left of the list
  checkboxX: 308, // the left edge of a list row's checkbox
  checkboxCenterX: 314,
  rowRightX: [1000, 1087], // the delete button of a list row
  cardRightX: [900, 1090], // the buttons at the right end of an offer or undo card
  accountX: 600, // inside the account form's fields and its save button
};

export class App {
  constructor(child, home) {
    this.child = child;
    this.home = home;
    this.stderr = [];
    child.stderr.on("data", (chunk) => this.stderr.push(chunk));
    this.exited = new Promise((resolve) =>
      child.on("exit", (code, signal) => resolve({ code, signal })),
    );
  }

  /** Starts the program with the XDG folders of `home` and waits for its window. */
  static async launch(home) {
    const child = spawn(binary, [], {
      env: {
        ...process.env,
        XDG_DATA_HOME: home.data,
        XDG_CACHE_HOME: home.cache,
        XDG_CONFIG_HOME: home.config,
        GTK_A11Y: "none",
        // Xvfb has no GPU: WebKit's DMA-BUF renderer would leave the page unpainted.
        WEBKIT_DISABLE_DMABUF_RENDERER: "1",
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    const app = new App(child, home);
    let gone = false;
    app.exited.then(() => (gone = true));
    app.id = await until(
      async () => {
        if (gone) throw new Error(`quvira ended early: ${app.errors()}`);
        const found = await exec(
          "xdotool",
          ["search", "--onlyvisible", "--pid", String(child.pid), "--name", "^Quvira$"],
          { allowFail: true },
        );
        return found.stdout.toString().trim().split("\n")[0];
      },
      { ...WAIT, message: "the Quvira window" },
    );
    [app.width, app.height] = await windowSize(app.id);
    // The web view's area is 1120x760 under the menu bar.
    app.top = app.height - 760;
    await exec("xdotool", ["windowfocus", "--sync", app.id]);
    return app;
  }

  errors() {
    return Buffer.concat(this.stderr).toString();
  }

  frame() {
    return grab(this.id, this.width, this.height);
  }

  async screenshot(name) {
    mkdirSync(outputDir, { recursive: true });
    await exec("import", ["-window", this.id, join(outputDir, `${name}.png`)]);
  }

  /** Waits until `read(frame)` gives a truthy value and returns it. */
  see(what, read, options) {
    return until(async () => read(await this.frame()), { ...WAIT, message: what, ...options });
  }

  /** Waits until the picture has stayed the same for a few reads in a row. */
  async settle() {
    let last = await this.frame();
    let same = 0;
    return until(
      async () => {
        const next = await this.frame();
        same = next.data.equals(last.data) ? same + 1 : 0;
        last = next;
        return same >= 2 ? next : null;
      },
      { ...WAIT, message: "a still screen", interval: 100 },
    );
  }

  /** Clicks at window coordinates, then parks the pointer on the menu bar's empty end. */
  async click(x, y, windowId = this.id) {
    const at = (id, px, py) => ["mousemove", "--window", id, String(px), String(py)];
    await exec("xdotool", [
      ...at(windowId, x, y),
      "click",
      "1",
      ...at(this.id, this.width - 10, 5),
    ]);
  }

  async key(...keys) {
    await exec("xdotool", ["key", "--clearmodifiers", "--delay", "60", ...keys]);
  }

  /** Types ASCII text into the focused field. */
  async type(text) {
    await exec("xdotool", ["type", "--clearmodifiers", "--delay", "40", text]);
  }

  /**
   * Gives the keyboard focus to `other` and back, as a person switching applications would.
   * A text field of the page must have the focus: its caret going out shows that the page has
   * noticed the window losing the focus (otherwise both changes could reach it as one).
   */
  async refocus(other, caret) {
    const hasCaret = (frame) => frame.caretAt(caret.x, caret.y);
    await this.see("the caret in the focused field", hasCaret);
    await exec("xdotool", ["windowfocus", "--sync", other.id]);
    await this.see("the caret to go out", (frame) => !hasCaret(frame));
    await exec("xdotool", ["windowfocus", "--sync", this.id]);
    await this.see("the caret to come back", hasCaret);
  }

  /** Ctrl+Q, then waits for the process to end. */
  async quit() {
    await this.key("ctrl+q");
    const ended = await Promise.race([this.exited, sleep(20000).then(() => null)]);
    if (!ended) throw new Error("quvira did not end after Ctrl+Q");
    return ended;
  }

  async kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill();
      await this.exited;
    }
  }

  /**
   * What the page shows as text: Select All and Copy with no field focused, read back from the
   * clipboard. The clipboard is left holding a text too short to be offered.
   */
  async pageText() {
    const marker = `marker-${Date.now()}`;
    await setClipboard(marker);
    await this.key("ctrl+a", "ctrl+c");
    const text = await until(
      async () => {
        const copied = await clipboardText();
        return copied !== null && copied !== marker ? copied : null;
      },
      { ...WAIT, message: "the copied page" },
    );
    await setClipboard("-");
    return text;
  }

  // ---- what the page shows (window coordinates) ----

  /** The sign-in form: the rows of its four fields and of its button, or null. */
  signInForm(frame) {
    const bottom = frame.height - 1;
    const fields = frame
      .runsDown(PAGE.signInFieldX, this.top, bottom, (x, y) => frame.is(x, y, COLORS.field), 30)
      .map(middle);
    const buttons = frame
      .runsDown(PAGE.signInButtonX, this.top, bottom, (x, y) => frame.is(x, y, COLORS.blue), 30)
      .map(middle);
    if (fields.length !== 4 || buttons.length !== 1) return null;
    if (!frame.is(PAGE.sideEmpty[0], this.top + PAGE.sideEmpty[1], COLORS.pageBg)) return null;
    const [server, displayName, username, password] = fields;
    return { x: PAGE.signInFieldX, server, displayName, username, password, submit: buttons[0] };
  }

  /**
   * The workspace's list view: the capture box's row, the white cards below it (an offer or
   * undo card, then the list; `blue` marks a card with a blue button) and the list's rows.
   */
  workspace(frame) {
    if (!frame.is(PAGE.sideEmpty[0], this.top + PAGE.sideEmpty[1], COLORS.sideBg)) return null;
    const boxes = frame.runsDown(
      PAGE.captureX,
      this.top,
      this.top + 250,
      (x, y) => frame.is(x, y, COLORS.box),
      30,
    );
    if (!boxes.length) return null;
    const capture = { x: PAGE.captureTextX, y: middle(boxes[0]) };
    const cards = frame
      .runsDown(
        PAGE.cardX,
        boxes[0].end + 1,
        frame.height - 1,
        (x, y) => frame.is(x, y, COLORS.white),
        20,
      )
      .map((run) => {
        const [x0, x1] = PAGE.cardRightX;
        const blue = frame.runsAcross(
          middle(run),
          x0,
          x1,
          (x, y) => frame.is(x, y, COLORS.blue),
          10,
        );
        const button = blue.length
          ? { x: middle(blue[0]), y: middle(run) }
          : this.#darkCenter(frame, PAGE.cardRightX, run.start + 4, run.end - 4);
        // Offer and undo cards reach further left than the list.
        const note = frame.is(PAGE.noteX, middle(run), COLORS.white);
        return { ...run, note, blue: blue.length > 0, button };
      });
    const list = cards.find((card) => !card.note);
    return {
      capture,
      offer: cards.find((card) => card.note && card.blue) ?? null,
      undo: cards.find((card) => card.note && !card.blue) ?? null,
      rows: list ? this.#rows(frame, list) : [],
    };
  }

  #rows(frame, list) {
    // The left edge of each checkbox is a short grey line in its own column.
    const edges = frame.runsDown(
      PAGE.checkboxX,
      list.start,
      list.end,
      (x, y) => frame.dark(x, y, 240),
      8,
    );
    return edges.map((edge) => {
      const y = middle(edge);
      return {
        checkbox: { x: PAGE.checkboxCenterX, y },
        remove: this.#darkCenter(frame, PAGE.rowRightX, y - 10, y + 12),
      };
    });
  }

  #darkCenter(frame, [x0, x1], y0, y1) {
    const span = frame.darkSpan(x0, x1, y0, y1);
    if (!span) return null;
    const rows = frame.runsDown(middle(span), y0, y1, (x, y) => frame.dark(x, y));
    const y = rows.length
      ? middle({ start: rows[0].start, end: rows.at(-1).end })
      : middle({ start: y0, end: y1 });
    return { x: middle(span), y };
  }

  /** Lines of text in the side bar, top to bottom. */
  sideLines(frame) {
    return frame.textLines(PAGE.sideX[0], PAGE.sideX[1], this.top, this.top + 759);
  }

  /** The account view: its fields' rows and its save button's row, or null. */
  accountForm(frame) {
    if (!frame.is(PAGE.sideEmpty[0], this.top + PAGE.sideEmpty[1], COLORS.sideBg)) return null;
    const bottom = frame.height - 1;
    const fields = frame
      .runsDown(PAGE.accountX, this.top, bottom, (x, y) => frame.is(x, y, COLORS.field), 30)
      .map(middle);
    const save = frame.runsDown(
      PAGE.accountX,
      this.top,
      bottom,
      (x, y) => frame.is(x, y, COLORS.blue),
      30,
    );
    if (fields.length !== 6 || save.length !== 1) return null;
    return { x: PAGE.accountX, fields, save: middle(save[0]) };
  }

  // ---- the menu bar ----

  /**
   * Opens a menu of the menu bar by its position (0 = Quvira, 1 = File, 2 = Edit, ...) and waits
   * for its `count` items.
   */
  async openMenu(index, count) {
    const frame = await this.frame();
    const columns = [];
    for (let x = 0; x < 600; x++) {
      for (let y = 3; y < this.top - 3; y++) {
        if (frame.dark(x, y, 150)) {
          columns.push(x);
          break;
        }
      }
    }
    const labels = [];
    for (const x of columns) {
      const last = labels.at(-1);
      if (last && x - last.end <= 8) last.end = x;
      else labels.push({ start: x, end: x });
    }
    if (labels.length < 6) throw new Error(`menu bar labels not found: ${JSON.stringify(labels)}`);
    const label = labels[index];
    const before = await this.popups();
    await this.click(middle(label), Math.round(this.top / 2));
    const id = await until(
      async () => {
        const now = await this.popups();
        return now.find((popup) => !before.includes(popup));
      },
      { ...WAIT, message: "the menu to open" },
    );
    const [width, height] = await windowSize(id);
    // The item labels, top to bottom, once all of them are drawn.
    let seen = [];
    const items = await until(
      async () => {
        seen = (await grab(id, width, height)).textLines(15, 60, 8, height - 8);
        return seen.length === count ? seen : null;
      },
      { ...WAIT, message: `${count} items in the menu` },
    ).catch((error) => {
      throw new Error(`${error.message}; saw ${JSON.stringify(seen)}`);
    });
    return { id, items };
  }

  async popups() {
    const found = await exec(
      "xdotool",
      ["search", "--onlyvisible", "--pid", String(this.child.pid)],
      {
        allowFail: true,
      },
    );
    return found.stdout
      .toString()
      .trim()
      .split("\n")
      .filter((id) => id && id !== this.id);
  }

  // ---- whole steps ----

  /** Fills the sign-in form by keyboard after one click into its first field and presses Enter. */
  async signIn(serverUrl, username, password) {
    const form = await this.see("the sign-in form", (frame) => this.signInForm(frame));
    await this.click(form.x, form.server);
    // The click has landed when the field shows its focus ring.
    await this.see("the server field's focus", (frame) => frame.bluish(form.x, form.server - 24));
    await this.key("ctrl+a");
    await this.type(serverUrl);
    await this.key("Tab", "Tab");
    await this.type(username);
    await this.key("Tab");
    await this.type(password);
    await this.key("Return");
  }
}
