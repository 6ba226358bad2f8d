/*
 * Checks that a to-do write an engine acknowledged is stored even when the process is killed
 * without warning. A forked child opens its own engine and writes from four threads, sending each
 * id through a pipe only after create_todos returned done. The parent collects the ids, sends
 * SIGKILL once it has 300, and drains what is still in the pipe. It then reopens the engine and
 * counts acknowledged ids missing from alice's list. The parent's engine is closed before the fork
 * so only the child holds one while writing.
 */
#include "storage_fixture.hpp"

#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quvira::server::testing {
namespace {

using DurabilityTest = EngineTest;

// In a child process: several threads create to-dos and report each id on fd once the engine
// acknowledged it. Runs until killed (bounded all the same).
[[noreturn]] void write_until_killed(Storage& storage, int fd) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The thread number in each id keeps ids unique across threads.
        writers.emplace_back([&storage, fd, t] {
            for (int i = 0; i < 20'000; ++i) {
                std::string id = "t-" + std::to_string(t) + "-" + std::to_string(i);
                auto created = storage.create_todos({make_todo(id, "u-alice", i)}, {});
                if (!created || created.value() != Outcome::done) {
                    // Exit codes 3, 4 and 5 tell from the parent's wait status which step failed.
                    // _exit skips destructors and exit handlers inherited from the test process.
                    _exit(4);
                }
                std::string line = id + "\n"; // shorter than PIPE_BUF: written whole
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                    _exit(5);
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Reaching this line means all 80,000 writes finished before the kill, which the parent
    // reports as the writer stopping early.
    _exit(0);
}

TEST_P(DurabilityTest, EveryAcknowledgedWriteSurvivesAKill) {
    must(storage_->create_user(make_user("u-alice", "alice")));
    // Closes the fixture's engine so only the child's own engine is open while the child writes.
    storage_.reset();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        auto opened = open_engine();
        if (!opened) {
            _exit(3);
        }
        write_until_killed(*opened.value(), fds[1]);
    }
    // With its write end closed here, the parent's read returns 0 once the killed child's end
    // closes, which ends the loop.
    close(fds[1]);

    std::set<std::string> acknowledged;
    std::string pending;
    char buffer[4096];
    bool killed = false;
    ssize_t got;
    // A read can end mid-line, so pending keeps an incomplete tail until its newline arrives.
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
        pending.append(buffer, got);
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            acknowledged.insert(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (!killed && acknowledged.size() >= 300) {
            kill(child, SIGKILL); // acknowledgements already in the pipe still count
            killed = true;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // If killed is still false, the pipe closed before 300 ids arrived, meaning the child exited
    // on its own. The status shows its exit code.
    ASSERT_TRUE(killed) << "the writer stopped early, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status));

    auto reopened = must(open_engine());
    std::set<std::string> stored;
    for (const auto& todo : must(reopened->list_todos("u-alice"))) {
        stored.insert(todo.id);
    }
    std::size_t missing = 0;
    for (const auto& id : acknowledged) {
        // Ids stored but never reported are allowed; only an acknowledged id missing from storage
        // counts.
        missing += stored.count(id) == 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged writes";
}

INSTANTIATE_TEST_SUITE_P(Engines, DurabilityTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace quvira::server::testing
