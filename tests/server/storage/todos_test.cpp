#include "storage_fixture.hpp"

#include <functional>

namespace quvira::server::testing {
namespace {

class TodosTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skipped base SetUp leaves storage_ null, so returning here avoids dereferencing it.
        if (IsSkipped()) {
            return;
        }
        must(storage_->create_user(make_user("u-alice", "alice")));
        must(storage_->create_user(make_user("u-bob", "bob")));
    }

    // Returns the ids in the order list_todos gives them; must fails the test if listing fails.
    std::vector<std::string> listed_ids(const std::string& owner) {
        std::vector<std::string> ids;
        for (const auto& todo : must(storage_->list_todos(owner))) {
            ids.push_back(todo.id);
        }
        return ids;
    }
};

TEST_P(TodosTest, CreatedTodosAreListedWholeInCreationOrder) {
    TodoRow first = make_todo("t-1", "u-alice", 1000);
    TodoRow second = make_todo("t-2", "u-alice", 2000);
    second.time_millis = std::nullopt;
    second.time_text = std::nullopt;
    second.location = std::nullopt;
    second.note = std::nullopt;
    second.source_text = std::nullopt;
    second.completed_at = 1'760'000'000'999.25;
    // The to-dos are given in reverse but listed by created_at: t-1 (1000) before t-2 (2000). The
    // second one also checks that empty optionals and a fractional completed_at round trip.
    EXPECT_EQ(must(storage_->create_todos({second, first}, {})), Outcome::done);

    auto listed = must(storage_->list_todos("u-alice"));
    ASSERT_EQ(listed.size(), 2u);
    expect_same_todo(listed[0], first);
    expect_same_todo(listed[1], second);
    auto found = must(storage_->find_todo("u-alice", "t-2"));
    ASSERT_TRUE(found);
    expect_same_todo(*found, second);
    // Listing an owner who has no to-dos gives an empty list, not an error.
    EXPECT_TRUE(must(storage_->list_todos("u-bob")).empty());
}

