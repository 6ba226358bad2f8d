// libFuzzer target: any request, signed in or not, through the routes' parsing and validation.
// The first input byte picks the method and whether a token goes along; the rest splits into
// path and body at the first newline. Every answer must be JSON with an error text, or a 2xx.

#include "api.hpp"
#include "line_ingestor.hpp"
#include "memory_storage.hpp"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

using namespace quvira::server;

struct Fixture {
    testing::MemoryStorage storage;
    LineIngestor ingestor;
    std::unique_ptr<Api> api;
    std::string token;

    Fixture() {
        ApiOptions options;
        options.secret_key = std::string(32, 'k');
        options.password_cost = {1, 8192}; // libsodium's floor: the fuzzer wants speed
        options.report = [](std::string_view) {};
        api = std::make_unique<Api>(storage, ingestor, std::move(options));
        HttpRequest request{"POST",
                            "/api/auth/register",
                            {},
                            R"({"username":"fuzz","password":"secret1"})",
                            "127.0.0.1"};
        auto answer = nlohmann::json::parse(api->handle(request).body);
        token = answer.at("token").get<std::string>();
    }
};

void check(const HttpResponse& response, std::string_view path) {
    if (response.status >= 200 && response.status < 300)
        return;
    if (path.rfind("/api/images/", 0) == 0 && response.status == 404 && response.body.empty())
        return;
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("error") ||
        !body["error"].is_string() || body["error"].get<std::string>().empty())
        std::abort(); // a refusal without its text
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0)
        return 0;
    static const char* const methods[] = {"GET", "POST", "PATCH", "DELETE", "OPTIONS", "PUT"};
    const unsigned selector = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    auto newline = rest.find('\n');
    std::string path(rest.substr(0, newline));
    std::string body(newline == std::string_view::npos ? "" : rest.substr(newline + 1));

    HttpRequest request;
    request.method = methods[selector % 6];
    request.path = path.empty() || path[0] != '/' ? "/api/" + path : path;
    request.body = std::move(body);
    request.remote_address = "127.0.0.1";
    if (selector & 0x08)
        request.headers["authorization"] = "Bearer " + fixture.token;
    if (selector & 0x10)
        request.headers["origin"] = "quvira://localhost";
    // Registering over and over would only measure Argon2.
    if (request.path.rfind("/api/auth/", 0) == 0 && (selector & 0x20))
        return 0;
    check(fixture.api->handle(request), request.path);
    return 0;
}
