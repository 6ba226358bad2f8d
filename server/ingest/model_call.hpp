#pragma once

#include "model_endpoint.hpp"
#include "result.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace quvira::server {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

struct CallLimits {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
    std::size_t max_answer_bytes = 4 * 1024 * 1024;
};

// One POST of a JSON body with a bearer key, to the pinned address only, following no
// redirect and using no proxy. A failure is the transport's (could not connect, timed out,
// answer too large); its text never holds the key.
Result<HttpAnswer> post_json(const std::string& url, const PinnedHost& host,
                             const std::string& api_key, const std::string& body,
                             const CallLimits& limits);

} // namespace quvira::server