TEST_P(TodosTest, PatchChangesOnlyTheFieldsItSets) {
    struct Case {
        const char* name;
        std::function<void(TodoPatch&)> patch;
        std::function<void(TodoRow&)> expect;
    };
    const std::vector<Case> cases = {
        {"nothing", [](TodoPatch&) {}, [](TodoRow&) {}},
        {"content", [](TodoPatch& p) { p.content = "new"; }, [](TodoRow& t) { t.content = "new"; }},
        {"time set", [](TodoPatch& p) { p.time_millis = std::optional(42.5); },
         [](TodoRow& t) { t.time_millis = 42.5; }},
        {"time null", [](TodoPatch& p) { p.time_millis = std::optional<double>(); },
         [](TodoRow& t) { t.time_millis = std::nullopt; }},
        {"time text null", [](TodoPatch& p) { p.time_text = std::optional<std::string>(); },
         [](TodoRow& t) { t.time_text = std::nullopt; }},
        {"location", [](TodoPatch& p) { p.location = std::optional<std::string>("home"); },
         [](TodoRow& t) { t.location = "home"; }},
        {"importance", [](TodoPatch& p) { p.importance = "low"; },
         [](TodoRow& t) { t.importance = "low"; }},
        {"necessity", [](TodoPatch& p) { p.necessity = "could"; },
         [](TodoRow& t) { t.necessity = "could"; }},
        {"note null", [](TodoPatch& p) { p.note = std::optional<std::string>(); },
         [](TodoRow& t) { t.note = std::nullopt; }},
        {"completed", [](TodoPatch& p) { p.completed_at = std::optional(1'760'000'000'001.0); },
         [](TodoRow& t) { t.completed_at = 1'760'000'000'001.0; }},
        {"several",
         [](TodoPatch& p) {
             p.content = "both";
             p.location = std::optional<std::string>();
             p.completed_at = std::optional(7.0);
         },
         [](TodoRow& t) {
             t.content = "both";
             t.location = std::nullopt;
             t.completed_at = 7.0;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh to-do, from t-0 to t-10, so an earlier patch cannot leak into a
        // later case.
        TodoRow original = make_todo("t-" + std::to_string(n++), "u-alice", 1000);
        ASSERT_EQ(must(storage_->create_todos({original}, {})), Outcome::done);
        TodoPatch patch;
        c.patch(patch);
        EXPECT_EQ(must(storage_->update_todo("u-alice", original.id, patch, 5000)), Outcome::done);
        TodoRow expected = original;
        c.expect(expected);
        // updated_at takes the patch time even in the "nothing" case. Assigning an empty optional
        // to a patch field, as the "null" cases do, clears the stored value, while a field left
        // untouched keeps it.
        expected.updated_at = 5000;
        auto stored = must(storage_->find_todo("u-alice", original.id));
        ASSERT_TRUE(stored);
        expect_same_todo(*stored, expected);
    }
}

TEST_P(TodosTest, ImagesKeepTheirOrderAndAreReplacedOnlyWhenThePatchSetsThem) {
    // Eleven bytes with NULs and a high byte, given by length so the string is not cut at the
    // first NUL.
    std::string png_bytes("\x89PNG\r\n\x1a\n\x00\x00\xff", 11);
    TodoRow todo = make_todo("t-1", "u-alice", 1000);
    // The order c, a, b differs from both the id order and the order of images, so a kept order
    // can only come from image_ids.
    todo.image_ids = {"i-c", "i-a", "i-b"};
    std::vector<ImageRow> images = {make_image("i-a", "u-alice", "a"),
                                    make_image("i-b", "u-alice", "b"),
                                    make_image("i-c", "u-alice", png_bytes)};
    ASSERT_EQ(must(storage_->create_todos({todo}, images)), Outcome::done);

    EXPECT_EQ(must(storage_->list_todos("u-alice"))[0].image_ids, todo.image_ids);
    auto image = must(storage_->find_image("u-alice", "i-c"));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes, png_bytes);
    EXPECT_EQ(image->content_type, "image/png");
    EXPECT_EQ(image->owner_id, "u-alice");

    TodoPatch keep;
    keep.content = "edited";
    // A patch without images leaves both the list and the stored images as they were.
    must(storage_->update_todo("u-alice", "t-1", keep, 2000));
    EXPECT_EQ(must(storage_->find_todo("u-alice", "t-1"))->image_ids, todo.image_ids);

    TodoPatch replace;
    replace.images =
        std::vector<ImageRow>{make_image("i-e", "u-alice", "e"), make_image("i-d", "u-alice", "d")};
    EXPECT_EQ(must(storage_->update_todo("u-alice", "t-1", replace, 3000)), Outcome::done);
    EXPECT_EQ(must(storage_->find_todo("u-alice", "t-1"))->image_ids,
              (std::vector<std::string>{"i-e", "i-d"}));
    // Replacing the list drops the old images, so i-a is no longer found.
    EXPECT_FALSE(must(storage_->find_image("u-alice", "i-a")));
    EXPECT_EQ(must(storage_->find_image("u-alice", "i-d"))->bytes, "d");
}

TEST_P(TodosTest, APatchThatCannotStoreItsImagesChangesNothing) {
    TodoRow first = make_todo("t-1", "u-alice", 1000);
    first.image_ids = {"i-1"};
    TodoRow second = make_todo("t-2", "u-alice", 2000);
    second.image_ids = {"i-2"};
    must(storage_->create_todos({first, second}, {make_image("i-1", "u-alice", "one"),
                                                  make_image("i-2", "u-alice", "two")}));

    TodoPatch patch;
    patch.content = "should not stay";
    patch.images = std::vector<ImageRow>{make_image("i-new", "u-alice", "new"),
                                         make_image("i-2", "u-alice", "taken id")};
    // i-2 already belongs to t-2, so the patch is a conflict and none of it is kept: not the
    // content change and not i-new.
    EXPECT_EQ(must(storage_->update_todo("u-alice", "t-1", patch, 5000)), Outcome::conflict);

    expect_same_todo(*must(storage_->find_todo("u-alice", "t-1")), first);
    EXPECT_EQ(must(storage_->find_image("u-alice", "i-1"))->bytes, "one");
    // t-2's image keeps its original bytes even though the refused patch reused its id.
    EXPECT_EQ(must(storage_->find_image("u-alice", "i-2"))->bytes, "two");
    EXPECT_FALSE(must(storage_->find_image("u-alice", "i-new")));
}

TEST_P(TodosTest, EveryChangeOfAListRaisesItsOwnersListVersionOnly) {
    // The list version is read through a token of each account.
    must(storage_->insert_token("tok-alice", "u-alice", 1));
    must(storage_->insert_token("tok-bob", "u-bob", 1));
    auto version = [&](const std::string& token) {
        return must(storage_->find_token(token))->list_version;
    };
    if (GetParam() == "postgres") {
        // Kept by SQLite only: on a shared database the counter would make an account's
        // writes wait for each other.
        EXPECT_FALSE(version("tok-alice"));
        return;
    }
    std::optional<std::int64_t> seen = version("tok-alice");
    ASSERT_TRUE(seen);
    const std::optional<std::int64_t> bobs = version("tok-bob");
    // Checks that alice's version rose above the last value seen exactly when raised is true and
    // never fell, then keeps the new value for the next step.
    auto expect_raised = [&](bool raised, const char* step) {
        std::optional<std::int64_t> now = version("tok-alice");
        // An ASSERT inside the lambda only returns from the lambda, so the test goes on after a
        // missing version.
        ASSERT_TRUE(now) << step;
        EXPECT_EQ(*now > *seen, raised) << step;
        EXPECT_GE(*now, *seen) << step;
        seen = now;
    };

    TodoRow todo = make_todo("t-1", "u-alice", 1000);
    must(storage_->create_todos({todo}, {}));
    expect_raised(true, "create");
    TodoPatch patch;
    patch.completed_at = std::optional<double>(5.0);
    must(storage_->update_todo("u-alice", "t-1", patch, 2000));
    expect_raised(true, "update");
    patch.images = std::vector<ImageRow>{make_image("i-1", "u-alice", "x")};
    must(storage_->update_todo("u-alice", "t-1", patch, 2500));
    expect_raised(true, "images replaced");
    must(storage_->delete_todo("u-alice", "t-1", 3000));
    expect_raised(true, "delete");
    // A since of 0 covers the deletion at 3000, so the restore succeeds.
    must(storage_->restore_todo("u-alice", "t-1", TodoPatch{}, 0, 4000));
    expect_raised(true, "restore");

    // These three calls change nothing (an unknown id, another owner, a duplicate id), so none of
    // them may raise a version, and bob's version never moves.
    EXPECT_EQ(must(storage_->update_todo("u-alice", "nope", patch, 5000)), Outcome::not_found);
    EXPECT_EQ(must(storage_->delete_todo("u-bob", "t-1", 5000)), Outcome::not_found);
    EXPECT_EQ(must(storage_->create_todos({make_todo("t-1", "u-alice", 5000)}, {})),
              Outcome::conflict);
    expect_raised(false, "changes that did not happen");
    EXPECT_EQ(version("tok-bob"), bobs);
}

TEST_P(TodosTest, AnotherOwnerCannotReachATodoOrItsImages) {
    TodoRow todo = make_todo("t-1", "u-alice", 1000);
    todo.image_ids = {"i-1"};
    must(storage_->create_todos({todo}, {make_image("i-1", "u-alice", "x")}));

    TodoPatch patch;
    patch.content = "taken over";
    // Bob sees neither alice's to-do nor its image, and his writes to it report not_found, the
    // same as for an id that does not exist.
    EXPECT_FALSE(must(storage_->find_todo("u-bob", "t-1")));
    EXPECT_FALSE(must(storage_->find_image("u-bob", "i-1")));
    EXPECT_EQ(must(storage_->update_todo("u-bob", "t-1", patch, 2000)), Outcome::not_found);
    EXPECT_EQ(must(storage_->delete_todo("u-bob", "t-1", 2000)), Outcome::not_found);
    EXPECT_TRUE(must(storage_->list_todos("u-bob")).empty());
    // Alice's to-do is unchanged after bob's attempts.
    expect_same_todo(*must(storage_->find_todo("u-alice", "t-1")), todo);
}

TEST_P(TodosTest, CreateIsAllOrNothing) {
    must(storage_->create_todos({make_todo("t-1", "u-alice", 1000)}, {}));

    TodoRow fresh = make_todo("t-2", "u-alice", 2000);
    fresh.image_ids = {"i-2"};
    // t-2 and its image are new but t-1 already exists, so the whole call is a conflict and
    // neither t-2 nor i-2 is stored.
    EXPECT_EQ(must(storage_->create_todos({fresh, make_todo("t-1", "u-alice", 3000)},
                                          {make_image("i-2", "u-alice", "x")})),
              Outcome::conflict);
    EXPECT_EQ(listed_ids("u-alice"), std::vector<std::string>{"t-1"});
    EXPECT_FALSE(must(storage_->find_image("u-alice", "i-2")));

    // An image of another owner, one that no to-do names, or a to-do naming an image that was
    // not given: refused as a whole.
    TodoRow mixed = make_todo("t-3", "u-alice", 4000);
    mixed.image_ids = {"i-3"};
    // These refusals come back as a failed Result rather than as an Outcome, so the Result itself
    // is checked instead of being passed through must.
    EXPECT_FALSE(storage_->create_todos({mixed}, {make_image("i-3", "u-bob", "x")}));
    EXPECT_FALSE(storage_->create_todos({make_todo("t-4", "u-alice", 4000)},
                                        {make_image("i-4", "u-alice", "x")}));
    TodoRow dangling = make_todo("t-5", "u-alice", 4000);
    dangling.image_ids = {"i-not-given"};
    EXPECT_FALSE(storage_->create_todos({dangling}, {}));
    EXPECT_EQ(listed_ids("u-alice"), std::vector<std::string>{"t-1"});
}

TEST_P(TodosTest, DeletedTodoComesBackWholeWithinTheGraceOnly) {
    TodoRow todo = make_todo("t-1", "u-alice", 1000);
    todo.image_ids = {"i-1", "i-2"};
    must(storage_->create_todos(
        {todo}, {make_image("i-1", "u-alice", "one"), make_image("i-2", "u-alice", "two")}));
    must(storage_->create_todos({make_todo("t-2", "u-alice", 2000)}, {}));

    // A second delete of the same to-do is not_found. A deleted to-do is hidden from find, list
    // and update, and so are its images.
    EXPECT_EQ(must(storage_->delete_todo("u-alice", "t-1", 10'000)), Outcome::done);
    EXPECT_EQ(must(storage_->delete_todo("u-alice", "t-1", 10'001)), Outcome::not_found);
    EXPECT_EQ(listed_ids("u-alice"), std::vector<std::string>{"t-2"});
    EXPECT_FALSE(must(storage_->find_todo("u-alice", "t-1")));
    EXPECT_FALSE(must(storage_->find_image("u-alice", "i-1")));
    TodoPatch edit;
    edit.content = "edit of a deleted to-do";
    EXPECT_EQ(must(storage_->update_todo("u-alice", "t-1", edit, 10'002)), Outcome::not_found);

    TodoPatch restore;
    restore.completed_at = std::optional(9'000.0);
    // Deleted before the grace began, by another owner, or never deleted: nothing to restore.
    EXPECT_EQ(must(storage_->restore_todo("u-alice", "t-1", restore, 10'001, 11'000)),
              Outcome::not_found);
    EXPECT_EQ(must(storage_->restore_todo("u-bob", "t-1", restore, 0, 11'000)), Outcome::not_found);
    EXPECT_EQ(must(storage_->restore_todo("u-alice", "t-2", restore, 0, 11'000)),
              Outcome::not_found);

    // The fourth argument is the start of the grace. 10,000 equals the deletion time and is
    // accepted, while 10,001 above was refused, so a deletion made at the start of the grace
    // counts as inside it.
    EXPECT_EQ(must(storage_->restore_todo("u-alice", "t-1", restore, 10'000, 11'000)),
              Outcome::done);
    // Restoring applies the patch (completed_at 9,000), sets updated_at to the fifth argument and
    // brings back both images.
    TodoRow expected = todo;
    expected.completed_at = 9'000.0;
    expected.updated_at = 11'000;
    expect_same_todo(*must(storage_->find_todo("u-alice", "t-1")), expected);
    EXPECT_EQ(must(storage_->find_image("u-alice", "i-2"))->bytes, "two");
    // t-1 is listed again in created_at order, ahead of t-2.
    EXPECT_EQ(listed_ids("u-alice"), (std::vector<std::string>{"t-1", "t-2"}));
}

TEST_P(TodosTest, PurgeRemovesTodosDeletedBeforeTheInstantWithTheirImages) {
    TodoRow old_one = make_todo("t-old", "u-alice", 1000);
    old_one.image_ids = {"i-old"};
    TodoRow recent = make_todo("t-recent", "u-alice", 1000);
    recent.image_ids = {"i-recent"};
    must(storage_->create_todos(
        {old_one, recent, make_todo("t-live", "u-alice", 1000)},
        {make_image("i-old", "u-alice", "o"), make_image("i-recent", "u-alice", "r")}));
    must(storage_->delete_todo("u-alice", "t-old", 5'000));
    must(storage_->delete_todo("u-alice", "t-recent", 20'000));

    // Only t-old was deleted before 10,000; t-recent, deleted at 20,000, and the never-deleted
    // t-live stay.
    EXPECT_EQ(must(storage_->purge(10'000, 0)), Outcome::done);

    EXPECT_EQ(must(storage_->restore_todo("u-alice", "t-old", {}, 0, 30'000)), Outcome::not_found);
    EXPECT_EQ(must(storage_->restore_todo("u-alice", "t-recent", {}, 0, 30'000)), Outcome::done);
    // t-live and t-recent share created_at 1000, so created_at alone does not decide this order.
    EXPECT_EQ(listed_ids("u-alice"), (std::vector<std::string>{"t-live", "t-recent"}));
    // The purged to-do's id and its image's id are free again: both rows are gone.
    TodoRow again = make_todo("t-old", "u-alice", 40'000);
    again.image_ids = {"i-old"};
    EXPECT_EQ(must(storage_->create_todos({again}, {make_image("i-old", "u-alice", "new")})),
              Outcome::done);
    EXPECT_EQ(must(storage_->find_image("u-alice", "i-old"))->bytes, "new");
}

// The name generator adds the engine to each test name, so results read as .../sqlite and
// .../postgres.
INSTANTIATE_TEST_SUITE_P(Engines, TodosTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace quvira::server::testing
