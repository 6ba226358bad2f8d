// The built-in parser against chrono-node (its Chinese and English parsers) on the ingest
// corpus: same sentences, same instant and zone, side by side per language.
//   (cd bench/ingest-accuracy && npm install) && node bench/ingest-accuracy/run.mjs build-dir
// The parser's results come from its corpus test, run with QUVIRA_CORPUS_OUT.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import * as chrono from "chrono-node";
import { loadCorpus, localMinute, scoreCase, tally } from "../../tests/server/ingest/corpus.mjs";

const buildDir = process.argv[2] ?? "build";
const corpus = loadCorpus();
const out = join(mkdtempSync(join(tmpdir(), "quvira-accuracy-")), "parser.json");
execFileSync(
  join(buildDir, "tests/server/quvira-parser-tests"),
  ["--gtest_filter=Corpus.MeetsTheAccuracyThresholds"],
  { env: { ...process.env, QUVIRA_CORPUS_OUT: out }, stdio: "ignore" },
);
const ours = JSON.parse(readFileSync(out, "utf8"));

// The corpus's now as an instant: its zone's offset at that moment (Asia/Shanghai has no DST).
const offsetMinutes = (() => {
  const utcGuess = Date.parse(`${corpus.now}Z`);
  const [date, time] = localMinute(utcGuess, corpus.zone).split("T");
  return Math.round((Date.parse(`${date}T${time}:00Z`) - utcGuess) / 60000);
})();
const reference = {
  instant: new Date(Date.parse(`${corpus.now}Z`) - offsetMinutes * 60000),
  timezone: offsetMinutes,
};
const parsers = { zh: chrono.zh.hans ?? chrono.zh, en: chrono.en };

function peerTimes(item) {
  return parsers[item.lang]
    .parse(item.text, reference, { forwardDate: true })
    .map((result) => localMinute(result.start.date().getTime(), corpus.zone));
}

// Both parsers scored alike: the sentence's due times as a set, to the minute and to the day;
// a sentence with none must yield none.
function timeScore(expected, found) {
  const want = expected.filter(Boolean).sort();
  const got = found.filter(Boolean).sort();
  const same = (a, b) => a.length === b.length && a.every((value, i) => value === b[i]);
  if (!want.length) return { noFalseTime: got.length === 0 };
  const day = (list) => list.map((value) => value.slice(0, 10));
  return { dueMinute: same(want, got), dueDay: same(day(want), day(got)) };
}

const rows = [];
for (const lang of ["zh", "en"]) {
  const cases = corpus.cases.map((item, i) => [item, ours[i]]).filter(([i]) => i.lang === lang);
  const expectedTimes = ([item]) => item.todos.map((todo) => todo.time);
  const mine = tally(
    cases.map((pair) =>
      timeScore(
        expectedTimes(pair),
        pair[1].todos.map((t) => t.time),
      ),
    ),
  );
  const peer = tally(cases.map((pair) => timeScore(expectedTimes(pair), peerTimes(pair[0]))));
  const whole = tally(cases.map(([item, result]) => scoreCase(item.todos, result.todos)));
  const percent = ({ right, total }) =>
    `${((100 * right) / total).toFixed(1)}% (${right}/${total})`;
  for (const measure of ["dueMinute", "dueDay", "noFalseTime"]) {
    rows.push([lang, measure, percent(mine[measure]), percent(peer[measure])]);
  }
  for (const measure of ["count", "importance", "necessity", "content", "location", "note"]) {
    rows.push([lang, measure, percent(whole[measure]), "-"]);
  }
}

console.log(`corpus: ${corpus.cases.length} sentences, now ${corpus.now} ${corpus.zone}`);
console.log("| language | measure | built-in parser | chrono-node |");
console.log("|---|---|---|---|");
for (const row of rows) console.log(`| ${row.join(" | ")} |`);
