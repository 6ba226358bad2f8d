// The corpus and how a run is scored, shared by the server run and the benchmark. The C++
// corpus test scores the parser itself the same way.
import { readFileSync } from "node:fs";

export function loadCorpus(path = new URL("./corpus.json", import.meta.url)) {
  return JSON.parse(readFileSync(path, "utf8"));
}

// An instant as local "YYYY-MM-DDTHH:MM" in `zone`; null for no instant (0 means none too).
export function localMinute(millis, zone) {
  if (!millis) return null;
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-CA", {
      timeZone: zone,
      hourCycle: "h23",
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
    })
      .formatToParts(new Date(millis))
      .map((part) => [part.type, part.value]),
  );
  return `${parts.year}-${parts.month}-${parts.day}T${parts.hour}:${parts.minute}`;
}

// A to-do record of the server in the corpus's shape.
export function asCorpusTodo(todo, zone) {
  return {
    content: todo.content,
    time: localMinute(todo.timeMillis, zone),
    timeText: todo.timeText ?? null,
    location: todo.location ?? null,
    importance: todo.importance ?? "medium",
    necessity: todo.necessity ?? "should",
    note: todo.note ?? null,
  };
}

// Pairs actual to-dos with expected ones: same content first, the rest in order, since a
// list may come back in another order than the sentence's.
function pairUp(expected, actual) {
  const left = [...actual];
  const pairs = expected.map((want) => {
    const index = left.findIndex((got) => got.content === want.content);
    return [want, index >= 0 ? left.splice(index, 1)[0] : undefined];
  });
  return pairs.map(([want, got]) => [want, got ?? left.shift()]);
}

const FIELDS = ["importance", "necessity", "content", "timeText", "location", "note"];

// Scores one sentence: which measures it got right; `due` is undefined when none is expected.
export function scoreCase(expected, actual) {
  const count = expected.length === actual.length;
  const pairs = pairUp(expected, actual);
  const agrees = (field) =>
    count && pairs.every(([want, got]) => got && want[field] === got[field]);
  const score = { count };
  for (const field of FIELDS) score[field] = agrees(field);
  if (expected.some((todo) => todo.time !== null)) score.due = agrees("time");
  return score;
}

export function tally(scores) {
  const totals = {};
  for (const score of scores) {
    for (const [measure, right] of Object.entries(score)) {
      if (right === undefined) continue;
      totals[measure] ??= { right: 0, total: 0 };
      totals[measure].total += 1;
      if (right) totals[measure].right += 1;
    }
  }
  return totals;
}

export const THRESHOLDS = { due: 0.97, count: 0.97, importance: 0.97, necessity: 0.97 };
