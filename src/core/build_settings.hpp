#pragma once

#include "result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quvira {

// One page constant that a build may override, e.g. PUBLIC_SERVER; an empty value keeps the
// page's own literal.
struct BuildSetting {
    std::string constant;
    std::string value;
};

// The page constants a build sets: the four build options, in the order of the page's
// build-settings block, then the version, which the build takes from the project.
const std::vector<std::string>& build_setting_constants();

// Replaces the string literal of `const NAME = "...";` for every setting with a value.
// Fails when such a line is missing or appears more than once.
Result<std::string> apply_build_settings(std::string_view script,
                                         const std::vector<BuildSetting>& settings);

// A JSON (and so JavaScript) string literal of the text, quotes included.
std::string json_string_literal(std::string_view text);

} // namespace quvira
