/*
 * Tests two helpers in isolation: decode_target_path, which turns a request target into a decoded
 * path or an error, and access_log_line, which formats one log line from time, method, path,
 * status and duration. Table cases pin both the accepted and the refused inputs.
 */
#include "access_log.hpp"
#include "request_target.hpp"

#include <gtest/gtest.h>

namespace quvira::server::net {
namespace {

TEST(DecodeTargetPath, DecodesThePathAndDropsTheQuery) {
    struct Case {
        const char* target;
        const char* path;
    };
    // Query and fragment are cut before decoding, so an escaped %3F becomes a literal '?' in the
    // path, %25 gives a single '%' that is not decoded again, and '+' stays as it is.
    const Case cases[] = {
        {"/", "/"},
        {"/api/todos", "/api/todos"},
        {"/api/todos?x=1&token=abc", "/api/todos"},
        {"/a#frag", "/a"},
        {"/%41%62", "/Ab"},
        {"/%e4%b8%ad", "/中"},
        {"/a+b", "/a+b"},
        {"/%3Fnot-a-query", "/?not-a-query"},
        {"/%25", "/%"},
    };
    for (const auto& c : cases) {
        auto path = decode_target_path(c.target);
        ASSERT_TRUE(path) << c.target << ": " << path.error();
        EXPECT_EQ(path.value(), c.path) << c.target;
    }
}

TEST(DecodeTargetPath, RefusesWhatIsNotAPathOrBadlyEscaped) {
    // Refused are an empty target, the asterisk form, a path without a leading slash, an absolute
    // URL, a bare query, truncated or non-hex escapes, an escaped NUL, and a '%' followed by
    // another escape.
    const char* cases[] = {"",     "*",    "api/todos", "http://host/api", "?x=1", "/%",
                           "/%4",  "/%zz", "/%4g",      "/a%00b",          "/%0",  "/a%-1",
                           "/%%41"};
    for (const char* target : cases)
        EXPECT_FALSE(decode_target_path(target)) << target;
}

TEST(AccessLogLine, ShowsTimeMethodPathStatusAndDuration) {
    // A fixed millisecond count since the epoch checks that the time is written in UTC with three
    // millisecond digits.
    auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797484365123));
    EXPECT_EQ(access_log_line(when, "PATCH", "/api/todos/:id", 200, std::chrono::milliseconds(7)),
              "2026-12-17T05:12:45.123Z PATCH /api/todos/:id 200 7ms\n");
}

TEST(AccessLogLine, ControlCharactersCannotForgeALine) {
    // The default time point is the epoch; each control character in the path (newline, carriage
    // return, escape) becomes '?', so the injected text stays inside one line.
    auto line = access_log_line({}, "GET", "/a\nGET /admin 200\r\x1b[1m", 404,
                                std::chrono::milliseconds(0));
    EXPECT_EQ(line, "1970-01-01T00:00:00.000Z GET /a?GET /admin 200??[1m 404 0ms\n");
}

} // namespace
} // namespace quvira::server::net
