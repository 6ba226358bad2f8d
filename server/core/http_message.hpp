#pragma once

#include <map>
#include <string>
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
};

} // namespace quvira::server
