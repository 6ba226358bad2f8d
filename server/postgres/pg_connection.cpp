/*
 * Wraps libpq for the storage code. Params collects each statement parameter as an optional string
 * with its wire format (0 text, 1 binary); exec and Session::run pass these to PQexecParams or
 * PQexecPrepared. checked turns any status other than command-ok or tuples-ok into a one-line
 * DbError. Rows owns the PGresult and converts fields on demand, throwing DbError when a number
 * does not parse completely. Session::run prepares each distinct statement text once per
 * connection and reuses it afterwards.
 */
#include "pg_connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

namespace quvira::server::pg {

namespace {

// to_chars writes an integer in decimal, or the shortest digits that read back to the same double;
// 64 chars is more than either needs.
template <class Number> std::string format_number(Number value) {
    std::array<char, 64> buffer{};
    // Shortest text that reads back as the same value.
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), end);
}

// Accepts only when from_chars consumes the whole field: "12" parses as an integer, while "12.5"
// stops at the dot and throws.
template <class Number> Number parse_number(const char* text, int length) {
    Number value{};
    auto [end, error] = std::from_chars(text, text + length, value);
    if (error != std::errc() || end != text + length) {
        throw DbError("unexpected number in an answer: " + std::string(text, length));
    }
    return value;
}

} // namespace

Params& Params::text(std::string_view value) {
    values_.emplace_back(std::string(value));
    // Format 0 sends the value as text for the server to parse into the placeholder's type, which
    // is how integer, real and boolean reach their columns.
    formats_.push_back(0);
    return *this;
}

Params& Params::bytes(std::string_view value) {
    values_.emplace_back(std::string(value));
    // Format 1 hands the bytes over raw, so a bytea value needs no escaping and may hold zero
    // bytes.
    formats_.push_back(1);
    return *this;
}

Params& Params::integer(std::int64_t value) {
    return text(format_number(value));
}

Params& Params::real(double value) {
    return text(format_number(value));
}

Params& Params::boolean(bool value) {
    return text(value ? "true" : "false");
}

Params& Params::null() {
    values_.emplace_back(std::nullopt);
    formats_.push_back(0);
    return *this;
}

Params& Params::maybe_text(const std::optional<std::string>& value) {
    return value ? text(*value) : null();
}

Params& Params::maybe_real(const std::optional<double>& value) {
    return value ? real(*value) : null();
}

int Rows::changed() const {
    const char* count = PQcmdTuples(result_.get());
    // PQcmdTuples answers an empty string for commands that report no count, which yields 0
    // instead of a parse error.
    return count != nullptr && *count != '\0' ? parse_number<int>(count, std::strlen(count)) : 0;
}

std::string Rows::text(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       PQgetlength(result_.get(), row, column));
}

std::optional<std::string> Rows::maybe_text(int row, int column) const {
    if (is_null(row, column)) {
        return std::nullopt;
    }
    return text(row, column);
}

std::int64_t Rows::integer(int row, int column) const {
    return parse_number<std::int64_t>(PQgetvalue(result_.get(), row, column),
                                      PQgetlength(result_.get(), row, column));
}

std::optional<double> Rows::maybe_real(int row, int column) const {
    if (is_null(row, column)) {
        return std::nullopt;
    }
    return parse_number<double>(PQgetvalue(result_.get(), row, column),
                                PQgetlength(result_.get(), row, column));
}

std::string Rows::bytes(int row, int column) const {
    std::size_t length = 0;
    // In a text-format answer a bytea arrives escaped; PQunescapeBytea decodes it into a libpq
    // buffer that must be freed with PQfreemem after copying.
    auto* raw = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)), &length);
    if (raw == nullptr) {
        throw DbError("out of memory reading bytes");
    }
    std::string value(reinterpret_cast<const char*>(raw), length);
    PQfreemem(raw);
    return value;
}

namespace {

struct Arguments {
    std::vector<const char*> values;
    std::vector<int> lengths;
};

Arguments arguments_of(const Params& params) {
    Arguments arguments;
    for (const auto& value : params.values()) {
        // These are pointers into params' strings, so params must outlive the call; a null pointer
        // is sent as SQL NULL.
        arguments.values.push_back(value ? value->c_str() : nullptr);
        arguments.lengths.push_back(value ? static_cast<int>(value->size()) : 0);
    }
    return arguments;
}

Rows checked(PGconn* conn, ResultPtr result) {
    auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // A null result has no message of its own, so the connection's message is used.
        const char* message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn);
        std::string text = message != nullptr ? message : "unknown error";
        // Trims the trailing newline, then joins the lines: "ERROR: x\nDETAIL: y\n" becomes
        // "ERROR: x DETAIL: y".
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        std::replace(text.begin(), text.end(), '\n', ' '); // one line, detail included
        throw DbError(text.empty() ? "the database did not answer" : text);
    }
    return Rows(std::move(result));
}

} // namespace

Rows exec(PGconn* conn, const char* sql, const Params& params, bool binary_result) {
    auto arguments = arguments_of(params);
    return checked(
        conn, ResultPtr(PQexecParams(conn, sql, static_cast<int>(arguments.values.size()), nullptr,
                                     arguments.values.data(), arguments.lengths.data(),
                                     params.formats().data(), binary_result ? 1 : 0)));
}

Rows Session::run(const char* sql, const Params& params, bool binary_result) {
    auto found = prepared_.find(sql);
    if (found == prepared_.end()) {
        // Names are numbered by the cache size, so the third distinct statement on a connection
        // becomes quvira_2. A failed prepare throws before emplace and leaves no entry; the
        // parameter count comes from this first call, and the server infers the types.
        std::string name = "quvira_" + std::to_string(prepared_.size());
        checked(conn_.get(),
                ResultPtr(PQprepare(conn_.get(), name.c_str(), sql,
                                    static_cast<int>(params.values().size()), nullptr)));
        found = prepared_.emplace(sql, std::move(name)).first;
    }
    auto arguments = arguments_of(params);
    return checked(conn_.get(),
                   ResultPtr(PQexecPrepared(conn_.get(), found->second.c_str(),
                                            static_cast<int>(arguments.values.size()),
                                            arguments.values.data(), arguments.lengths.data(),
                                            params.formats().data(), binary_result ? 1 : 0)));
}

} // namespace quvira::server::pg
