// A rough measure of acknowledged writes per second through one engine, not a test:
//   quvira-storage-load sqlite FILE|postgres URL [CLIENTS] [WRITES_PER_CLIENT]
// Each client creates to-dos one call at a time and ticks each one; every call is timed. Then
// the account's whole list is read 50 times.
#include "postgres_storage.hpp"
#include "sqlite_storage.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace quvira::server;
using Clock = std::chrono::steady_clock;

// Exits 2 on bad usage, and 1 if the engine cannot open, the account cannot be made or any timed
// call fails.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s sqlite FILE|postgres URL [CLIENTS] [WRITES]\n", argv[0]);
        return 2;
    }
    std::string engine = argv[1];
    // By default 64 clients of 50 calls each give 3,200 timed calls, half of them creates and half
    // of them ticks.
    int clients = argc > 3 ? std::stoi(argv[3]) : 64;
    int writes = argc > 4 ? std::stoi(argv[4]) : 50;
    auto opened =
        engine == "postgres" ? open_postgres_storage(argv[2]) : open_sqlite_storage(argv[2]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    Storage& storage = *opened.value();
    // The clock reading makes the account and to-do ids differ from run to run, so repeated runs
    // against one database do not collide.
    std::string run = std::to_string(Clock::now().time_since_epoch().count());
    UserRow user{"load-" + run, "load-" + run, "load-" + run, "load", "hash", {}, 1};
    if (!storage.create_user(user)) {
        std::fprintf(stderr, "cannot create the user\n");
        return 1;
    }

    // Each thread writes only its own slot c of these vectors, so the results need no locking.
    std::vector<std::vector<double>> latencies(clients);
    std::vector<int> failures(clients, 0);
    auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < writes; ++i) {
                TodoRow todo;
                todo.id = user.id + "-" + std::to_string(c) + "-" + std::to_string(i);
                todo.owner_id = user.id;
                todo.content = "load to-do " + todo.id;
                auto begin = Clock::now();
                // Even calls create to-do i. Odd calls tick the to-do made by the call before (i -
                // 1), setting completed_at to 1.0 with update time 2, so every update names a row
                // that this thread has already created.
                bool ok = i % 2 == 0 ? static_cast<bool>(storage.create_todos({todo}, {})) : [&] {
                    TodoPatch patch;
                    patch.completed_at = std::optional(1.0);
                    todo.id = user.id + "-" + std::to_string(c) + "-" + std::to_string(i - 1);
                    return static_cast<bool>(storage.update_todo(user.id, todo.id, patch, 2));
                }();
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                failures[c] += ok ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The elapsed time runs from before the first thread starts to after the last join; the rate
    // below counts failed calls too.
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    int failed = 0;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        failed += failures[c];
    }
    std::sort(all.begin(), all.end());
    // The percentile is taken at the lower index: with 3,200 samples p50 is element 1,599 and p99
    // is element 3,167 (0.99 × 3,199 = 3,167.01, truncated).
    auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    std::printf("%s: %d clients x %d writes in %.2f s: %.0f writes/s, p50 %.1f ms, p99 %.1f ms, "
                "failed %d\n",
                engine.c_str(), clients, writes, seconds, all.size() / seconds, at(0.5), at(0.99),
                failed);
    auto list_started = Clock::now();
    std::size_t listed = 0;
    for (int i = 0; i < 50; ++i) {
        auto todos = storage.list_todos(user.id);
        // Only the last read's count is kept, and a failed read reports 0; the time printed below
        // is the average over the 50 reads.
        listed = todos ? todos.value().size() : 0;
    }
    double list_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - list_started).count() / 50;
    std::printf("%s: list of %zu to-dos in %.1f ms\n", engine.c_str(), listed, list_ms);
    return failed == 0 ? 0 : 1;
}
