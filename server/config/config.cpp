/*
 * Turns the command line and environment into one ServerConfig, or a one-line error naming the
 * flag or variable at fault. parse_config first collects every value of each known flag from the
 * arguments, keyed by Flag, then fills each flag missing there from its environment variable
 * through the flags() table. Only then are values checked and defaulted, in a fixed order:
 * command, listen, data, database, TLS, origins, time zone, switch. The first failing check ends
 * parsing. Listen parsing and password redaction are kept separate so other code can call them.
 */
#include "config.hpp"

#include <cctz/time_zone.h>
#include <charconv>
#include <map>

namespace quvira::server {
namespace {

using Parsed = Result<ServerConfig>;

enum class Flag {
    listen,
    data,
    database,
    tls_cert,
    tls_key,
    allow_origin,
    time_zone,
    allow_private_model_hosts
};

// takes_value false marks a switch: on the command line it stands alone and records "1", while its
// variable's text is read later by parse_switch.
struct FlagInfo {
    Flag flag;
    const char* env;
    bool takes_value;
};

// Built once on first call; the loop over it in parse_config goes in name order, and this table is
// the only link between a flag's spelling, its Flag and its variable.
const std::map<std::string, FlagInfo>& flags() {
    static const std::map<std::string, FlagInfo> table{
        {"--listen", {Flag::listen, "QUVIRA_SERVER_LISTEN", true}},
        {"--data", {Flag::data, "QUVIRA_SERVER_DATA", true}},
        {"--database", {Flag::database, "QUVIRA_SERVER_DATABASE", true}},
        {"--tls-cert", {Flag::tls_cert, "QUVIRA_SERVER_TLS_CERT", true}},
        {"--tls-key", {Flag::tls_key, "QUVIRA_SERVER_TLS_KEY", true}},
        {"--allow-origin", {Flag::allow_origin, "QUVIRA_SERVER_ALLOW_ORIGIN", true}},
        {"--time-zone", {Flag::time_zone, "QUVIRA_SERVER_TIME_ZONE", true}},
        {"--allow-private-model-hosts",
         {Flag::allow_private_model_hosts, "QUVIRA_SERVER_ALLOW_PRIVATE_MODEL_HOSTS", false}},
    };
    return table;
}

// Environment lists are separated by spaces or commas.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    // The appended space flushes the last item, and runs of separators (tabs too) yield nothing,
    // so "a, b,,c" gives a, b and c, and text holding only separators gives an empty list.
    for (char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!item.empty())
                items.push_back(std::move(item));
            item.clear();
        } else {
            item.push_back(c);
        }
    }
    return items;
}

// Case-sensitive, so "TRUE" is refused; empty text counts as off, so a variable set to "" turns
// the switch off rather than failing.
std::optional<bool> parse_switch(const std::string& text) {
    if (text == "1" || text == "true" || text == "yes" || text == "on")
        return true;
    if (text == "0" || text == "false" || text == "no" || text == "off" || text.empty())
        return false;
    return std::nullopt;
}

bool valid_origin(const std::string& origin) {
    auto scheme_end = origin.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0 || scheme_end + 3 >= origin.size())
        return false;
    auto rest = origin.substr(scheme_end + 3);
    return rest.find_first_of("/?# ") == std::string::npos;
}

// An unset variable and one set to "" look the same here, so both fall through to the next
// data-folder choice.
std::string env_or_empty(const EnvLookup& env, const std::string& name) {
    auto value = env(name);
    return value ? *value : std::string();
}

// The values of one flag, from the command line if given there, else from its twin.
struct Gathered {
    // Every occurrence in order; only multi-valued flags use them all, the rest take the last.
    std::map<Flag, std::vector<std::string>> values;
    std::map<Flag, std::string> source; // how the error names it
};

} // namespace

// Unbracketed text splits at the last colon, so "localhost:80" gives host "localhost", while
// "::1:80" is refused because its host still holds a colon. "[::1]:40400" gives host "::1".
// from_chars rejects signs, trailing text ("80x") and values too large for unsigned; port 0 is
// accepted.
Result<ListenAddress> parse_listen_address(const std::string& text) {
    using Made = Result<ListenAddress>;
    auto bad = [&](const std::string& why) {
        return Made::fail("bad listen address \"" + text + "\": " + why);
    };
    std::string host;
    std::string port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return bad("expected [IPv6]:PORT");
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos)
            return bad("expected HOST:PORT");
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            return bad("put an IPv6 address in brackets");
    }
    if (host.empty())
        return bad("the host is missing");
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port > 65535)
        return bad("the port must be a number from 0 to 65535");
    return Made::ok({host, static_cast<std::uint16_t>(port)});
}

