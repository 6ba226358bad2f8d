/*
 * Rewrites string constants in the page script for a build. For each setting with a value, the
 * script is split into lines and the single line of the form `const NAME = "...";` is located. Its
 * quoted literal is then swapped for a JSON-escaped copy of the value. Positions come from the
 * current text, so each setting rescans the script as earlier settings left it.
 */
#include "build_settings.hpp"

#include <cstdio>

namespace quvira {
namespace {

struct Line {
    std::size_t begin;
    std::size_t end; // without the line break
};

// Every line is returned, including a final empty one when the text ends in a newline: "a\nb"
// gives {0,1} and {2,3}, and "" gives the single empty line {0,0}.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back({begin, end});
        begin = end + 1;
    }
    return lines;
}

// Where the literal of `const NAME = "...";` sits in the line, if this is such a line.
bool find_literal(std::string_view line, std::string_view constant, std::size_t& open,
                  std::size_t& close) {
    std::size_t i = line.find_first_not_of(" \t");
    const std::string prefix = "const " + std::string(constant) + " = \"";
    if (i == std::string_view::npos || line.substr(i, prefix.size()) != prefix) {
        return false;
    }
    // This is the index of the opening quote, which is the last character of the prefix.
    open = i + prefix.size() - 1;
    // A backslash skips the character after it, so an escaped quote as in "a\"b" does not end the
    // literal. The first unescaped quote must be followed straight by ";" for the line to count.
    for (std::size_t k = open + 1; k < line.size(); ++k) {
        if (line[k] == '\\') {
            ++k;
        } else if (line[k] == '"') {
            close = k;
            return line.substr(close + 1).starts_with(";");
        }
    }
    return false;
}

} // namespace

const std::vector<std::string>& build_setting_constants() {
    // DESKTOP_VERSION is no option: the build always sets it to the project version.
    static const std::vector<std::string> names{"PUBLIC_SERVER", "PUBLIC_IP", "DEFAULT_AI_BASE_URL",
                                                "GITHUB_API", "DESKTOP_VERSION"};
    return names;
}

std::string json_string_literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

Result<std::string> apply_build_settings(std::string_view script,
                                         const std::vector<BuildSetting>& settings) {
    std::string out(script);
    for (const auto& setting : settings) {
        if (setting.value.empty()) {
            continue;
        }
        int found = 0;
        std::size_t at = 0;
        std::size_t open = 0;
        std::size_t close = 0;
        // Lines are recomputed from `out` for every setting because an earlier replacement shifts
        // all later offsets. A setting listed twice matches its own rewritten line again, so the
        // later value wins.
        for (const auto& line : split_lines(out)) {
            std::size_t o = 0;
            std::size_t c = 0;
            if (find_literal(std::string_view(out).substr(line.begin, line.end - line.begin),
                             setting.constant, o, c)) {
                ++found;
                at = line.begin;
                open = o;
                close = c;
            }
        }
        if (found != 1) {
            return Result<std::string>::fail(
                "app.js: " + std::string(found == 0 ? "no line " : "more than one line ") +
                "`const " + setting.constant + " = \"...\";` for the build setting");
        }
        // The span from the opening quote through the closing quote is replaced. The escaped value
        // holds no raw line break, so the line stays one line for the next setting's scan.
        out.replace(at + open, close - open + 1, json_string_literal(setting.value));
    }
    return Result<std::string>::ok(std::move(out));
}

} // namespace quvira
