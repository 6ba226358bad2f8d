// One sentence through POST /api/ingest against one to-do through POST /api/todos, sequential
// requests on one account, in rounds, so both sides see the same load.
//   node bench/server/ingest-cost.mjs http://127.0.0.2:PORT [requests per side] [rounds]
import { WRITE_BODY } from "../todos.mjs";

const base = (process.argv[2] ?? "http://127.0.0.2:40400").replace(/\/$/, "");
const count = Number(process.argv[3] ?? 200);
const rounds = Number(process.argv[4] ?? 3);

async function post(path, body, token) {
  const headers = { "content-type": "application/json" };
  if (token) headers.authorization = `Bearer ${token}`;
  const response = await fetch(base + path, {
    method: "POST",
    headers,
    body: JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status} ${text}`);
  return text ? JSON.parse(text) : {};
}

const { token } = await post("/api/auth/register", {
  username: `cost${process.pid}`,
  password: "cost-benchmark",
});

async function mean(path, body) {
  const start = performance.now();
  for (let i = 0; i < count; i++) await post(path, body(i), token);
  return (performance.now() - start) / count;
}

for (let round = 1; round <= rounds; round++) {
  const todo = await mean("/api/todos", (i) => ({ ...WRITE_BODY, content: `给房东打电话 ${i}` }));
  const ingest = await mean("/api/ingest", (i) => ({ text: `明天上午十点给房东打电话 ${i}` }));
  console.log(
    `round ${round}: POST /api/todos ${todo.toFixed(2)} ms, POST /api/ingest ${ingest.toFixed(2)} ms, ` +
      `ingest / to-do ${(ingest / todo).toFixed(2)}×`,
  );
}
