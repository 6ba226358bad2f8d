/*
 * Answers one request of the application scheme. The URI's path is resolved to an existing file
 * key through fallbacks, the file is read, and its content type is chosen by extension. HTML
 * documents also get a content-policy header built from the files' script hashes.
 */
#include "page_request.hpp"

#include "content_policy.hpp"
#include "uri.hpp"

namespace quvira {

std::optional<std::string> resolve_page_key(std::string_view path,
                                            const std::function<bool(std::string_view)>& exists) {
    // One trailing slash is dropped before decoding. So "/about/" tries "/about", then
    // "/about.html", then "/about/index.html", and finally "/index.html".
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    const std::string decoded = percent_decode(path);
    const std::string index = "/index.html";
    if (decoded.empty() || decoded == "/") {
        return exists(index) ? std::optional(index) : std::nullopt;
    }
    for (const std::string& candidate :
         {decoded, decoded + ".html", decoded + "/index.html", index}) {
        if (exists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
    // Suffixes are compared case-sensitively, so a key ending in ".HTML" falls through to
    // application/octet-stream.
    if (key.ends_with(".html")) {
        return "text/html";
    }
    if (key.ends_with(".js")) {
        return "text/javascript";
    }
    if (key.ends_with(".css")) {
        return "text/css";
    }
    return "application/octet-stream";
}

Result<PageResponse> answer_page_request(const PageFiles& files, std::string_view uri) {
    const auto key = resolve_page_key(
        uri_path(uri), [&](std::string_view candidate) { return files.contains(candidate); });
    if (!key) {
        return Result<PageResponse>::fail("no page file answers " + std::string(uri));
    }
    auto body = files.read(*key);
    if (!body) {
        return Result<PageResponse>::fail("page file " + *key + " cannot be read");
    }
    PageResponse response{std::move(*body), std::string(content_type_for(*key)), std::nullopt};
    if (response.content_type == "text/html") {
        response.content_policy = build_policy_header(content_policy, files.script_hashes());
    }
    return Result<PageResponse>::ok(std::move(response));
}

} // namespace quvira
