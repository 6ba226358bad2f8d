#pragma once

#include "result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quvira::server {

struct ListenAddress {
    std::string host; // as given, without brackets: "127.0.0.1", "::1", "localhost"
    std::uint16_t port = 0;
};

enum class Command { serve, backup, help, version };

struct ServerConfig {
    Command command = Command::serve;
    std::vector<ListenAddress> listen;
    bool listen_defaulted = true; // the two loopback addresses, nothing asked
    std::string data_dir;
    std::string database; // a PostgreSQL URL or a SQLite file path
    bool postgres = false;
    std::string tls_cert;
    std::string tls_key;
    std::vector<std::string> allowed_origins; // besides the app's own
    std::string time_zone;                    // empty: the machine's
    bool allow_private_model_hosts = false;
    std::string backup_file;
};

inline constexpr std::uint16_t default_port = 40400;

// Reads the command line (without the program name) and the environment twins of its flags;
// a flag wins over its twin. The error is one line, fit for stderr as it is.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
Result<ServerConfig> parse_config(const std::vector<std::string>& args, const EnvLookup& env);

// "HOST:PORT" with an IPv6 host in brackets.
Result<ListenAddress> parse_listen_address(const std::string& text);

bool is_postgres_url(const std::string& database);
// The database as a log line may show it: a URL's password replaced by "***".
std::string redact_database(const std::string& database);

std::string usage_text();

} // namespace quvira::server
