// Turns the page folder into a C++ source holding the Brotli-compressed files and the hash
// of the served app.js:
//   quvira-page-table --ui DIR --out FILE.cpp --symbol NAME [--settings FILE] [--page-dir DIR]
// The settings file has lines CONSTANT=VALUE; an empty value keeps the page's literal.
// --page-dir also writes the page as it is compiled in: the three files after substitution,
// `content-security-policy` (the header index.html is served with) and `script-hash`, so that
// tests and benchmarks can serve exactly what ships.

#include "build_settings.hpp"
#include "content_policy.hpp"
#include "page_files.hpp"
#include "script_hash.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    return file.good();
}

int fail(const std::string& message) {
    std::cerr << "quvira-page-table: " << message << "\n";
    return 1;
}

std::optional<std::vector<quvira::BuildSetting>> read_settings(const std::string& path) {
    const auto text = read_file(path);
    if (!text) {
        return std::nullopt;
    }
    std::vector<quvira::BuildSetting> settings;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, eq);
        const auto& known = quvira::build_setting_constants();
        if (std::ranges::find(known, name) == known.end()) {
            return std::nullopt;
        }
        settings.push_back({name, line.substr(eq + 1)});
    }
    return settings;
}

std::string byte_array(const std::string& bytes) {
    std::string out;
    char buf[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
        out += buf;
        if (i % 24 == 23) {
            out += '\n';
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        options[argv[i]] = argv[i + 1];
    }
    if (!options.contains("--ui") || !options.contains("--out") || !options.contains("--symbol")) {
        return fail(
            "usage: --ui DIR --out FILE.cpp --symbol NAME [--settings FILE] [--page-dir DIR]");
    }
    std::vector<quvira::BuildSetting> settings;
    if (options.contains("--settings")) {
        auto read = read_settings(options["--settings"]);
        if (!read) {
            return fail("cannot read the settings file " + options["--settings"]);
        }
        settings = std::move(*read);
    }

    const std::string ui = options["--ui"];
    std::string source = "// Generated from the page folder; do not edit.\n"
                         "#include \"page_files.hpp\"\n\nnamespace {\n";
    std::string entries;
    std::string hash;
    const std::string page_dir = options.contains("--page-dir") ? options["--page-dir"] : "";
    if (!page_dir.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(page_dir, ignored);
    }
    const char* names[] = {"index.html", "app.js", "styles.css"};
    for (int i = 0; i < 3; ++i) {
        auto bytes = read_file(ui + "/" + names[i]);
        if (!bytes) {
            return fail("cannot read " + ui + "/" + names[i]);
        }
        if (std::string(names[i]) == "app.js") {
            auto substituted = quvira::apply_build_settings(*bytes, settings);
            if (!substituted) {
                return fail(substituted.error());
            }
            *bytes = substituted.value();
            hash = quvira::script_hash_source(*bytes);
        }
        if (!page_dir.empty() && !write_file(page_dir + "/" + names[i], *bytes)) {
            return fail("cannot write " + page_dir + "/" + names[i]);
        }
        const auto compressed = quvira::brotli_compress(*bytes);
        if (!compressed) {
            return fail(std::string("cannot compress ") + names[i]);
        }
        source += "const unsigned char file" + std::to_string(i) + "[] = {\n" +
                  byte_array(*compressed) + "};\n";
        entries += "        {\"/" + std::string(names[i]) + "\", file" + std::to_string(i) + "},\n";
    }
    source += "} // namespace\n\nnamespace quvira {\n\nconst PageTable& " + options["--symbol"] +
              "() {\n    static const PageEntry entries[] = {\n" + entries +
              "    };\n    static const PageTable table{entries, \"" + hash +
              "\"};\n    return table;\n}\n\n} // namespace quvira\n";

    if (!page_dir.empty()) {
        const std::string policy = quvira::build_policy_header(quvira::content_policy, {hash});
        if (!write_file(page_dir + "/content-security-policy", policy + "\n") ||
            !write_file(page_dir + "/script-hash", hash + "\n")) {
            return fail("cannot write the policy files of " + page_dir);
        }
    }

    const std::string out = options["--out"];
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << source;
    if (!file.good()) {
        return fail("cannot write " + out);
    }
    return 0;
}
