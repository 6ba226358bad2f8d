// The shared corpus (../corpus.json) through the parser: accuracy per measure, the misses
// printed, and a failure below the agreed thresholds.
#include "test_clock.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

namespace quvira::server {
namespace {

using nlohmann::json;

// Reads the corpus from the path the build defines as QUVIRA_CORPUS. json::parse throws on input
// that is not JSON, and that throw fails whichever test called it.
json load_corpus() {
    std::ifstream file(QUVIRA_CORPUS);
    return json::parse(file);
}

// An absent optional becomes JSON null, so it compares equal to a null in the corpus and not to an
// empty string.
json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// One parsed to-do in the corpus's own shape, so a miss prints like the expectation.
json as_corpus_todo(const DraftTodo& todo, const ParseContext& context) {
    // local_minute gives "none" for a to-do without an instant, and that sentinel is turned back
    // into null to match the corpus's null time.
    const std::string when = test::local_minute(todo.time_millis, context);
    return {{"content", todo.content},
            {"time", when == "none" ? json(nullptr) : json(when)},
            {"timeText", optional_text(todo.time_text)},
            {"location", optional_text(todo.location)},
            {"importance", todo.importance},
            {"necessity", todo.necessity},
            {"note", optional_text(todo.note)}};
}

// Whether every to-do of a case agrees on `field` (the count must agree first).
bool field_agrees(const json& expected, const json& actual, const std::string& field) {
    // Differing counts fail every field. A case split into the wrong number of to-dos therefore
    // scores zero on each measure, not only on "count".
    if (expected.size() != actual.size()) {
        return false;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i][field] != actual[i][field]) {
            return false;
        }
    }
    return true;
}

// Per measure, the number of cases that agreed and the number of cases measured. With no cases,
// ratio reads 1.0, so a measure nobody exercised passes the 0.97 bar instead of dividing by zero.
struct Tally {
    int right = 0;
    int total = 0;
    double ratio() const { return total == 0 ? 1.0 : static_cast<double>(right) / total; }
};

TEST(Corpus, MeetsTheAccuracyThresholds) {
    const json corpus = load_corpus();
    // The corpus carries its own zone and "now", so relative words resolve the same way on every
    // machine.
    const ParseContext context =
        test::context_at(corpus["zone"].get<std::string>(), corpus["now"].get<std::string>());
    // A std::map, so the summary prints measures in name order.
    std::map<std::string, Tally> tallies;
    int misses = 0;
    // Collects every parse, right or wrong, in corpus order for the optional dump below.
    json results = json::array();
    for (const json& item : corpus["cases"]) {
        const std::string text = item["text"];
        const json& expected = item["todos"];
        json actual = json::array();
        for (const DraftTodo& todo : parse_todos(text, context)) {
            // Empty content fails the test on its own, regardless of the thresholds.
            EXPECT_FALSE(todo.content.empty()) << text;
            actual.push_back(as_corpus_todo(todo, context));
        }
        results.push_back({{"text", text}, {"todos", actual}});
        // True when at least one expected to-do has a time. Only such cases enter "due", so
        // sentences without any time neither raise nor lower it.
        bool has_due = false;
        for (const json& todo : expected) {
            has_due = has_due || !todo["time"].is_null();
        }
        const bool count = expected.size() == actual.size();
        tallies["count"].total++;
        tallies["count"].right += count ? 1 : 0;
        // Each of these is counted for every case. A case scores 1 only when the counts agree and
        // every to-do matches on that field.
        for (const std::string field :
             {"importance", "necessity", "content", "timeText", "location", "note"}) {
            tallies[field].total++;
            tallies[field].right += field_agrees(expected, actual, field) ? 1 : 0;
        }
        if (has_due) {
            tallies["due"].total++;
            tallies["due"].right += field_agrees(expected, actual, "time") ? 1 : 0;
        }
        // A miss is any difference in the whole case. A sentence can be a miss yet still score on
        // most measures, for example when only its note differs.
        if (expected != actual) {
            ++misses;
            std::cout << "miss: " << text << "\n  expected " << expected.dump() << "\n  actual   "
                      << actual.dump() << "\n";
        }
    }
    for (const auto& [name, tally] : tallies) {
        std::cout << name << ": " << tally.right << "/" << tally.total << " = "
                  << 100.0 * tally.ratio() << "%\n";
    }
    // The benchmark (bench/ingest-accuracy) sets this to compare the same results with a peer.
    if (const char* out = std::getenv("QUVIRA_CORPUS_OUT")) {
        // Written only when the variable is set. The array has one entry per case, in corpus
        // order.
        std::ofstream(out) << results.dump();
    }
    std::cout << "sentences fully right: " << corpus["cases"].size() - misses << "/"
              << corpus["cases"].size() << "\n";
    // Only these four measures can fail the test. Content, timeText, location and note are printed
    // but never checked against a threshold.
    for (const std::string measure : {"due", "count", "importance", "necessity"}) {
        EXPECT_GE(tallies[measure].ratio(), 0.97) << measure;
    }
}

// At least 1,000 sentences a second on one core; measured over a bounded number of passes.
TEST(Corpus, ParsesAThousandSentencesASecond) {
    const json corpus = load_corpus();
    // Uses the fixed Shanghai context rather than the corpus's own zone and time. Only parsing
    // speed is measured here, not correctness.
    const ParseContext& context = test::shanghai();
    std::vector<std::string> sentences;
    for (const json& item : corpus["cases"]) {
        sentences.push_back(item["text"]);
    }
    const int passes = 10;
    std::size_t todos = 0;
    // Loading and copying the texts happen before the start, so only parsing is timed.
    // steady_clock is unaffected by wall-clock changes during the run.
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        for (const std::string& sentence : sentences) {
            todos += parse_todos(sentence, context).size();
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double rate = static_cast<double>(passes * sentences.size()) / elapsed.count();
    std::cout << "parsed " << passes * sentences.size() << " sentences (" << todos << " to-dos) in "
              << elapsed.count() << " s: " << rate << " sentences/s\n";
    EXPECT_GE(rate, 1000.0);
}

} // namespace
} // namespace quvira::server
