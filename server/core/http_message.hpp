#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quvira::server {

// A request as the network layer hands it to the routes: already bounded in size,
// header names lower-cased, the target split into path (percent-decoded) and nothing else.
struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string remote_address;

    const std::string* header(const std::string& lower_name) const {
        auto found = headers.find(lower_name);
        return found == headers.end() ? nullptr : &found->second;
    }
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A body kept elsewhere and shared, sent without a copy; when set, `body` is unused.
    std::shared_ptr<const std::string> shared_body;

    std::string_view content() const { return shared_body ? *shared_body : body; }
};

} // namespace quvira::server
