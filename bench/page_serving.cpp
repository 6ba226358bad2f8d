// Benchmark tool: what answering the web view's page requests costs, through the same request
// code and compiled-in table as the program. Prints one JSON object:
//   {"cases":[{"name":..., "bytes":..., "compressed":..., "us":..., "mb_per_s":...}, ...]}
// `us` is the median time of one request over several timed batches.

#include "compiled_pages.hpp"
#include "page_request.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Median microseconds of one call of `work`, which returns the bytes it produced.
double median_us(const std::function<size_t()>& work, size_t& sink) {
    constexpr int batches = 15;
    // Enough calls per batch for a few milliseconds of work, so clock reads do not matter.
    int per_batch = 1;
    for (;;) {
        const auto start = Clock::now();
        for (int i = 0; i < per_batch; ++i) {
            sink += work();
        }
        if (Clock::now() - start > std::chrono::milliseconds(5) || per_batch >= (1 << 20)) {
            break;
        }
        per_batch *= 2;
    }
    std::vector<double> times;
    for (int b = 0; b < batches; ++b) {
        const auto start = Clock::now();
        for (int i = 0; i < per_batch; ++i) {
            sink += work();
        }
        const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
        times.push_back(spent.count() / per_batch);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

size_t compressed_size(std::string_view key) {
    for (const auto& entry : quvira::compiled_page_table().entries) {
        if (entry.key == key) {
            return entry.compressed.size();
        }
    }
    return 0;
}

} // namespace

int main() {
    const quvira::CompiledPageFiles files(quvira::compiled_page_table());
    size_t sink = 0;
    struct Case {
        std::string name;
        std::string key;
        std::string uri;
    };
    const std::vector<Case> requests = {
        {"app.js", "/app.js", "quvira://localhost/app.js?v=3"},
        {"styles.css", "/styles.css", "quvira://localhost/styles.css?v=3"},
        {"index.html", "/index.html", "quvira://localhost/"},
    };

    std::string out = "{\"cases\":[";
    bool first = true;
    const auto add = [&](const std::string& name, size_t bytes, size_t compressed, double us) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s{\"name\":\"%s\",\"bytes\":%zu,\"compressed\":%zu,\"us\":%.2f,"
                      "\"mb_per_s\":%.1f}",
                      first ? "" : ",", name.c_str(), bytes, compressed, us,
                      us > 0 ? static_cast<double>(bytes) / us : 0.0);
        out += line;
        first = false;
    };

    for (const auto& request : requests) {
        const auto answer = quvira::answer_page_request(files, request.uri);
        if (!answer) {
            std::fprintf(stderr, "quvira-bench-page-serving: %s\n", answer.error().c_str());
            return 1;
        }
        const std::string plain = answer.value().body;
        // The whole answer as the scheme handler gets it: resolution, decompression, policy.
        add("request " + request.name, plain.size(), compressed_size(request.key),
            median_us(
                [&] { return quvira::answer_page_request(files, request.uri).value().body.size(); },
                sink));
        // What the same answer would cost from a kept plain copy: the floor of any scheme.
        add("copy " + request.name, plain.size(), plain.size(),
            median_us(
                [&] {
                    std::string copy(plain);
                    // Keeps the compiler from dropping a copy nobody reads.
                    asm volatile("" : : "r"(copy.data()) : "memory");
                    return copy.size();
                },
                sink));
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    return sink == 0 ? 1 : 0;
}
