// Starting a program from nothing and watching for its first frame, its first list request and
// its memory: the same procedure for Quvira, WebKitGTK's MiniBrowser and Chromium in app mode.
import { spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { alive, memoryOf, processTree } from "./process-tree.mjs";

export const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser";
export const CHROMIUM = "/usr/bin/chromium";
// Colours of styles.css that nothing else on a fresh screen has, with how many pixels of each
// make the frame: the blue of the sign-in and capture buttons (the first frame of the sign-in
// form or of the workspace), and the red of late to-dos and of the overdue count, shown only
// once a list with late to-dos is on the screen.
export const BLUE = "007aff";
export const RED = "ff3b30";
const WATCHED = [`${BLUE}:400`, `${RED}:150`];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A throwaway home for one start: data, cache and config folders (and a Chromium profile).
function freshHome(root, template) {
  const home = mkdtempSync(path.join(root, "home-"));
  if (template) cpSync(template, home, { recursive: true });
  for (const name of ["data", "cache", "config", "profile"])
    mkdirSync(path.join(home, name), { recursive: true });
  return home;
}

// GL shader caches belong to the machine rather than to a program's profile, and on a desktop
// they are warm after the first start of any GTK program: all starts share one, warmed up front.
function homeEnv(home) {
  return {
    ...process.env,
    MESA_SHADER_CACHE_DIR: path.join(home, "..", "mesa-shader-cache"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_CONFIG_HOME: path.join(home, "config"),
  };
}

/** The three programs, each opening the page in its own way. */
export function programs({ quvira, pageUrl }) {
  return [
    { name: "quvira", command: () => [quvira] },
    { name: "MiniBrowser", command: () => [MINIBROWSER, `${pageUrl}/`] },
    {
      name: "chromium --app",
      command: (home) => [
        CHROMIUM,
        // The test flags without --headless: a first frame needs a window on the display.
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        `--user-data-dir=${path.join(home, "profile")}`,
        "--window-position=0,0",
        "--window-size=1120,760",
        `--app=${pageUrl}/`,
      ],
    },
  ];
}

/**
 * Starts `program` in a fresh home (a copy of `template` when given) under the first-frame
 * tool. Resolves once the tool has started it, with times in epoch milliseconds: `exec`, and
 * `frames[BLUE]`, `frames[RED]`, promises of the times these colours first showed.
 */
export async function launch(program, { tool, root, template }) {
  const home = freshHome(root, template);
  const command = program.command(home);
  const child = spawn(tool, [...WATCHED.flatMap((color) => ["--color", color]), "--", ...command], {
    env: homeEnv(home),
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-4000);
  });
  const resolvers = {};
  const frames = {};
  for (const color of [BLUE, RED])
    frames[color] = new Promise((resolve) => (resolvers[color] = resolve));
  const exec = await new Promise((resolve, reject) => {
    let buffered = "";
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      let newline;
      while ((newline = buffered.indexOf("\n")) >= 0) {
        const [word, ...rest] = buffered.slice(0, newline).split(" ");
        buffered = buffered.slice(newline + 1);
        if (word === "EXEC") resolve(Number(rest[0]));
        if (word === "FRAME") resolvers[rest[0]]?.(Number(rest[1]));
      }
    });
    child.on("error", reject);
    child.on("exit", (code) => {
      reject(new Error(`${program.name} ended (${code}) before it started: ${stderr}`));
      for (const settle of Object.values(resolvers)) settle(null);
    });
  });
  return {
    program,
    exec,
    frames,
    home,
    stderr: () => stderr,
    /** Memory of the program's processes (the tool itself left out). */
    memory: () => memoryOf(processTree(child.pid).filter((pid) => pid !== child.pid)),
    /** Ends the program and every process it started, and removes its home. */
    async stop() {
      const pids = processTree(child.pid);
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {
        // already gone
      }
      for (let i = 0; i < 100 && pids.some(alive); i++) await sleep(50);
      for (const pid of pids.filter(alive)) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // ended meanwhile
        }
      }
      for (let i = 0; i < 40 && pids.some(alive); i++) await sleep(50);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** Resolves with `promise`, or with null after `ms`. */
export function within(promise, ms) {
  return Promise.race([promise, sleep(ms).then(() => null)]);
}

/** Makes a temporary folder for the homes of one benchmark run. */
export function scratchRoot() {
  return mkdtempSync(path.join(tmpdir(), "quvira-bench-"));
}
