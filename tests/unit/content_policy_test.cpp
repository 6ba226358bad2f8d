/*
 * Tests build_policy_header, which turns a policy text and a list of script hashes into a header
 * whose script-src holds 'self' and every hash.
 */
#include "content_policy.hpp"

#include <gtest/gtest.h>

namespace {

const std::string hash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

// The exact header pins the compiled policy; its length alone would only restate the constant.
TEST(PolicyHeader, CompiledPolicyGainsScriptSrcWithSelfAndTheHash) {
    EXPECT_EQ(quvira::build_policy_header(quvira::content_policy, {hash}),
              "default-src 'self'; connect-src 'self' http: https:; img-src 'self' blob: data:; "
              "style-src 'self' 'unsafe-inline'; script-src 'self' " +
                  hash);
}

TEST(PolicyHeader, Directives) {
    const struct {
        const char* policy;
        std::vector<std::string> hashes;
        const char* header;
    } cases[] = {
        {"default-src 'self'", {}, "default-src 'self'; script-src 'self'"},
        {"script-src https://cdn.test; img-src *",
         {"'sha256-A='"},
         "script-src https://cdn.test 'self' 'sha256-A='; img-src *"},
        {"script-src 'self' 'sha256-A='",
         {"'sha256-A='", "'sha256-B='"},
         "script-src 'self' 'sha256-A=' 'sha256-B='"},
        {"  default-src   'self' ;;  style-src 'self'  ",
         {},
         "default-src 'self'; style-src 'self'; script-src 'self'"},
        {"", {"'sha256-A='"}, "script-src 'self' 'sha256-A='"},
    };
    // script-src is added at the end when it is absent and extended in place when present, without
    // repeating the sources it already has; runs of spaces and empty directives are dropped.
    for (const auto& c : cases) {
        EXPECT_EQ(quvira::build_policy_header(c.policy, c.hashes), c.header) << c.policy;
    }
}

} // namespace
