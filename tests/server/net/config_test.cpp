/*
 * Tests parse_config, which turns command-line arguments plus an environment lookup into either a
 * ServerConfig or an error message. The `parse` helper serves a map as the environment through a
 * lambda that returns nullopt for unset names. Its default environment sets only HOME, so each
 * case controls exactly which variables exist. The tables cover defaults, where the data folder
 * comes from, each flag with its QUVIRA_SERVER_ environment twin and which one wins, the help,
 * version and backup commands, one-line errors, password redaction in database URLs, and that the
 * usage text names every flag and twin.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <map>

namespace quvira::server {
namespace {

using Env = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// The map is captured by value, so the lookup owns its copy. Passing an empty env means even HOME
// is unset, which the last error row relies on.
Result<ServerConfig> parse(const Args& args, Env env = {{"HOME", "/home/ann"}}) {
    return parse_config(args, [env](const std::string& name) -> std::optional<std::string> {
        auto found = env.find(name);
        if (found == env.end())
            return std::nullopt;
        return found->second;
    });
}

TEST(ServerConfig, DefaultsListenOnBothLoopbackAddressesWithSQLiteInTheDataFolder) {
    // With no arguments and only HOME, the expected result is: serve, one IPv4 and one IPv6
    // loopback listener on port 40400 with listen_defaulted set, and the database file inside the
    // data folder. Empty tls_cert, origins and time_zone mean unset.
    auto config = parse({});
    ASSERT_TRUE(config) << config.error();
    const auto& c = config.value();
    EXPECT_EQ(c.command, Command::serve);
    EXPECT_TRUE(c.listen_defaulted);
    ASSERT_EQ(c.listen.size(), 2u);
    EXPECT_EQ(c.listen[0].host, "127.0.0.1");
    EXPECT_EQ(c.listen[1].host, "::1");
    EXPECT_EQ(c.listen[0].port, 40400);
    EXPECT_EQ(c.listen[1].port, 40400);
    // The default data folder is HOME plus ".local/share/quvira-server".
    EXPECT_EQ(c.data_dir, "/home/ann/.local/share/quvira-server");
    EXPECT_EQ(c.database, "/home/ann/.local/share/quvira-server/quvira.db");
    EXPECT_FALSE(c.postgres);
    EXPECT_TRUE(c.tls_cert.empty());
    EXPECT_TRUE(c.allowed_origins.empty());
    EXPECT_TRUE(c.time_zone.empty());
    EXPECT_FALSE(c.allow_private_model_hosts);
}

TEST(ServerConfig, DataFolderComesFromSystemdThenXdgThenHome) {
    struct Case {
        Env env;
        const char* data_dir;
    };
    // Precedence, as the rows show: QUVIRA_SERVER_DATA, then STATE_DIRECTORY, then an absolute
    // XDG_DATA_HOME, then HOME. Only the XDG and HOME folders get "quvira-server" appended. From a
    // colon-separated STATE_DIRECTORY only the first entry is used, so "/var/lib/a:/var/lib/b"
    // gives "/var/lib/a".
    const Case cases[] = {
        {{{"HOME", "/home/ann"}}, "/home/ann/.local/share/quvira-server"},
        {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/quvira-server"},
        // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
        {{{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel"}}, "/home/ann/.local/share/quvira-server"},
        {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/xdg"}, {"STATE_DIRECTORY", "/var/lib/quvira-server"}},
         "/var/lib/quvira-server"},
        {{{"STATE_DIRECTORY", "/var/lib/a:/var/lib/b"}}, "/var/lib/a"},
        {{{"HOME", "/h"}, {"QUVIRA_SERVER_DATA", "/srv/q"}, {"STATE_DIRECTORY", "/var/lib/q"}},
         "/srv/q"},
    };
    for (const auto& c : cases) {
        auto config = parse({}, c.env);
        // ASSERT returns from the whole test, so a parse error at one row skips the rows after it.
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config.value().data_dir, c.data_dir);
    }
}

// Each flag, its environment twin, and the flag winning when both are given.
TEST(ServerConfig, FlagsAndTheirEnvironmentTwins) {
    using Check = std::function<void(const ServerConfig&)>;
    // label feeds SCOPED_TRACE, and check holds the row's own expectations on the parsed config.
    struct Case {
        const char* name;
        Args args;
        Env env;
        Check check;
    };
    // The returned check compares hosts and ports in order. It also requires listen_defaulted to
    // be cleared whenever addresses come from a flag or a twin.
    auto listens = [](std::vector<std::pair<std::string, int>> expected) {
        return [expected](const ServerConfig& c) {
            EXPECT_FALSE(c.listen_defaulted);
            ASSERT_EQ(c.listen.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(c.listen[i].host, expected[i].first);
                EXPECT_EQ(c.listen[i].port, expected[i].second);
            }
        };
    };
    const Env home{{"HOME", "/h"}};
    // Adds HOME to a row's variables. insert keeps a key that is already present, so a row that
    // sets its own HOME keeps it.
    auto with = [&](Env extra) {
        extra.insert(home.begin(), home.end());
        return extra;
    };
    const Case cases[] = {
        {"--listen repeated",
         {"--listen", "127.0.0.2:8080", "--listen", "[::1]:9"},
         home,
         listens({{"127.0.0.2", 8080}, {"::1", 9}})},
        {"--listen=", {"--listen=localhost:0"}, home, listens({{"localhost", 0}})},
        {"listen twin",
         {},
         with({{"QUVIRA_SERVER_LISTEN", "127.0.0.3:1 [::1]:2"}}),
         listens({{"127.0.0.3", 1}, {"::1", 2}})},
        {"--listen beats twin",
         {"--listen", "127.0.0.2:5"},
         with({{"QUVIRA_SERVER_LISTEN", "127.0.0.3:1"}}),
         listens({{"127.0.0.2", 5}})},
        {"--data",
         {"--data", "/d"},
         home,
         [](const ServerConfig& c) {
             EXPECT_EQ(c.data_dir, "/d");
             // Given only --data, the database file is quvira.db inside that folder.
             EXPECT_EQ(c.database, "/d/quvira.db");
         }},
        {"data twin",
         {},
         with({{"QUVIRA_SERVER_DATA", "/e"}}),
         [](const ServerConfig& c) { EXPECT_EQ(c.data_dir, "/e"); }},
        {"--data beats twin",
         {"--data", "/d"},
         with({{"QUVIRA_SERVER_DATA", "/e"}}),
         [](const ServerConfig& c) { EXPECT_EQ(c.data_dir, "/d"); }},
        {"--database file",
         {"--database", "/tmp/x.db"},
         home,
         [](const ServerConfig& c) {
             EXPECT_EQ(c.database, "/tmp/x.db");
             EXPECT_FALSE(c.postgres);
         }},
        {"--database postgresql",
         {"--database", "postgresql://u@127.0.0.1:5433/q"},
         home,
         [](const ServerConfig& c) { EXPECT_TRUE(c.postgres); }},
        {"database twin postgres://",
         {},
         with({{"QUVIRA_SERVER_DATABASE", "postgres://h/q"}}),
         [](const ServerConfig& c) {
             EXPECT_EQ(c.database, "postgres://h/q");
             EXPECT_TRUE(c.postgres);
         }},
        {"--database beats twin",
         {"--database", "/a.db"},
         with({{"QUVIRA_SERVER_DATABASE", "postgres://h/q"}}),
         [](const ServerConfig& c) {
             EXPECT_EQ(c.database, "/a.db");
             EXPECT_FALSE(c.postgres);
         }},
        {"TLS flags",
         {"--tls-cert", "c.pem", "--tls-key", "k.pem"},
         home,
         [](const ServerConfig& c) {
             EXPECT_EQ(c.tls_cert, "c.pem");
             EXPECT_EQ(c.tls_key, "k.pem");
         }},
        {"TLS twins, cert flag wins",
         {"--tls-cert", "flag.pem"},
         with({{"QUVIRA_SERVER_TLS_CERT", "env.pem"}, {"QUVIRA_SERVER_TLS_KEY", "k.pem"}}),
         [](const ServerConfig& c) {
             EXPECT_EQ(c.tls_cert, "flag.pem");
             // Cert and key each choose between flag and twin on their own, so the cert flag pairs
             // with the key twin.
             EXPECT_EQ(c.tls_key, "k.pem");
         }},
        {"--allow-origin repeated",
         {"--allow-origin", "https://a.example", "--allow-origin", "http://127.0.0.1:3000"},
         home,
         [](const ServerConfig& c) {
             EXPECT_EQ(c.allowed_origins,
                       (std::vector<std::string>{"https://a.example", "http://127.0.0.1:3000"}));
         }},
        {"origin twin, spaces and commas",
         {},
         with({{"QUVIRA_SERVER_ALLOW_ORIGIN", "https://a.example, https://b.example  http://c"}}),
         [](const ServerConfig& c) {
             EXPECT_EQ(
                 c.allowed_origins,
                 (std::vector<std::string>{"https://a.example", "https://b.example", "http://c"}));
         }},
        {"--allow-origin beats twin",
         {"--allow-origin", "https://f"},
         with({{"QUVIRA_SERVER_ALLOW_ORIGIN", "https://e"}}),
         [](const ServerConfig& c) {
             EXPECT_EQ(c.allowed_origins, (std::vector<std::string>{"https://f"}));
         }},
        {"--time-zone",
         {"--time-zone", "Asia/Shanghai"},
         home,
         [](const ServerConfig& c) { EXPECT_EQ(c.time_zone, "Asia/Shanghai"); }},
        {"time zone twin, flag wins",
         {"--time-zone=UTC"},
         with({{"QUVIRA_SERVER_TIME_ZONE", "Europe/Berlin"}}),
         [](const ServerConfig& c) { EXPECT_EQ(c.time_zone, "UTC"); }},
        {"time zone twin",
         {},
         with({{"QUVIRA_SERVER_TIME_ZONE", "Europe/Berlin"}}),
         [](const ServerConfig& c) { EXPECT_EQ(c.time_zone, "Europe/Berlin"); }},
        {"--allow-private-model-hosts",
         {"--allow-private-model-hosts"},
         home,
         [](const ServerConfig& c) { EXPECT_TRUE(c.allow_private_model_hosts); }},
        {"private hosts twin on",
         {},
         with({{"QUVIRA_SERVER_ALLOW_PRIVATE_MODEL_HOSTS", "1"}}),
         [](const ServerConfig& c) { EXPECT_TRUE(c.allow_private_model_hosts); }},
        {"private hosts twin off",
         {},
         with({{"QUVIRA_SERVER_ALLOW_PRIVATE_MODEL_HOSTS", "false"}}),
         [](const ServerConfig& c) { EXPECT_FALSE(c.allow_private_model_hosts); }},
        {"private hosts flag beats twin",
         {"--allow-private-model-hosts"},
         with({{"QUVIRA_SERVER_ALLOW_PRIVATE_MODEL_HOSTS", "0"}}),
         [](const ServerConfig& c) { EXPECT_TRUE(c.allow_private_model_hosts); }},
    };
    for (const auto& c : cases) {
        // Prefixes any failure inside the check with the row's label, since the checks themselves
        // print no row.
        SCOPED_TRACE(c.name);
        auto config = parse(c.args, c.env);
        ASSERT_TRUE(config) << config.error();
        c.check(config.value());
    }
}

TEST(ServerConfig, CommandsHelpVersionAndBackup) {
    // Help wins even when it comes after other flags, as the "-h" row shows.
    EXPECT_EQ(parse({"--help"}).value().command, Command::help);
    EXPECT_EQ(parse({"--listen", "x:1", "-h"}).value().command, Command::help);
    EXPECT_EQ(parse({"--version"}).value().command, Command::version);
    // backup takes one positional FILE, and other flags still apply. The database is still derived
    // from --data.
    auto backup = parse({"backup", "/tmp/copy.db", "--data", "/d"});
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(backup.value().command, Command::backup);
    EXPECT_EQ(backup.value().backup_file, "/tmp/copy.db");
    EXPECT_EQ(backup.value().database, "/d/quvira.db");
}

TEST(ServerConfig, EachBadFlagOrValueIsOneClearLine) {
    struct Case {
        Args args;
        Env env;
        const char* error;
    };
    const Env home{{"HOME", "/h"}};
    // Messages must match exactly. "serve" is not accepted as a command word. A port out of range,
    // non-numeric or empty gets the same 0 to 65535 message. A twin yields the same message as its
    // flag. Either TLS half alone is an error, whether it comes from a flag or a twin. An origin
    // needs a scheme and no path. backup refuses a PostgreSQL URL. With no HOME and no --data,
    // parsing fails.
    const Case cases[] = {
        {{"--bogus"}, home, "unknown option --bogus (see --help)"},
        {{"-x"}, home, "unknown option -x (see --help)"},
        {{"serve"}, home, "unknown command \"serve\" (see --help)"},
        {{"--listen"}, home, "--listen needs a value"},
        {{"--listen", "127.0.0.1"}, home, "bad listen address \"127.0.0.1\": expected HOST:PORT"},
        {{"--listen", "127.0.0.1:70000"},
         home,
         "bad listen address \"127.0.0.1:70000\": the port must be a number from 0 to 65535"},
        {{"--listen", "127.0.0.1:80x"},
         home,
         "bad listen address \"127.0.0.1:80x\": the port must be a number from 0 to 65535"},
        {{"--listen", "127.0.0.1:"},
         home,
         "bad listen address \"127.0.0.1:\": the port must be a number from 0 to 65535"},
        {{"--listen", "::1:80"},
         home,
         "bad listen address \"::1:80\": put an IPv6 address in brackets"},
        {{"--listen", "[::1]80"}, home, "bad listen address \"[::1]80\": expected [IPv6]:PORT"},
        {{"--listen", ":80"}, home, "bad listen address \":80\": the host is missing"},
        {{},
         {{"HOME", "/h"}, {"QUVIRA_SERVER_LISTEN", "nope"}},
         "bad listen address \"nope\": expected HOST:PORT"},
        {{"--tls-cert", "c.pem"},
         home,
         "--tls-cert and --tls-key go together: give both or neither"},
        {{},
         {{"HOME", "/h"}, {"QUVIRA_SERVER_TLS_KEY", "k.pem"}},
         "--tls-cert and --tls-key go together: give both or neither"},
        {{"--time-zone", "Mars/Olympus"}, home, "unknown time zone \"Mars/Olympus\""},
        {{},
         {{"HOME", "/h"}, {"QUVIRA_SERVER_TIME_ZONE", "Nowhere"}},
         "unknown time zone \"Nowhere\""},
        {{"--allow-origin", "example.com"},
         home,
         "bad origin \"example.com\": expected SCHEME://HOST[:PORT]"},
        {{"--allow-origin", "https://a.example/path"},
         home,
         "bad origin \"https://a.example/path\": expected SCHEME://HOST[:PORT]"},
        {{"--allow-private-model-hosts=yes"}, home, "--allow-private-model-hosts takes no value"},
        {{},
         {{"HOME", "/h"}, {"QUVIRA_SERVER_ALLOW_PRIVATE_MODEL_HOSTS", "maybe"}},
         "QUVIRA_SERVER_ALLOW_PRIVATE_MODEL_HOSTS must be 1 or 0, true or false"},
        {{"--data", ""}, home, "--data must not be empty"},
        {{"--database="}, home, "--database must not be empty"},
        {{"backup"}, home, "backup needs exactly one FILE"},
        {{"backup", "a", "b"}, home, "backup needs exactly one FILE"},
        {{"backup", "a", "--database", "postgresql://h/q"},
         home,
         "backup copies a SQLite database; use pg_dump for PostgreSQL"},
        {{}, {}, "no data folder: give --data DIR (HOME is not set)"},
    };
    for (const auto& c : cases) {
        auto config = parse(c.args, c.env);
        ASSERT_FALSE(config) << c.error;
        // Besides matching the text, each message must be a single line, which the newline search
        // below checks.
        EXPECT_EQ(config.error(), c.error);
        EXPECT_EQ(config.error().find('\n'), std::string::npos);
    }
}

TEST(ServerConfig, DatabaseShownWithoutItsPassword) {
    struct Case {
        const char* database;
        const char* shown;
    };
    // Only the password after "user:" is replaced with "***". File paths, and URLs without a
    // password or without a user, come back unchanged.
    const Case cases[] = {
        {"/var/lib/q/quvira.db", "/var/lib/q/quvira.db"},
        {"postgresql://quvira:s3cret@db:5432/q", "postgresql://quvira:***@db:5432/q"},
        {"postgres://quvira@db/q", "postgres://quvira@db/q"},
        {"postgresql://db:5432/q", "postgresql://db:5432/q"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_database(c.database), c.shown);
}

TEST(ServerConfig, HelpNamesEveryFlagAndTwin) {
    // Each name must appear somewhere in the usage text as a substring. The list includes
    // QUVIRA_SERVER_SECRET_KEY, which no row above sets through parse_config.
    auto help = usage_text();
    for (const char* name : {"--listen",
                             "--data",
                             "--database",
                             "--tls-cert",
                             "--tls-key",
                             "--allow-origin",
                             "--time-zone",
                             "--allow-private-model-hosts",
                             "--help",
                             "--version",
                             "backup FILE",
                             "QUVIRA_SERVER_LISTEN",
                             "QUVIRA_SERVER_DATA",
                             "QUVIRA_SERVER_DATABASE",
                             "QUVIRA_SERVER_TLS_CERT",
                             "QUVIRA_SERVER_TLS_KEY",
                             "QUVIRA_SERVER_ALLOW_ORIGIN",
                             "QUVIRA_SERVER_TIME_ZONE",
                             "QUVIRA_SERVER_ALLOW_PRIVATE_MODEL_HOSTS",
                             "QUVIRA_SERVER_SECRET_KEY"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

} // namespace
} // namespace quvira::server
