/*
 * Table-driven tests of how a page request is answered. uri_path takes the path from a URI,
 * is_app_uri accepts only the application origin, and resolve_page_key maps a path to a stored
 * file key through fallbacks. answer_page_request combines these over CompiledPageFiles built from
 * the fixture table.
 */
#include "page_files.hpp"
#include "page_request.hpp"
#include "uri.hpp"

#include <gtest/gtest.h>
#include <set>

namespace quvira {
// The table the answer test serves; its script_hash must appear in the policy sent with HTML.
const PageTable& fixture_page_table();
}

namespace {

TEST(ResolvePageKey, FollowsTheFallbacks) {
    // std::less<> allows lookup by std::string_view, so the exists predicate needs no std::string
    // copy.
    const std::set<std::string, std::less<>> files{"/index.html", "/app.js",          "/styles.css",
                                                   "/about.html", "/docs/index.html", "/中文.css",
                                                   "/a b.js"};
    const auto exists = [&](std::string_view key) { return files.contains(key); };
    // The cases show the rules. Percent-escapes are decoded before lookup, and a trailing slash is
    // dropped. A path without an extension tries .html and then /index.html. Unknown, malformed or
    // parent-escaping paths fall back to /index.html.
    const struct {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/styles.css", "/styles.css"},
        {"/app.js/", "/app.js"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/missing.png", "/index.html"},
        {"/%E4%B8%AD%E6%96%87.css", "/中文.css"},
        {"/a%20b.js", "/a b.js"},
        {"/app%2ejs", "/app.js"},
        {"/bad%zz", "/index.html"},
        {"/trailing%", "/index.html"},
        {"//", "/index.html"},
        {"/../app.js", "/index.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quvira::resolve_page_key(c.path, exists), std::optional<std::string>(c.key))
            << c.path;
    }
    const auto nothing = [](std::string_view) { return false; };
    // With no file present, not even /index.html, there is nothing to fall back to, so the result
    // is empty.
    EXPECT_EQ(quvira::resolve_page_key("/app.js", nothing), std::nullopt);
}

// A bare authority yields an empty path, and a slash inside the query is not taken as part of the
// path.
TEST(UriPath, DropsQueryFragmentAndAuthority) {
    const struct {
        const char* uri;
        const char* path;
    } cases[] = {
        {"quvira://localhost/styles.css?v=3", "/styles.css"},
        {"quvira://localhost/app.js#top", "/app.js"},
        {"quvira://localhost", ""},
        {"quvira://localhost?x=/y", ""},
        {"quvira://localhost/a/b/?q#f", "/a/b/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quvira::uri_path(c.uri), c.path) << c.uri;
    }
}

// Scheme and host match regardless of case. Any port, user info, longer host or other scheme is
// rejected, including a blob URL that wraps the app origin.
TEST(UriOrigin, OnlyTheApplicationOriginCounts) {
    const struct {
        const char* uri;
        bool app;
    } cases[] = {
        {"quvira://localhost/index.html", true},
        {"quvira://localhost", true},
        {"QUVIRA://LocalHost/x", true},
        {"quvira://localhost:80/", false},
        {"quvira://localhost.evil/", false},
        {"quvira://evil@localhost/", false},
        {"http://localhost/", false},
        {"file:///home/user/picture.png", false},
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"blob:quvira://localhost/1234", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quvira::is_app_uri(c.uri), c.app) << c.uri;
    }
}

TEST(AnswerPageRequest, ServesDecompressedFilesWithTypesAndPolicyOnHtmlOnly) {
    const quvira::CompiledPageFiles files(quvira::fixture_page_table());
    const std::string hash(quvira::fixture_page_table().script_hash);
    // Unknown paths are served index.html. A body that starts with readable text shows that the
    // stored compressed bytes were decompressed.
    const struct {
        const char* uri;
        const char* content_type;
        const char* starts_with;
        bool has_policy;
    } cases[] = {
        {"quvira://localhost", "text/html", "<!doctype html>", true},
        {"quvira://localhost/", "text/html", "<!doctype html>", true},
        {"quvira://localhost/index.html", "text/html", "<!doctype html>", true},
        {"quvira://localhost/nothing/here", "text/html", "<!doctype html>", true},
        {"quvira://localhost/styles.css?v=3", "text/css", "body {", false},
        {"quvira://localhost/app.js?v=3#x", "text/javascript", "// ---- build settings", false},
    };
    for (const auto& c : cases) {
        const auto answer = quvira::answer_page_request(files, c.uri);
        ASSERT_TRUE(answer) << c.uri << ": " << answer.error();
        EXPECT_EQ(answer.value().content_type, c.content_type) << c.uri;
        EXPECT_TRUE(answer.value().body.starts_with(c.starts_with)) << c.uri;
        EXPECT_EQ(answer.value().content_policy.has_value(), c.has_policy) << c.uri;
        if (c.has_policy) {
            EXPECT_NE(answer.value().content_policy->find("script-src 'self' " + hash),
                      std::string::npos)
                << *answer.value().content_policy;
        }
    }
}

} // namespace
