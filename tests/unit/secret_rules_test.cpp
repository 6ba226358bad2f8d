/*
 * Checks the rules for secrets. secret_write_for asks for removal only for an empty value and
 * stores anything else, whitespace included. loaded_secret_text returns the stored text only when
 * it is well-formed UTF-8, and gives empty text for anything else or when nothing is stored.
 */
#include "secret_rules.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SecretRules, EmptyValueDeletes) {
    EXPECT_EQ(quvira::secret_write_for(""), quvira::SecretWrite::remove);
    EXPECT_EQ(quvira::secret_write_for(" "), quvira::SecretWrite::store);
    EXPECT_EQ(quvira::secret_write_for("令牌"), quvira::SecretWrite::store);
}

TEST(SecretRules, LoadedTextIsEmptyUnlessValidUtf8) {
    const struct {
        std::optional<std::string_view> stored;
        const char* text;
    } cases[] = {
        {std::nullopt, ""},       {"", ""},
        {"tok-123", "tok-123"},   {"中文密钥 ✓ 😀", "中文密钥 ✓ 😀"},
        {"\xff\xfe", ""},         {"ab\xc3", ""}, // truncated sequence
        {"\xc0\xaf", ""},                         // overlong "/"
        {"\xed\xa0\x80", ""},                     // surrogate
        {"\xf4\x90\x80\x80", ""},                 // above U+10FFFF
        {"\xe4\xb8\xad\x80", ""},                 // stray continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quvira::loaded_secret_text(c.stored), c.text)
            << (c.stored ? std::string(*c.stored) : "<none>");
    }
}

} // namespace
