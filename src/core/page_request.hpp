#pragma once

#include "page_files.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quvira {

// The table key that answers a request path (already without query and fragment), following
// the fallbacks that end at /index.html; nothing when even that is missing.
std::optional<std::string> resolve_page_key(std::string_view path,
                                            const std::function<bool(std::string_view)>& exists);

// "text/html", "text/javascript" or "text/css" by the key's extension.
std::string_view content_type_for(std::string_view key);

struct PageResponse {
    std::string body;
    std::string content_type;
    std::optional<std::string> content_policy; // only for HTML documents
};

// Everything the scheme handler sends for one request URI, or the reason it fails.
Result<PageResponse> answer_page_request(const PageFiles& files, std::string_view uri);

} // namespace quvira
