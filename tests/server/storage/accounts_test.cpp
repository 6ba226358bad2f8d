/*
 * Runs account storage tests against each engine named by the parameter ("sqlite" and "postgres")
 * through the EngineTest fixture's storage_ and its must() helper. The tests cover users with
 * unique name keys, profile and password updates, login tokens with last-use times, a password
 * change that ends other tokens, counting failed sign-ins in a time window, and purging. Expected
 * refusals come back as Outcome values (conflict, not_found) rather than as errors. Each test
 * starts from the storage the fixture provides and builds rows with make_user and make_todo.
 */
#include "storage_fixture.hpp"

namespace quvira::server::testing {
namespace {

using AccountsTest = EngineTest;

TEST_P(AccountsTest, UserNamesAreUniqueByKeyAndProfilesRoundTrip) {
    UserRow alice = make_user("u-alice", "alice");
    EXPECT_EQ(must(storage_->create_user(alice)), Outcome::done);

    UserRow same_key = make_user("u-other", "alice");
    // This row differs from alice's only in id and in the case of its username. The conflict shows
    // the uniqueness check does not depend on the letters' case, and the next line shows nothing
    // was stored under u-other.
    same_key.username = "ALICE";
    EXPECT_EQ(must(storage_->create_user(same_key)), Outcome::conflict);
    EXPECT_FALSE(must(storage_->find_user("u-other")));

    auto by_key = must(storage_->find_user_by_key("alice"));
    ASSERT_TRUE(by_key);
    EXPECT_EQ(by_key->id, "u-alice");
    EXPECT_EQ(by_key->username, "alice");
    EXPECT_EQ(by_key->display_name, "alice display");
    EXPECT_EQ(by_key->password_hash, alice.password_hash);
    EXPECT_EQ(by_key->ai.sealed_api_key, alice.ai.sealed_api_key); // bytes with NUL and 0xff
    EXPECT_EQ(by_key->created_at, alice.created_at);
    EXPECT_FALSE(must(storage_->find_user_by_key("bob")));

    // The length 4 is given explicitly so the embedded NUL stays in the key; constructing from a
    // plain C string would stop at it.
    AiSettings ai{"http://127.0.0.1:9/v1", "local-model", std::string("\xff\x00\x10k", 4)};
    EXPECT_EQ(must(storage_->update_profile("u-alice", "Alice A.", ai)), Outcome::done);
    auto updated = must(storage_->find_user("u-alice"));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->display_name, "Alice A.");
    EXPECT_EQ(updated->ai.base_url, ai.base_url);
    EXPECT_EQ(updated->ai.model, ai.model);
    EXPECT_EQ(updated->ai.sealed_api_key, ai.sealed_api_key);
    // The profile update leaves the username key untouched.
    EXPECT_EQ(updated->username_key, "alice");

