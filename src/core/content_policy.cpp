/*
 * Adds a script-src directive to a fixed content policy for each HTML document. The policy text is
 * split into directives, each a name with its sources. script-src is found or appended at the end,
 * and 'self' plus the hashes are added without repeats. The directives are then joined again with
 * "; ".
 */
#include "content_policy.hpp"

#include <algorithm>
#include <sstream>

namespace quvira {
namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> split_policy(std::string_view policy) {
    std::vector<Directive> directives;
    std::size_t start = 0;
    // Words are split on any whitespace. Empty segments, such as those from a trailing ";" or from
    // ";;", read no name and are dropped.
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) {
            end = policy.size();
        }
        std::istringstream words{std::string(policy.substr(start, end - start))};
        Directive directive;
        if (words >> directive.name) {
            for (std::string source; words >> source;) {
                directive.sources.push_back(source);
            }
            directives.push_back(std::move(directive));
        }
        start = end + 1;
    }
    return directives;
}

void add_source(Directive& directive, const std::string& source) {
    if (std::ranges::find(directive.sources, source) == directive.sources.end()) {
        directive.sources.push_back(source);
    }
}

} // namespace

std::string build_policy_header(std::string_view policy,
                                const std::vector<std::string>& script_hashes) {
    auto directives = split_policy(policy);
    // Names must match exactly, and only the first script-src is extended. For example,
    // "default-src 'self'" with hash H becomes "default-src 'self'; script-src 'self' H".
    auto script = std::ranges::find(directives, std::string("script-src"), &Directive::name);
    if (script == directives.end()) {
        directives.push_back({"script-src", {}});
        script = std::prev(directives.end());
    }
    add_source(*script, "'self'");
    for (const auto& hash : script_hashes) {
        add_source(*script, hash);
    }

    std::string header;
    for (const auto& directive : directives) {
        if (!header.empty()) {
            header += "; ";
        }
        header += directive.name;
        for (const auto& source : directive.sources) {
            header += ' ';
            header += source;
        }
    }
    return header;
}

} // namespace quvira