bool is_postgres_url(const std::string& database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::string redact_database(const std::string& database) {
    if (!is_postgres_url(database))
        return database;
    auto start = database.find("://") + 3;
    auto at = database.find('@', start);
    auto colon = database.find(':', start);
    if (at == std::string::npos || colon == std::string::npos || colon > at)
        return database;
    return database.substr(0, colon + 1) + "***" + database.substr(at);
}

Result<ServerConfig> parse_config(const std::vector<std::string>& args, const EnvLookup& env) {
    ServerConfig config;
    Gathered given;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        // Returned at once, so later arguments are never checked, though an error in an earlier
        // one still wins.
        if (arg == "--help" || arg == "-h") {
            config.command = Command::help;
            return Parsed::ok(config);
        }
        if (arg == "--version") {
            config.command = Command::version;
            return Parsed::ok(config);
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        // Only "--" arguments are split at their first '=': "--data=/x" looks up "--data" with
        // value "/x", while "-d=1" stays whole and fails as unknown.
        if (auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
            name = arg.substr(0, equals);
            inline_value = arg.substr(equals + 1);
        }
        auto found = flags().find(name);
        if (found == flags().end()) {
            // Any unknown dash argument, a lone "-" included, is an error; the rest are positional
            // and may sit between options.
            if (arg.starts_with("-"))
                return Parsed::fail("unknown option " + name + " (see --help)");
            positional.push_back(arg);
            continue;
        }
        const auto& info = found->second;
        std::string value;
        if (!info.takes_value) {
            if (inline_value)
                return Parsed::fail(name + " takes no value");
            value = "1";
        } else if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            // The next argument is taken even if it looks like a flag, so "--data --listen" sets
            // the data folder to "--listen".
            value = args[++i];
        } else {
            return Parsed::fail(name + " needs a value");
        }
        // Repeats accumulate; source keeps the spelling last used, for error messages.
        given.values[info.flag].push_back(value);
        given.source[info.flag] = name;
    }
    // A flag given on the command line ignores its variable entirely: one --listen drops every
    // address in QUVIRA_SERVER_LISTEN. Only the listen and origin variables are split into lists;
    // the others are taken whole, even when empty.
    for (const auto& [name, info] : flags()) {
        if (given.values.count(info.flag))
            continue;
        auto value = env(info.env);
        if (!value)
            continue;
        given.source[info.flag] = info.env;
        if (info.flag == Flag::allow_origin)
            given.values[info.flag] = split_list(*value);
        else if (info.flag == Flag::listen)
            given.values[info.flag] = split_list(*value);
        else
            given.values[info.flag] = {*value};
    }
    // Nothing also when the flag came only from a variable holding just separators.
    auto last = [&](Flag flag) -> std::optional<std::string> {
        auto found = given.values.find(flag);
        if (found == given.values.end() || found->second.empty())
            return std::nullopt;
        return found->second.back();
    };

    // Only "backup FILE" is known; any other first word, or a count other than two, fails.
    if (!positional.empty()) {
        if (positional[0] != "backup")
            return Parsed::fail("unknown command \"" + positional[0] + "\" (see --help)");
        if (positional.size() != 2)
            return Parsed::fail("backup needs exactly one FILE");
        config.command = Command::backup;
        config.backup_file = positional[1];
    }

    for (const auto& text : given.values[Flag::listen]) {
        auto address = parse_listen_address(text);
        if (!address)
            return Parsed::fail(address.error());
        config.listen.push_back(address.value());
    }
    // True only when neither the command line nor the variable gave an address, an empty variable
    // included.
    config.listen_defaulted = config.listen.empty();
    if (config.listen_defaulted)
        config.listen = {{"127.0.0.1", default_port}, {"::1", default_port}};

    if (auto data = last(Flag::data)) {
        if (data->empty())
            return Parsed::fail(given.source[Flag::data] + " must not be empty");
        config.data_dir = *data;
    } else if (auto state = env_or_empty(env, "STATE_DIRECTORY"); !state.empty()) {
        config.data_dir = state.substr(0, state.find(':')); // systemd lists several with ":"
    } else if (auto xdg = env_or_empty(env, "XDG_DATA_HOME"); !xdg.empty() && xdg[0] == '/') {
        config.data_dir = xdg + "/quvira-server";
    } else if (auto home = env_or_empty(env, "HOME"); !home.empty()) {
        config.data_dir = home + "/.local/share/quvira-server";
    } else {
        return Parsed::fail("no data folder: give --data DIR (HOME is not set)");
    }

    if (auto database = last(Flag::database)) {
        if (database->empty())
            return Parsed::fail(given.source[Flag::database] + " must not be empty");
        config.database = *database;
    } else {
        // The data folder is resolved first because the default database lives inside it.
        config.database = config.data_dir + "/quvira.db";
    }
    config.postgres = is_postgres_url(config.database);
    // Checked after the database is resolved, so a PostgreSQL URL from the variable also blocks
    // backup.
    if (config.command == Command::backup && config.postgres)
        return Parsed::fail("backup copies a SQLite database; use pg_dump for PostgreSQL");

    config.tls_cert = last(Flag::tls_cert).value_or("");
    config.tls_key = last(Flag::tls_key).value_or("");
    // Only presence is paired here; neither file is opened.
    if (config.tls_cert.empty() != config.tls_key.empty())
        return Parsed::fail("--tls-cert and --tls-key go together: give both or neither");

    // Checked in order, first bad one fails; duplicates are kept.
    for (const auto& origin : given.values[Flag::allow_origin]) {
        if (!valid_origin(origin))
            return Parsed::fail("bad origin \"" + origin + "\": expected SCHEME://HOST[:PORT]");
        config.allowed_origins.push_back(origin);
    }

    if (auto zone = last(Flag::time_zone)) {
        // Loaded only to prove the zone exists; the config keeps the name, and an empty name is
        // refused as unknown.
        cctz::time_zone loaded;
        if (zone->empty() || !cctz::load_time_zone(*zone, &loaded))
            return Parsed::fail("unknown time zone \"" + *zone + "\"");
        config.time_zone = *zone;
    }

    if (auto allow = last(Flag::allow_private_model_hosts)) {
        // An empty value (an empty variable) turns it off; any unrecognised word fails with the
        // flag's or variable's name.
        auto on = parse_switch(*allow);
        if (!on)
            return Parsed::fail(given.source[Flag::allow_private_model_hosts] +
                                " must be 1 or 0, true or false");
        config.allow_private_model_hosts = *on;
    }
    return Parsed::ok(config);
}

