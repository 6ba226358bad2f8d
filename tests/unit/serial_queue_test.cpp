/*
 * Checks SerialQueue. A pushed job starts only after every earlier job has called its Done, and
 * the queue becomes idle only after the last job has.
 */
#include "serial_queue.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using quvira::SerialQueue;

TEST(SerialQueue, RunsJobsOneAtATimeInPushOrder) {
    SerialQueue queue;
    std::vector<std::string> log;
    std::vector<SerialQueue::Done> pending;
    for (const char* name : {"a", "b", "c"}) {
        queue.push([&, name](SerialQueue::Done done) {
            log.push_back(std::string("start ") + name);
            pending.push_back(done);
        });
    }
    // Only the first job starts during the pushes, because the others wait for its Done.
    ASSERT_EQ(log, std::vector<std::string>{"start a"});
    pending[0]();
    pending[0](); // a second call is ignored
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b"}));
    pending[1]();
    EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "start c"}));
    EXPECT_FALSE(queue.idle());
    pending[2]();
    EXPECT_TRUE(queue.idle());
}

TEST(SerialQueue, JobsThatFinishAtOnceDoNotNest) {
    SerialQueue queue;
    int depth = 0;
    int deepest = 0;
    int ran = 0;
    for (int i = 0; i < 1000; ++i) {
        queue.push([&](SerialQueue::Done done) {
            ++depth;
            deepest = std::max(deepest, depth);
            ++ran;
            done();
            --depth;
        });
    }
    EXPECT_EQ(ran, 1000);
    // A depth of 1 shows that the next job starts only after the running job has returned, not
    // inside done(), so 1000 immediate finishes do not grow the stack.
    EXPECT_EQ(deepest, 1);
    EXPECT_TRUE(queue.idle());
}

} // namespace
