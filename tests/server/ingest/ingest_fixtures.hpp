#pragma once

#include "ingest.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quvira::server::fixtures {

inline std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(QUVIRA_INGEST_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every field of a draft on one line, so a failing comparison shows the whole to-do.
inline std::string describe(const DraftTodo& todo) {
    const auto text = [](const std::optional<std::string>& value) {
        return value ? "\"" + *value + "\"" : std::string("null");
    };
    std::string images;
    for (const std::size_t image : todo.images) {
        images += std::to_string(image) + " ";
    }
    return "{" + todo.content + " | " +
           (todo.time_millis ? std::to_string(static_cast<long long>(*todo.time_millis))
                             : std::string("null")) +
           " | " + text(todo.time_text) + " | " + text(todo.location) + " | " + todo.importance +
           " | " + todo.necessity + " | " + text(todo.note) + " | images " + images + "}";
}

inline std::vector<std::string> describe(const std::vector<DraftTodo>& todos) {
    std::vector<std::string> out;
    for (const DraftTodo& todo : todos) {
        out.push_back(describe(todo));
    }
    return out;
}

} // namespace quvira::server::fixtures
