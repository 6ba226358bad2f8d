/*
 * Makes drafts from the ingest input without understanding it. Each trimmed, non-empty line
 * becomes one draft, each image then gets its own draft, and no time phrase is ever resolved.
 */
#include "line_ingestor.hpp"

#include "utf8.hpp"

namespace quvira::server {

Result<std::vector<DraftTodo>> LineIngestor::ingest(const IngestInput& input) {
    std::vector<DraftTodo> drafts;
    std::string_view text = input.text;
    while (!text.empty()) {
        // When no newline remains, find returns npos, so substr takes the rest and the loop ends
        // below. For example, "a\n\n b" yields "a" and "b".
        const std::size_t end = text.find('\n');
        std::string line = trim(text.substr(0, end));
        if (!line.empty()) {
            DraftTodo draft;
            draft.content = std::move(line);
            drafts.push_back(std::move(draft));
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    for (std::size_t index = 0; index < input.images.size(); ++index) {
        DraftTodo draft;
        draft.content = "查看图片";
        // The draft refers to its image by position in input.images.
        draft.images = {index};
        drafts.push_back(std::move(draft));
    }
    return Result<std::vector<DraftTodo>>::ok(std::move(drafts));
}

std::optional<double> LineIngestor::resolve_time_text(const std::string&, Millis) {
    // Every phrase is left unresolved, whatever `now` is.
    return std::nullopt;
}

} // namespace quvira::server
