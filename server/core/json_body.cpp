/*
 * Turns a raw request body into one JSON object and reads typed fields out of it. Each problem is
 * refused at once with status 400 and a user-facing text. parse_object runs its checks in a fixed
 * order: UTF-8 first, then a cheap nesting scan, then the full parse, then the object check, so
 * each failure gets its own message. The readers tell an absent field from one of the wrong type.
 * The nullable readers also tell JSON null apart, so a caller can separate "leave unchanged" from
 * "clear".
 */
#include "json_body.hpp"

#include "messages.hpp"
#include "utf8.hpp"

namespace quvira::server {
namespace {

// Deeper nesting than any body of the contract needs; refused before the parser sees it.
constexpr int max_depth = 32;

// Counts bracket depth without parsing and ignores brackets inside strings. Escapes are tracked so
// that an escaped quote does not end a string: `{"a":"[[\"["}` only reaches depth 1. Closers can
// push depth below zero; malformed JSON like that is left for the parser to reject.
bool nesting_within_limit(std::string_view body) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : body) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // The 33rd open bracket refuses the body, so exactly 32 levels pass.
            if (++depth > max_depth) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

} // namespace

Checked<nlohmann::json> parse_object(std::string_view body) {
    if (!valid_utf8(body)) {
        return Refusal{400, messages::not_utf8};
    }
    if (!nesting_within_limit(body)) {
        return Refusal{400, messages::not_json};
    }
    // With no callback and exceptions off, a syntax error gives back a discarded value instead of
    // throwing.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        return Refusal{400, messages::not_json};
    }
    if (!parsed.is_object()) {
        return Refusal{400, messages::not_object};
    }
    return parsed;
}

Refusal wrong_type(std::string_view field) {
    return Refusal{400, "字段“" + std::string(field) + "”类型不正确"};
}

Checked<std::optional<std::string>> read_string(const nlohmann::json& object, const char* name,
                                                std::string_view label) {
    auto found = object.find(name);
    if (found == object.end()) {
        return std::optional<std::string>{};
    }
    if (!found->is_string()) {
        // An empty label falls back to the key itself, so top-level fields need no label.
        return wrong_type(label.empty() ? std::string_view(name) : label);
    }
    return std::optional<std::string>{found->get<std::string>()};
}

Checked<std::optional<std::optional<std::string>>>
read_nullable_string(const nlohmann::json& object, const char* name) {
    using Value = std::optional<std::optional<std::string>>;
    auto found = object.find(name);
    if (found == object.end()) {
        return Value{};
    }
    // Null is tested before the type, so null counts as present and cleared rather than as the
    // wrong type.
    if (found->is_null()) {
        return Value{std::optional<std::string>{}};
    }
    if (!found->is_string()) {
        return wrong_type(name);
    }
    return Value{found->get<std::string>()};
}

Checked<std::optional<std::optional<double>>> read_nullable_number(const nlohmann::json& object,
                                                                   const char* name) {
    using Value = std::optional<std::optional<double>>;
    auto found = object.find(name);
    if (found == object.end()) {
        return Value{};
    }
    if (found->is_null()) {
        return Value{std::optional<double>{}};
    }
    // Integers and floats both pass here; get<double> converts integers.
    if (!found->is_number()) {
        return wrong_type(name);
    }
    return Value{found->get<double>()};
}

} // namespace quvira::server
