// All benchmarks in one run, side by side; prints absolute figures and ratios and writes them
// to bench/output/. Run through bench/run.sh (it builds the tools and provides the display, the
// session bus and the keyring):
//   node bench/run.mjs [--runs N] [--reps N] [--only coldstart,page,serving] [--sizes 1000,10000]
//                      [--base REV]
// --base REV also runs the page as it was at git revision REV (its ui/ files), beside this one.
// --report-from FILE prints the report of an earlier run's results.json (give its options too).
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import {
  builtPageDir,
  generatePage,
  launchChromium,
  openApp,
  servePageDir,
} from "../tests/support/harness.mjs";
import { startTodoServer } from "../tests/support/todo-server.mjs";
import {
  BLUE,
  CHROMIUM,
  MINIBROWSER,
  RED,
  launch,
  programs,
  scratchRoot,
  within,
} from "./cold-start.mjs";
import { pageProbe } from "./page-probe.mjs";
import { startPageServer } from "./page-server.mjs";
import { SEARCH_QUERY, expectedCounts, makeTodos } from "./todos.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, "..");
const build = process.env.QUVIRA_BENCH_BUILD ?? path.join(repo, "build-bench");
const bin = {
  quvira: path.join(build, "quvira"),
  webkitRun: path.join(build, "tests/host/quvira-webkit-run"),
  firstFrame: path.join(build, "bench/quvira-bench-first-frame"),
  pageServing: path.join(build, "bench/quvira-bench-page-serving"),
};
// Every engine gets the page this build compiled in.
const pageDir = () => builtPageDir(build);
const { values: args } = parseArgs({
  options: {
    runs: { type: "string", default: "5" },
    reps: { type: "string", default: "5" },
    only: { type: "string", default: "coldstart,page,serving" },
    sizes: { type: "string", default: "1000,10000" },
    base: { type: "string" },
    "report-from": { type: "string" },
  },
});
// The host's test tool runs the page in WebKit; it is taken from this build.
process.env.QUVIRA_WEBKIT_RUN ??= bin.webkitRun;
const { runPage } = await import("../tests/host/run-page.mjs");
const RUNS = Number(args.runs);
const REPS = Number(args.reps);
const ONLY = new Set(args.only.split(","));
const SIZES = args.sizes.split(",").map(Number);
const PASSWORD = "bench-pass";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const log = (...parts) =>
  console.error(`[bench ${new Date().toISOString().slice(11, 19)}]`, ...parts);

const median = (values) => {
  const sorted = values.filter((v) => typeof v === "number").sort((a, b) => a - b);
  if (!sorted.length) return null;
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function account(server, username, count) {
  const { token } = server.createUser({ username, password: PASSWORD });
  const todos = makeTodos(count);
  for (const todo of todos) server.addTodo(username, todo);
  return { username, token, counts: expectedCounts(todos) };
}

// ---- cold start and memory ---------------------------------------------------------------

// Runs a program to its end without blocking this process, which serves the pages it loads.
function finish(command, commandArgs, options) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, commandArgs, { ...options, stdio: "ignore", timeout: 120000 });
    child.on("error", reject);
    child.on("exit", (code, signal) =>
      code === 0 ? resolve() : reject(new Error(`${command} ended with ${code ?? signal}`)),
    );
  });
}

