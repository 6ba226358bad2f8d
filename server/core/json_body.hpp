#pragma once

#include "checked.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quvira::server {

// A request body that must be one JSON object of well-formed UTF-8.
Checked<nlohmann::json> parse_object(std::string_view body);

// "字段“name”类型不正确": the refusal of a field whose JSON type is wrong.
Refusal wrong_type(std::string_view field);

// Field readers: absent is nullopt; a present field of another type is refused, naming it
// (`label` when given, for nested fields such as "ai.model").
Checked<std::optional<std::string>> read_string(const nlohmann::json& object, const char* name,
                                                std::string_view label = {});
// Outer nullopt: absent; inner nullopt: null.
Checked<std::optional<std::optional<std::string>>>
read_nullable_string(const nlohmann::json& object, const char* name);
Checked<std::optional<std::optional<double>>> read_nullable_number(const nlohmann::json& object,
                                                                   const char* name);

} // namespace quvira::server
