#include "list_cache.hpp"

#include <gtest/gtest.h>

namespace quvira::server::testing {
namespace {

std::shared_ptr<const std::string> bytes(std::size_t size, char fill = 'x') {
    return std::make_shared<const std::string>(size, fill);
}

TEST(ListCache, AListIsServedOnlyAtTheVersionItWasBuiltAt) {
    ListCache cache(1000);
    EXPECT_EQ(cache.find("anna", 0), nullptr);
    cache.store("anna", 3, bytes(10, 'a'));
    ASSERT_NE(cache.find("anna", 3), nullptr);
    EXPECT_EQ(*cache.find("anna", 3), std::string(10, 'a'));
    EXPECT_EQ(cache.find("bert", 3), nullptr);

    // A read that raced a write may build at an older version: it never replaces a newer list.
    cache.store("anna", 2, bytes(10, 'o'));
    EXPECT_EQ(*cache.find("anna", 3), std::string(10, 'a'));
    EXPECT_EQ(cache.find("anna", 2), nullptr);

    // Once the storage reports a newer version, the old list is gone for good.
    EXPECT_EQ(cache.find("anna", 4), nullptr);
    EXPECT_EQ(cache.find("anna", 3), nullptr);
    cache.store("anna", 4, bytes(10, 'n'));
    EXPECT_EQ(*cache.find("anna", 4), std::string(10, 'n'));
}

TEST(ListCache, StaysWithinItsBytesDroppingTheLeastRecentlyUsed) {
    ListCache cache(100);
    cache.store("a", 1, bytes(40));
    cache.store("b", 1, bytes(40));
    ASSERT_NE(cache.find("a", 1), nullptr); // a is now the most recently used
    cache.store("c", 1, bytes(40));         // 120 bytes: b goes
    EXPECT_NE(cache.find("a", 1), nullptr);
    EXPECT_EQ(cache.find("b", 1), nullptr);
    EXPECT_NE(cache.find("c", 1), nullptr);

    cache.store("huge", 1, bytes(101)); // larger than the whole cache: not kept, nothing evicted
    EXPECT_EQ(cache.find("huge", 1), nullptr);
    EXPECT_NE(cache.find("a", 1), nullptr);
    EXPECT_NE(cache.find("c", 1), nullptr);

    // Replacing a list frees the old one's bytes.
    for (std::int64_t version = 2; version < 50; ++version) {
        cache.store("a", version, bytes(40));
    }
    EXPECT_NE(cache.find("a", 49), nullptr);
    EXPECT_NE(cache.find("c", 1), nullptr);
}

} // namespace
} // namespace quvira::server::testing