// Writes page storage (and the token, through the program's own bridge) into a template home
// that every signed-in start copies.
async function seedTemplates({ root, pageServer, server, token }) {
  const templates = {};
  const entries = { "quvira.server": server.url, "quvira.user": "bench" };

  // Quvira: its own origin, so the seed runs in the host's test tool with the real bridge.
  const quviraHome = mkdtempSync(path.join(root, "template-"));
  const seeded = await runPage({
    pages: blankPages(root),
    script: `for (const [k, v] of Object.entries(${JSON.stringify(entries)})) localStorage.setItem(k, v);
      await window.quviraHost.invoke("store_secret", { name: "token", value: ${JSON.stringify(token)} });
      return localStorage.length;`,
    env: {
      XDG_DATA_HOME: path.join(quviraHome, "data"),
      XDG_CACHE_HOME: path.join(quviraHome, "cache"),
      XDG_CONFIG_HOME: path.join(quviraHome, "config"),
    },
    timeout: 60,
  });
  if (seeded.status !== 0) throw new Error(`cannot seed Quvira: ${seeded.stdout}${seeded.stderr}`);
  templates.quvira = quviraHome;

  // The browsers have no host bridge: the page takes the token from page storage.
  const seedUrl = pageServer.seedUrl({ ...entries, "quvira.token": token });
  const miniHome = mkdtempSync(path.join(root, "template-"));
  await finish(MINIBROWSER, ["--exit-after-load", seedUrl], {
    env: {
      ...process.env,
      XDG_DATA_HOME: path.join(miniHome, "data"),
      XDG_CACHE_HOME: path.join(miniHome, "cache"),
      XDG_CONFIG_HOME: path.join(miniHome, "config"),
    },
  });
  templates.MiniBrowser = miniHome;

  const chromiumHome = mkdtempSync(path.join(root, "template-"));
  await finish(
    CHROMIUM,
    [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--user-data-dir=${path.join(chromiumHome, "profile")}`,
      "--dump-dom",
      seedUrl,
    ],
    {},
  );
  templates["chromium --app"] = chromiumHome;
  return templates;
}

// A page folder with an empty document, for running scripts on Quvira's origin.
function blankPages(root) {
  const dir = mkdtempSync(path.join(root, "pages-"));
  writeFileSync(path.join(dir, "index.html"), "<!doctype html><title>-</title>");
  return dir;
}

async function clearToken(root) {
  // Leaves the keyring without a token, so later starts of Quvira show the sign-in form.
  await runPage({
    pages: blankPages(root),
    script: `await window.quviraHost.invoke("store_secret", { name: "token", value: "" }); return 1;`,
  }).catch(() => {});
}

async function coldStart() {
  const root = scratchRoot();
  const pageServer = await startPageServer({ dir: pageDir() });
  const server = await startTodoServer();
  const bench = account(server, "bench", 1000);
  const progs = programs({ quvira: bin.quvira, pageUrl: pageServer.url });
  const results = Object.fromEntries(
    progs.map((p) => [
      p.name,
      {
        signIn: [],
        list: [],
        workspace: [],
        listShown: [],
        memStart: [],
        memList: [],
        failures: [],
      },
    ]),
  );
  const order = (r) => progs.map((_, i) => progs[(i + r) % progs.length]);

  try {
    // Sign-in form: nothing stored, so every program shows the form first.
    log("warming up (one untimed start each)");
    for (const program of progs) {
      const run = await launch(program, { tool: bin.firstFrame, root });
      await within(run.frames[BLUE], 60000);
      await run.stop();
    }
    for (let r = 0; r < RUNS; r++) {
      for (const program of order(r)) {
        const run = await launch(program, { tool: bin.firstFrame, root });
        const frame = await within(run.frames[BLUE], 60000);
        const entry = results[program.name];
        if (frame === null) entry.failures.push(`no sign-in frame: ${run.stderr().slice(-300)}`);
        else {
          entry.signIn[r] = frame - run.exec;
          await sleep(2000);
          entry.memStart[r] = run.memory();
        }
        await run.stop();
        log(
          `sign-in form, ${program.name}: ${frame === null ? "-" : (frame - run.exec).toFixed(0)} ms`,
        );
      }
    }

    // Signed in with 1,000 to-dos: each start copies a home that holds the session.
    const templates = await seedTemplates({ root, pageServer, server, token: bench.token });
    for (let r = 0; r < RUNS; r++) {
      for (const program of order(r)) {
        const run = await launch(program, {
          tool: bin.firstFrame,
          root,
          template: templates[program.name],
        });
        const request = await within(listRequest(server, run.exec), 60000);
        const shown = request && (await within(run.frames[RED], 60000));
        const entry = results[program.name];
        if (request === null) entry.failures.push(`no list request: ${run.stderr().slice(-300)}`);
        else if (shown === null) entry.failures.push(`list not shown: ${run.stderr().slice(-300)}`);
        else {
          entry.list[r] = request.time - run.exec;
          entry.listShown[r] = shown - run.exec;
          const workspace = await within(run.frames[BLUE], 0);
          if (workspace !== null) entry.workspace[r] = workspace - run.exec;
          await sleep(2000);
          entry.memList[r] = run.memory();
        }
        await run.stop();
        log(
          `list request / list shown, ${program.name}: ${request === null ? "-" : (request.time - run.exec).toFixed(0)} / ${shown ? (shown - run.exec).toFixed(0) : "-"} ms`,
        );
      }
    }
  } finally {
    await clearToken(root);
    await server.close();
    await pageServer.close();
    rmSync(root, { recursive: true, force: true });
  }
  return results;
}

function listRequest(server, since) {
  const fits = (entry) =>
    !entry.preflight &&
    entry.method === "GET" &&
    entry.path === "/api/todos" &&
    entry.time >= Math.floor(since);
  const found = server.requests.find(fits);
  if (found) return Promise.resolve(found);
  return new Promise((resolve) => {
    const listener = (entry) => {
      if (!fits(entry)) return;
      server.events.off("request", listener);
      resolve(entry);
    };
    server.events.on("request", listener);
  });
}

// ---- the page ------------------------------------------------------------------------------

// The three page files as they were at a git revision, in a temporary folder.
// The ui/ of a revision, through this build's generator, as the app would have served it.
function pageAt(revision) {
  const ui = mkdtempSync(path.join(tmpdir(), "quvira-bench-ui-"));
  try {
    for (const name of ["index.html", "app.js", "styles.css"]) {
      const text = execFileSync("git", ["show", `${revision}:ui/${name}`], { cwd: repo });
      writeFileSync(path.join(ui, name), text);
    }
    return generatePage({ ui, build });
  } finally {
    rmSync(ui, { recursive: true, force: true });
  }
}

async function pageRender() {
  const base = args.base ? pageAt(args.base) : null;
  try {
    return await pageRuns(base?.dir ?? null);
  } finally {
    base?.remove();
  }
}

// Runs the probe on this page and, given `baseDir`, on that page too, one after the other for
// each size and engine. The base page's figures go under the engine's name plus " base".
async function pageRuns(baseDir) {
  const server = await startTodoServer();
  const accounts = SIZES.map((n) => ({ n, ...account(server, `page${n}`, n) }));
  const params = (acc) => ({
    server: server.url,
    username: acc.username,
    password: PASSWORD,
    expectOpen: acc.counts.open,
    query: SEARCH_QUERY,
    reps: REPS,
  });
  const results = { WebKit: {}, Chromium: {}, "WebKit base": {}, "Chromium base": {} };
  const variants = [{ suffix: "", dir: pageDir() }];
  if (baseDir) variants.push({ suffix: " base", dir: baseDir });
  const failures = [];
  // One size failing (a time-out on a slow machine) leaves the others' figures standing.
  const attempt = async (engine, acc, work) => {
    log(`page in ${engine}, ${acc.n} to-dos`);
    try {
      results[engine][acc.n] = check(await work(), acc);
    } catch (error) {
      failures.push(`${engine}, ${acc.n} to-dos: ${String(error.message).slice(0, 400)}`);
    }
  };
  try {
    for (const acc of accounts) {
      for (const { suffix, dir } of variants) {
        await attempt(`WebKit${suffix}`, acc, async () => {
          const answer = await runPage({
            pages: dir,
            script: `return await (${pageProbe.toString()})(${JSON.stringify(params(acc))});`,
            args: ["--size", "1120x760"],
            timeout: 900,
          });
          if (answer.status !== 0) throw new Error(`${answer.stdout}${answer.stderr}`);
          return answer.result;
        });
      }
    }
    const browser = await launchChromium();
    const served = [];
    try {
      for (const variant of variants) served.push(await servePageDir(variant.dir));
      for (const acc of accounts) {
        for (const [i, { suffix }] of variants.entries()) {
          await attempt(`Chromium${suffix}`, acc, async () => {
            const opened = await openApp(browser, { pages: served[i] });
            try {
              opened.page.setDefaultTimeout(900000);
              return await opened.page.evaluate(pageProbe, params(acc));
            } finally {
              await opened.close();
            }
          });
        }
      }
    } finally {
      for (const pages of served) await pages.close();
      await browser.close();
    }
  } finally {
    await server.close();
  }
  return { accounts: accounts.map(({ n, counts }) => ({ n, ...counts })), results, failures };
}

// The probe's counts must match the account, or the times are of some other work.
function check(result, acc) {
  const seen = {
    cards: result.cards,
    narrowCards: result.narrowCards,
    focusKept: result.focusKept,
  };
  const want = { cards: acc.counts.open, narrowCards: acc.counts.matching, focusKept: true };
  if (JSON.stringify(seen) !== JSON.stringify(want))
    throw new Error(`the page showed ${JSON.stringify(seen)}, not ${JSON.stringify(want)}`);
  return result;
}

// ---- serving ---------------------------------------------------------------------------------

function serving() {
  return JSON.parse(execFileSync(bin.pageServing, { encoding: "utf8" }));
}

// ---- report ----------------------------------------------------------------------------------

function table(rows) {
  const widths = rows[0].map((_, c) => Math.max(...rows.map((row) => String(row[c]).length)));
  return rows
    .map((row) =>
      row
        .map((cell, c) => (c ? String(cell).padStart(widths[c]) : String(cell).padEnd(widths[c])))
        .join("  "),
    )
    .join("\n");
}

const fmt = (value, digits = 0) =>
  value === null || value === undefined ? "-" : value.toFixed(digits);
// The median of the ratios of runs made side by side (same round, same repetition): a load
// change on the shared machine then moves both sides of each ratio alike.
const pairedRatio = (a, b) =>
  median(
    a.map((x, i) => (typeof x === "number" && typeof b[i] === "number" && b[i] ? x / b[i] : null)),
  );
const verdict = (value, limit) => (value === null ? "-" : value <= limit ? "met" : "MISSED");
const count = (n) => n.toLocaleString("en");

function report(all) {
  const out = [];
  const [l1, l5, l15] = loadavg();
  out.push(`Quvira benchmarks, ${new Date().toISOString()}`);
  out.push(
    `Shared 2-core machine; load average ${l1.toFixed(1)} ${l5.toFixed(1)} ${l15.toFixed(1)} at the end. Medians; times in ms unless said.`,
  );

  if (all.coldStart) {
    const cs = all.coldStart;
    const names = Object.keys(cs);
    const m = (name, key) => median(cs[name][key]);
    out.push(
      "",
      `Cold start, ms from exec (median of ${RUNS} runs each, runs interleaved; ratios are medians of the ratios within each round)`,
    );
    const CHROMIUM_APP = "chromium --app";
    const rows = [
      ["", ...names, "quvira/MiniBrowser", "quvira/chromium", "target <= 1.0x chromium"],
    ];
    for (const [label, key, target] of [
      ["first frame of the sign-in form", "signIn", true],
      ["first list request, signed in", "list", true],
      ["first frame of the workspace, signed in", "workspace", false],
      ["first frame of the list of 1,000, signed in", "listShown", true],
    ]) {
      const r = pairedRatio(cs.quvira[key], cs.MiniBrowser[key]);
      const c = pairedRatio(cs.quvira[key], cs[CHROMIUM_APP]?.[key] ?? []);
      const cells = names.map((n) => fmt(m(n, key)));
      rows.push([label, ...cells, `${fmt(r, 2)}x`, `${fmt(c, 2)}x`, target ? verdict(c, 1) : ""]);
    }
    out.push(table(rows));
    const memOf = (name, key, kind) => cs[name][key].map((x) => x?.[kind]);
    const mem = (name, key, kind) => median(memOf(name, key, kind));
    out.push("", "Memory of all processes of each program, MiB (RSS sum / PSS sum)");
    const memRows = [["", ...names, "quvira/MiniBrowser RSS / PSS", "quvira/chromium RSS / PSS"]];
    for (const [label, key] of [
      ["after start-up (sign-in form)", "memStart"],
      ["after loading 1,000 to-dos", "memList"],
    ]) {
      const pss = pairedRatio(memOf("quvira", key, "pss"), memOf("MiniBrowser", key, "pss"));
      const rss = pairedRatio(memOf("quvira", key, "rss"), memOf("MiniBrowser", key, "rss"));
      const versus = (kind) =>
        pairedRatio(memOf("quvira", key, kind), memOf(CHROMIUM_APP, key, kind));
      memRows.push([
        label,
        ...names.map((n) => `${fmt(mem(n, key, "rss"))} / ${fmt(mem(n, key, "pss"))}`),
        `${fmt(rss, 2)}x / ${fmt(pss, 2)}x`,
        `${fmt(versus("rss"), 2)}x / ${fmt(versus("pss"), 2)}x`,
      ]);
    }
    out.push(table(memRows));
    out.push(
      "  PSS by process after loading 1,000 to-dos (last run, MiB; processes under 1 MiB left out):",
    );
    for (const name of names) {
      const last = cs[name].memList.findLast(Boolean);
      const shown = last?.processes.filter((p) => p.pss >= 1) ?? [];
      out.push(`    ${name}: ${shown.map((p) => `${p.name} ${fmt(p.pss)}`).join(", ")}`);
    }
    for (const name of names)
      for (const failure of cs[name].failures) out.push(`  ${name}: ${failure}`);
  }

  if (all.page) {
    const { results, accounts, failures } = all.page;
    out.push(
      "",
      `The page, ms (median of ${REPS} each; layout forced; floor = the same final markup assigned with innerHTML; ratios are medians of the ratios within each repetition)`,
    );
    const rows = [
      [
        "",
        "WebKit",
        "floor",
        "ratio",
        "Chromium",
        "floor",
        "ratio",
        "target <= 1.5x (WebKit/Chromium)",
      ],
    ];
    const lines = [];
    for (const { n, open } of accounts)
      lines.push([n, `full render, ${count(n)} to-dos (${open} cards)`, "render", true]);
    for (const { n, open, matching } of accounts) {
      const big = n >= 10000;
      lines.push([
        n,
        `search keystroke, ${count(n)} (${open} -> ${matching} cards)`,
        "narrow",
        big,
      ]);
      lines.push([n, `search erase, ${count(n)} (${matching} -> ${open} cards)`, "widen", big]);
    }
    for (const [n, label, key, target] of lines) {
      const cells = [];
      const verdicts = [];
      for (const engine of ["WebKit", "Chromium"]) {
        const r = results[engine][n];
        const times = r?.[key] ?? [];
        const floors = r?.[`${key}Floor`] ?? [];
        const paired = pairedRatio(times, floors);
        cells.push(fmt(median(times), 1), fmt(median(floors), 1), `${fmt(paired, 2)}x`);
        verdicts.push(verdict(paired, 1.5));
      }
      rows.push([label, ...cells, target ? verdicts.join("/") : ""]);
    }
    out.push(table(rows));

    // How the figures grow with the list: the largest size against the smallest, same run.
    const sizes = accounts.map((a) => a.n);
    const [small, large] = [Math.min(...sizes), Math.max(...sizes)];
    if (small !== large) {
      out.push(
        "",
        `Growth with the list: ${count(large)} to-dos against ${count(small)} (ratio of medians)`,
      );
      const growth = [["", "WebKit", "Chromium", "target <= 2x (WebKit/Chromium)"]];
      for (const [label, key] of [
        ["full render", "render"],
        ["search keystroke", "narrow"],
        ["search erase", "widen"],
      ]) {
        const ratios = ["WebKit", "Chromium"].map((engine) => {
          const a = median(results[engine][large]?.[key] ?? []);
          const b = median(results[engine][small]?.[key] ?? []);
          return a !== null && b ? a / b : null;
        });
        const target = key === "widen" ? "" : ratios.map((r) => verdict(r, 2)).join("/");
        growth.push([label, ...ratios.map((r) => `${fmt(r, 2)}x`), target]);
      }
      out.push(table(growth));
    }

    if (args.base) {
      out.push(
        "",
        `This page against the page of ${args.base}, ms (medians; ratio = this / base, ratio of medians)`,
      );
      const baseRows = [
        ["", "WebKit", "base", "ratio", "Chromium", "base", "ratio", "target <= 0.5x at 1,000"],
      ];
      for (const [n, label, key] of lines) {
        const cells = [];
        const verdicts = [];
        for (const engine of ["WebKit", "Chromium"]) {
          const now = median(results[engine][n]?.[key] ?? []);
          const before = median(results[`${engine} base`][n]?.[key] ?? []);
          const ratio = now !== null && before ? now / before : null;
          cells.push(fmt(now, 1), fmt(before, 1), `${fmt(ratio, 2)}x`);
          verdicts.push(verdict(ratio, 0.5));
        }
        const target = n === small && key !== "widen" ? verdicts.join("/") : "";
        baseRows.push([label, ...cells, target]);
      }
      out.push(table(baseRows));
    }
    for (const failure of failures) out.push(`  failed: ${failure}`);
  }

  if (all.serving) {
    out.push("", "Serving the page files through the host's request code (median per request)");
    const rows = [["", "bytes", "stored", "us", "MB/s"]];
    for (const c of all.serving.cases)
      rows.push([c.name, c.bytes, c.compressed, fmt(c.us, 1), fmt(c.mb_per_s)]);
    out.push(table(rows));
  }
  return out.join("\n");
}

// ---- main ------------------------------------------------------------------------------------

const all = args["report-from"] ? JSON.parse(readFileSync(args["report-from"], "utf8")) : {};
if (!args["report-from"]) {
  if (ONLY.has("serving")) {
    log("serving");
    all.serving = serving();
  }
  if (ONLY.has("coldstart")) all.coldStart = await coldStart();
  if (ONLY.has("page")) all.page = await pageRender();
}

const text = report(all);
if (!args["report-from"]) {
  const outDir = path.join(here, "output");
  mkdirSync(outDir, { recursive: true });
  writeFileSync(path.join(outDir, "results.json"), JSON.stringify(all, null, 2));
  writeFileSync(path.join(outDir, "report.txt"), text + "\n");
}
console.log(text);
