#pragma once

#include "result.hpp"

#include <cstdint>
#include <libpq-fe.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quvira::server::pg {

// A failed libpq call inside one storage call; turned into an error value at the engine's edge.
struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FinishConn {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, FinishConn>;

struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;

// Parameters of one statement, all sent apart from the SQL text: strings as text, bytes as
// binary (bytea), null as null.
class Params {
  public:
    Params& text(std::string_view value);
    Params& bytes(std::string_view value);
    Params& integer(std::int64_t value);
    Params& real(double value);
    Params& boolean(bool value);
    Params& null();
    Params& maybe_text(const std::optional<std::string>& value);
    Params& maybe_real(const std::optional<double>& value);

    const std::vector<std::optional<std::string>>& values() const { return values_; }
    const std::vector<int>& formats() const { return formats_; }

  private:
    std::vector<std::optional<std::string>> values_;
    std::vector<int> formats_;
};

// The rows of one statement's answer.
class Rows {
  public:
    explicit Rows(ResultPtr result) : result_(std::move(result)) {}
    int size() const { return PQntuples(result_.get()); }
    int changed() const;
    bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column); }
    std::string text(int row, int column) const;
    std::optional<std::string> maybe_text(int row, int column) const;
    std::int64_t integer(int row, int column) const;
    std::optional<double> maybe_real(int row, int column) const;
    // A bytea column of a text-format answer.
    std::string bytes(int row, int column) const;

  private:
    ResultPtr result_;
};

// A connection and the statements it has prepared: a statement text is parsed and planned once
// per connection, not at every call.
class Session {
  public:
    explicit Session(ConnPtr conn) : conn_(std::move(conn)) {}
    PGconn* handle() const { return conn_.get(); }
    // sql is the cache key by address: a literal or a string that lives as long as the program.
    Rows run(const char* sql, const Params& params = {}, bool binary_result = false);

  private:
    ConnPtr conn_;
    std::unordered_map<const char*, std::string> prepared_;
};
using SessionPtr = std::unique_ptr<Session>;

// Runs one statement; throws DbError unless it succeeded.
Rows exec(PGconn* conn, const char* sql, const Params& params = {}, bool binary_result = false);

// The schema, migrated at open to the newest version this program knows.
void migrate(PGconn* conn);

} // namespace quvira::server::pg
