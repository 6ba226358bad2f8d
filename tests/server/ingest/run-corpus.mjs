// Runs the corpus against a running quvira-server: one account, one POST /api/ingest per
// sentence, the new to-dos read back with GET /api/todos and scored. Start the server with the
// corpus's clock and zone, e.g.
//   TZ=Asia/Shanghai faketime -m -f '@2026-03-04 09:00:00' quvira-server ...
//   node tests/server/ingest/run-corpus.mjs http://127.0.0.1:8080
// Exits 1 below the thresholds; prints every miss.
import { randomBytes } from "node:crypto";
import { THRESHOLDS, asCorpusTodo, loadCorpus, scoreCase, tally } from "./corpus.mjs";

const base = (process.argv[2] ?? process.env.QUVIRA_SERVER_URL ?? "http://127.0.0.1:8080").replace(
  /\/$/,
  "",
);
let token = "";

async function call(method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: {
      ...(body ? { "content-type": "application/json" } : {}),
      ...(token ? { authorization: `Bearer ${token}` } : {}),
    },
    body: body ? JSON.stringify(body) : undefined,
  });
  const data = await response.json().catch(() => ({}));
  if (!response.ok)
    throw new Error(`${method} ${path}: HTTP ${response.status} ${data.error ?? ""}`);
  return data;
}

const corpus = loadCorpus();
const username = `corpus${randomBytes(4).toString("hex")}`;
({ token } = await call("POST", "/api/auth/register", {
  username,
  displayName: "corpus",
  password: randomBytes(12).toString("hex"),
}));

const seen = new Set();
const scores = [];
for (const item of corpus.cases) {
  await call("POST", "/api/ingest", { text: item.text });
  const { todos = [] } = await call("GET", "/api/todos");
  const fresh = todos.filter((todo) => !seen.has(todo.id));
  fresh.forEach((todo) => seen.add(todo.id));
  const actual = fresh.map((todo) => asCorpusTodo(todo, corpus.zone));
  const score = scoreCase(item.todos, actual);
  scores.push(score);
  if (Object.values(score).includes(false)) {
    console.log(`miss: ${JSON.stringify(item.text)}`);
    console.log(`  expected ${JSON.stringify(item.todos)}\n  actual   ${JSON.stringify(actual)}`);
  }
}

let failed = false;
for (const [measure, { right, total }] of Object.entries(tally(scores))) {
  const ratio = right / total;
  const floor = THRESHOLDS[measure];
  if (floor !== undefined && ratio < floor) failed = true;
  console.log(`${measure}: ${right}/${total} = ${(100 * ratio).toFixed(1)}%`);
}
process.exitCode = failed ? 1 : 0;