std::string usage_text() {
    // Names each flag and variable of flags() by hand; neither is generated from the other.
    return R"(Usage: quvira-server [OPTION]...
       quvira-server backup FILE [--data DIR] [--database PATH]
The Quvira to-do server.

  --listen HOST:PORT      address to serve on; repeatable (default 127.0.0.1:40400
                          and [::1]:40400); sockets passed by systemd take precedence
  --data DIR              data folder (default $STATE_DIRECTORY, else
                          $XDG_DATA_HOME/quvira-server, else ~/.local/share/quvira-server)
  --database URL          postgresql://... for PostgreSQL, else a SQLite file
                          (default DIR/quvira.db)
  --tls-cert FILE         serve HTTPS with this PEM certificate chain...
  --tls-key FILE          ...and this PEM private key
  --allow-origin ORIGIN   another origin allowed to call the API; repeatable
  --time-zone ZONE        time zone for time phrases (default: the machine's)
  --allow-private-model-hosts
                          let model endpoints be private or loopback addresses
  --help                  show this help
  --version               show the version

Each option also reads an environment variable: QUVIRA_SERVER_LISTEN,
QUVIRA_SERVER_DATA, QUVIRA_SERVER_DATABASE, QUVIRA_SERVER_TLS_CERT,
QUVIRA_SERVER_TLS_KEY, QUVIRA_SERVER_ALLOW_ORIGIN (space- or comma-separated),
QUVIRA_SERVER_TIME_ZONE, QUVIRA_SERVER_ALLOW_PRIVATE_MODEL_HOSTS (1 or 0);
an option on the command line wins over its variable.
QUVIRA_SERVER_SECRET_KEY: 32 bytes as hex or base64 sealing model keys at rest
(default: DIR/secret.key, created when missing).

backup FILE writes a consistent copy of the SQLite database while the server runs.
)";
}

} // namespace quvira::server
