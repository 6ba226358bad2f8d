// quvira-server: settings, the secret key, the database, the routes, then the network.

#include "api.hpp"
#include "builtin_ingestor.hpp"
#include "config.hpp"
#include "http_server.hpp"
#include "listen_fds.hpp"
#include "postgres_storage.hpp"
#include "secret_key.hpp"
#include "sqlite_storage.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

using namespace quvira::server;

constexpr int exit_ok = 0;
constexpr int exit_failure = 1; // a port in use, an unreadable database
constexpr int exit_usage = 2;   // a bad flag or value

int fail(int code, const std::string& message) {
    std::cerr << "quvira-server: " << message << '\n';
    return code;
}

std::optional<std::string> from_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The database's own error may repeat its URL; the password never reaches the terminal.
std::string without_password(std::string message, const std::string& database) {
    auto shown = redact_database(database);
    for (auto at = message.find(database); at != std::string::npos;
         at = message.find(database, at + shown.size()))
        message.replace(at, database.size(), shown);
    return message;
}

quvira::Result<std::unique_ptr<Storage>> open_storage(const ServerConfig& config) {
    return config.postgres ? open_postgres_storage(config.database)
                           : open_sqlite_storage(config.database);
}

unsigned cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Listening {
    std::vector<int> systemd_fds;
    bool loopback_only = true;
};

Listening plan_listening(const ServerConfig& config) {
    Listening plan;
    plan.systemd_fds = net::systemd_listen_fds();
    if (!plan.systemd_fds.empty()) {
        for (int fd : plan.systemd_fds)
            plan.loopback_only = plan.loopback_only && net::is_loopback_socket(fd);
    } else {
        for (const auto& address : config.listen)
            plan.loopback_only = plan.loopback_only && net::is_loopback_address(address.host);
    }
    return plan;
}

int serve(const ServerConfig& config, const std::string& secret_key) {
    auto plan = plan_listening(config);

    auto storage = open_storage(config);
    if (!storage)
        return fail(exit_failure, "cannot open the database " + redact_database(config.database) +
                                      ": " + without_password(storage.error(), config.database));

    IngestorOptions ingest_options;
    if (config.time_zone.empty())
        ingest_options.zone = cctz::local_time_zone();
    else
        cctz::load_time_zone(config.time_zone, &ingest_options.zone);
    // A server reachable only from this machine may use a model on this machine's network.
    ingest_options.allow_private_model_hosts =
        config.allow_private_model_hosts || plan.loopback_only;
    BuiltinIngestor ingestor(std::move(ingest_options));

    ApiOptions api_options;
    api_options.allowed_origins.insert(api_options.allowed_origins.end(),
                                       config.allowed_origins.begin(),
                                       config.allowed_origins.end());
    api_options.secret_key = secret_key;
    api_options.hash_concurrency = cores();
    Api api(*storage.value(), ingestor, std::move(api_options));

    net::Hooks hooks;
    hooks.handle = [&api](const HttpRequest& request) { return api.handle(request); };
    hooks.refuse = [&api](const HttpRequest& head, int status, std::string_view error) {
        return api.refuse(head, status, error);
    };
    hooks.body_limit = body_limit;
    hooks.log_path = log_path;
    hooks.quiet = [&api] {
        api.release_memory();
#ifdef __GLIBC__
        // glibc keeps freed memory in its per-thread arenas; an idle server hands it back.
        malloc_trim(0);
#endif
    };
    net::ServerOptions options;
    options.stop_on_signals = true;
    options.tls_cert_file = config.tls_cert;
    options.tls_key_file = config.tls_key;
    auto created = net::HttpServer::create(std::move(hooks), std::move(options));
    if (!created)
        return fail(exit_failure, created.error());
    auto& server = *created.value();

    std::vector<net::BoundEndpoint> endpoints;
    if (!plan.systemd_fds.empty()) {
        for (int fd : plan.systemd_fds) {
            auto adopted = server.adopt(fd);
            if (!adopted)
                return fail(exit_failure, adopted.error());
            endpoints.push_back(adopted.value());
        }
    } else {
        for (const auto& address : config.listen) {
            // No IPv6 on this machine: the default [::1] is skipped without a word.
            if (config.listen_defaulted && address.host == "::1" && !net::ipv6_loopback_available())
                continue;
            auto bound = server.listen(address.host, address.port);
            if (!bound)
                return fail(exit_failure, bound.error());
            endpoints.insert(endpoints.end(), bound.value().begin(), bound.value().end());
        }
    }
    auto scheme = config.tls_cert.empty() ? "http://" : "https://";
    for (const auto& endpoint : endpoints) {
        bool v6 = endpoint.address.find(':') != std::string::npos;
        std::cerr << "quvira-server " QUVIRA_SERVER_VERSION " listening on " << scheme
                  << (v6 ? "[" + endpoint.address + "]" : endpoint.address) << ':' << endpoint.port
                  << std::endl;
    }
    server.run();
    // Leaving the scope closes the routes, then the database, in that order.
    return exit_ok;
}

} // namespace

int main(int argc, char** argv) {
    // A closed stderr pipe must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
    // glibc gives each of up to eight threads per core an arena of its own; one per core serves
    // as many threads as can run at once, and an idle server keeps far fewer pages.
    mallopt(M_ARENA_MAX, static_cast<int>(cores()));
#endif

    auto parsed = parse_config({argv + 1, argv + argc}, from_environment);
    if (!parsed)
        return fail(exit_usage, parsed.error());
    const auto& config = parsed.value();
    switch (config.command) {
    case Command::help:
        std::cout << usage_text();
        return exit_ok;
    case Command::version:
        std::cout << "quvira-server " QUVIRA_SERVER_VERSION "\n";
        return exit_ok;
    case Command::backup: {
        auto copied = backup_sqlite(config.database, config.backup_file);
        if (!copied)
            return fail(exit_failure, "backup failed: " + copied.error());
        if (copied.value() != Outcome::done)
            return fail(exit_failure, "backup failed: no database at " + config.database);
        return exit_ok;
    }
    case Command::serve:
        break;
    }

    std::string secret_key;
    if (auto given = from_environment("QUVIRA_SERVER_SECRET_KEY")) {
        auto decoded = decode_secret_key(*given);
        if (!decoded)
            return fail(exit_usage, decoded.error());
        secret_key = decoded.value();
    }
    bool data_in_use = secret_key.empty() || !config.postgres;
    if (data_in_use) {
        if (auto made = ensure_private_directory(config.data_dir); !made)
            return fail(exit_failure, made.error());
    }
    if (secret_key.empty()) {
        auto kept = load_or_create_secret_key(config.data_dir + "/secret.key");
        if (!kept)
            return fail(exit_failure, kept.error());
        secret_key = kept.value();
    }
    return serve(config, secret_key);
}
