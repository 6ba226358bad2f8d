/*
 * Sends one JSON POST through libcurl to the address that check_model_host pinned, collecting the
 * answer body up to a byte limit. The easy handle and both header lists are held by unique_ptrs,
 * so every early return frees them. Transport failures become Result errors, while any HTTP
 * status, error statuses included, is returned for the caller to judge.
 */
#include "model_call.hpp"

#include <curl/curl.h>
#include <memory>

namespace quvira::server {
namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

struct Sink {
    std::string body;
    std::size_t limit = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    if (sink->body.size() + bytes > sink->limit) {
        // With a 4 MiB limit (4,194,304 bytes), 4,193,000 bytes held and a 2,000-byte chunk
        // arriving, the sum passes the limit and nothing of the chunk is kept.
        return 0; // curl ends the transfer with a write error
    }
    sink->body.append(data, bytes);
    return bytes;
}

// Adds a header, keeping the list owned whatever happens.
bool append(HeaderList& list, const std::string& header) {
    curl_slist* longer = curl_slist_append(list.get(), header.c_str());
    if (longer == nullptr) {
        return false;
    }
    // curl_slist_append returns the same head once the list is non-empty, so the pointer is
    // released first; a reset to the same pointer would free the list it keeps.
    static_cast<void>(list.release());
    list.reset(longer);
    return true;
}

} // namespace

Result<HttpAnswer> post_json(const std::string& url, const PinnedHost& host,
                             const std::string& api_key, const std::string& body,
                             const CallLimits& limits) {
    using R = Result<HttpAnswer>;
    EasyHandle handle(curl_easy_init());
    if (!handle) {
        return R::fail("curl could not start");
    }
    HeaderList headers;
    HeaderList resolve;
    // An empty "Expect:" stops curl from sending its own Expect header; the resolve list stays
    // null when nothing is pinned.
    if (!append(headers, "Content-Type: application/json") ||
        !append(headers, "Authorization: Bearer " + api_key) || !append(headers, "Expect:") ||
        (!host.resolve_entry.empty() && !append(resolve, host.resolve_entry))) {
        return R::fail("out of memory for the request headers");
    }
    Sink sink{{}, limits.max_answer_bytes};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    // NOSIGNAL keeps curl's timeouts from using signals, which would disturb the worker threads
    // that make these calls.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(h);
    // on_body's refusal is the only write error expected, so it is reported as the size limit.
    if (code == CURLE_WRITE_ERROR) {
        return R::fail("the answer is larger than " + std::to_string(limits.max_answer_bytes) +
                       " bytes");
    }
    if (code != CURLE_OK) {
        return R::fail(curl_easy_strerror(code));
    }
    HttpAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return R::ok(std::move(answer));
}

} // namespace quvira::server