    // An unknown user id gives not_found as a value, not an error, for both kinds of update.
    EXPECT_EQ(must(storage_->update_profile("u-nobody", "x", ai)), Outcome::not_found);
    EXPECT_EQ(must(storage_->update_password_hash("u-nobody", "h")), Outcome::not_found);
    EXPECT_EQ(must(storage_->update_password_hash("u-alice", "rehashed")), Outcome::done);
    EXPECT_EQ(must(storage_->find_user("u-alice"))->password_hash, "rehashed");
}

TEST_P(AccountsTest, TokensAreInsertedFoundTouchedAndDeleted) {
    must(storage_->create_user(make_user("u-alice", "alice")));

    EXPECT_EQ(must(storage_->insert_token("hash-1", "u-alice", 1000)), Outcome::done);
    // A repeated hash is a conflict even with a different time. A token for an unknown user is
    // not_found, so every token needs an existing user.
    EXPECT_EQ(must(storage_->insert_token("hash-1", "u-alice", 2000)), Outcome::conflict);
    EXPECT_EQ(must(storage_->insert_token("hash-2", "u-nobody", 1000)), Outcome::not_found);

    auto found = must(storage_->find_token("hash-1"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->user_id, "u-alice");
    // last_used starts at the time given when the token was inserted.
    EXPECT_EQ(found->last_used, 1000);

    EXPECT_EQ(must(storage_->touch_token("hash-1", 5000)), Outcome::done);
    EXPECT_EQ(must(storage_->find_token("hash-1"))->last_used, 5000);
    EXPECT_EQ(must(storage_->touch_token("hash-unknown", 5000)), Outcome::not_found);

    EXPECT_EQ(must(storage_->delete_token("hash-1")), Outcome::done);
    EXPECT_FALSE(must(storage_->find_token("hash-1")));
    // Deleting a token that is already gone reports not_found.
    EXPECT_EQ(must(storage_->delete_token("hash-1")), Outcome::not_found);
}

TEST_P(AccountsTest, ChangePasswordEndsEveryOtherTokenOfTheAccountOnly) {
    must(storage_->create_user(make_user("u-alice", "alice")));
    must(storage_->create_user(make_user("u-bob", "bob")));
    for (const char* hash : {"a-1", "a-2", "a-3"}) {
        must(storage_->insert_token(hash, "u-alice", 100));
    }
    must(storage_->insert_token("b-1", "u-bob", 100));

    // The third argument names the one token of the account that survives; a-1 and a-3 go, and
    // bob's b-1 stays.
    EXPECT_EQ(must(storage_->change_password("u-alice", "new-hash", "a-2")), Outcome::done);

    EXPECT_EQ(must(storage_->find_user("u-alice"))->password_hash, "new-hash");
    EXPECT_FALSE(must(storage_->find_token("a-1")));
    EXPECT_TRUE(must(storage_->find_token("a-2")));
    EXPECT_FALSE(must(storage_->find_token("a-3")));
    EXPECT_TRUE(must(storage_->find_token("b-1")));
    EXPECT_NE(must(storage_->find_user("u-bob"))->password_hash, "new-hash");

    // An unknown account changes nothing, not even the tokens it names.
    EXPECT_EQ(must(storage_->change_password("u-nobody", "x", "b-1")), Outcome::not_found);
    EXPECT_TRUE(must(storage_->find_token("b-1")));
}

TEST_P(AccountsTest, FailedSignInsAreCountedPerNameWithinTheWindow) {
    for (Millis at : {100, 200, 300, 400}) {
        must(storage_->record_failed_login("alice", at));
    }
    must(storage_->record_failed_login("bob", 300));

    struct Case {
        const char* key;
        Millis since;
        int expected;
    };
    // Failures are at 100, 200, 300 and 400, and since is inclusive. Since 200 counts 200, 300 and
    // 400, giving 3. Since 201 gives 2, and since 401 gives 0. Keys are counted separately, and an
    // unknown key counts 0.
    for (const Case& c : {Case{"alice", 0, 4}, Case{"alice", 200, 3}, Case{"alice", 201, 2},
                          Case{"alice", 401, 0}, Case{"bob", 0, 1}, Case{"carol", 0, 0}}) {
        EXPECT_EQ(must(storage_->count_failed_logins(c.key, c.since)), c.expected)
            << c.key << " since " << c.since;
    }

    // Clearing removes only alice's failures; bob's single one remains.
    EXPECT_EQ(must(storage_->clear_failed_logins("alice")), Outcome::done);
    EXPECT_EQ(must(storage_->count_failed_logins("alice", 0)), 0);
    EXPECT_EQ(must(storage_->count_failed_logins("bob", 0)), 1);
}

TEST_P(AccountsTest, PurgeRemovesUnusedTokensAndOldFailures) {
    must(storage_->create_user(make_user("u-alice", "alice")));
    must(storage_->insert_token("old", "u-alice", 1000));
    must(storage_->insert_token("recent", "u-alice", 1000));
    must(storage_->touch_token("recent", 9000));
    must(storage_->record_failed_login("alice", 1000));
    must(storage_->record_failed_login("alice", 9000));

    // With both cutoffs at 5000, "old" (last used at 1000) and the failure at 1000 go. "recent",
    // touched at 9000, and the failure at 9000 stay, so one failure is left.
    EXPECT_EQ(must(storage_->purge(5000, 5000)), Outcome::done);

    EXPECT_FALSE(must(storage_->find_token("old")));
    EXPECT_TRUE(must(storage_->find_token("recent")));
    EXPECT_EQ(must(storage_->count_failed_logins("alice", 0)), 1);
}

// The lambda names each instance after its engine parameter, giving one copy of every test per
// engine.
INSTANTIATE_TEST_SUITE_P(Engines, AccountsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace quvira::server::testing
