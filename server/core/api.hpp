#pragma once

#include "http_message.hpp"
#include "ingest.hpp"
#include "password_cost.hpp"
#include "storage.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quvira::server {

struct ApiOptions {
    std::vector<std::string> allowed_origins{"quvira://localhost"};
    std::string secret_key; // 32 bytes: seals model keys at rest (else the constructor throws)
    Millis token_idle_limit = 90LL * 24 * 60 * 60 * 1000; // unused this long: token refused
    Millis restore_grace = 30LL * 60 * 1000;              // a deleted to-do can come back
    unsigned hash_concurrency = 2;                        // password hashes at once
    PasswordCost password_cost;                           // never below the default in the program
    std::size_t list_cache_bytes = 32U << 20;             // serialized lists kept for reads
    std::function<Millis()> clock;                        // empty: the system clock
    // Internal failures for the operator (never a secret); empty: standard error.
    std::function<void(std::string_view)> report;
};

// Every route of the to-do server as plain functions: a request in, an answer out. The network
// layer calls handle() off its I/O threads; nothing here knows sockets.
class Api {
  public:
    Api(Storage& storage, Ingestor& ingestor, ApiOptions options);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    HttpResponse handle(const HttpRequest& request);

    // A refusal made by the network layer (too large, too slow, malformed), with the same JSON
    // shape and CORS headers as every other answer. Only the request's head is read.
    HttpResponse refuse(const HttpRequest& head, int status, std::string_view error) const;

    // Purges to-dos deleted longer ago than restore_grace and tokens idle longer than
    // token_idle_limit. handle() calls it at most once a minute; callable from a timer too.
    void maintain();
    // The storage's caches go back; for an idle moment.
    void release_memory();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The largest body a request to this method and path may carry; checked against
// Content-Length before the body is read.
std::size_t body_limit(std::string_view method, std::string_view path);

// The path as the access log shows it: ids replaced by ":id".
std::string log_path(std::string_view path);

} // namespace quvira::server
