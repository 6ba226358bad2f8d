#pragma once

#include "storage.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace quvira::server::testing {

// The value of a call that must succeed; a failure ends the test with the engine's message.
template <class T> T must(Result<T> result) {
    if (!result) {
        throw std::runtime_error("storage call failed: " + result.error());
    }
    return std::move(result.value());
}

// A folder removed with everything in it when the test ends.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Empties every table of the PostgreSQL database at url (the schema stays).
void clear_postgres(const std::string& url);

// One suite, run against each engine: "sqlite" (a file in a scratch folder) and "postgres"
// (the database named by QUVIRA_TEST_DATABASE_URL, emptied before each test).
class EngineTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override;
    Result<std::unique_ptr<Storage>> open_engine();

    std::unique_ptr<ScratchDir> scratch_;
    std::string database_url_;
    std::unique_ptr<Storage> storage_;
};

UserRow make_user(const std::string& id, const std::string& name);
TodoRow make_todo(const std::string& id, const std::string& owner_id, Millis created_at);
ImageRow make_image(const std::string& id, const std::string& owner_id, std::string bytes);

// Every stored field of two to-dos, compared one by one so a failure names the field.
void expect_same_todo(const TodoRow& actual, const TodoRow& expected);

} // namespace quvira::server::testing
