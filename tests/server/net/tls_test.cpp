/*
 * Checks the test server's HTTPS mode with certificates made for the suite. Suite setup creates a
 * temporary folder and two self-signed certificate and key pairs with the openssl command line,
 * and tests reach them through the static dir and tls_options(). One test connects with a
 * verifying Boost.Beast TLS client and sends two requests on one connection. Another sends plain
 * HTTP to the TLS port and expects a quiet close. The last passes bad certificate and key
 * combinations to HttpServer::create and checks the start of each error. The folder is removed
 * after the last test of the suite.
 */
#include "test_client.hpp"
#include "test_server.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace quvira::server::net::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A throwaway self-signed certificate for 127.0.0.2, made with the openssl command.
class Tls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed and
        // afterwards holds the created folder's path.
        std::string pattern = (fs::temp_directory_path() / "quvira-tls-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        auto made = [](const fs::path& cert, const fs::path& key, const char* name) {
            std::string command =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                "-days 1 -subj /CN=" +
                std::string(name) + " -addext subjectAltName=IP:127.0.0.2 -keyout " + key.string() +
                " -out " + cert.string() + " 2>/dev/null";
            // Only exit status zero counts as made, so a missing openssl command fails the setup
            // assertions below.
            return std::system(command.c_str()) == 0;
        };
        ASSERT_TRUE(made(dir / "cert.pem", dir / "key.pem", "quvira-test"));
        // This second pair's key does not belong to cert.pem, which gives the mismatched case in
        // the last test.
        ASSERT_TRUE(made(dir / "other-cert.pem", dir / "other-key.pem", "other"));
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    static ServerOptions tls_options() {
        ServerOptions options;
        options.tls_cert_file = (dir / "cert.pem").string();
        options.tls_key_file = (dir / "key.pem").string();
        return options;
    }

    // Shared by every test of the suite and set once in SetUpTestSuite. As a non-inline static
    // member it needs the single definition that follows the class.
    static fs::path dir;
};
fs::path Tls::dir;

TEST_F(Tls, ServesHttpsWithTheGivenCertificateAndKeepsTheConnectionAlive) {
    RunningServer server(tls_options());
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    // The self-signed certificate is its own only trusted root, so verify_peer passes only when
    // the server presents exactly that certificate.
    context.load_verify_file((dir / "cert.pem").string());
    context.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, context);
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.2"));
    beast::get_lowest_layer(stream).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), server.port));
    stream.handshake(asio::ssl::stream_base::client);
    // Both requests share one TCP connection and one handshake, so the second answer arriving
    // proves the connection was kept open.
    for (const char* target : {"/one", "/two?q=1"}) {
        http::request<http::string_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "127.0.0.2");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        EXPECT_EQ(response.result_int(), 200u);
        EXPECT_TRUE(response.keep_alive());
        // The expected body uses the target's first four characters: "/one" gives "GET /one||",
        // and "/two?q=1" gives "GET /two||" without the query.
        EXPECT_EQ(response.body(), "GET " + std::string(target).substr(0, 4) + "||");
    }
}

TEST_F(Tls, AFailedHandshakeJustCloses) {
    RunningServer server(tls_options());
    TestClient plain(server.port);
    // A plain HTTP request is not a TLS ClientHello, so the server's handshake fails.
    plain.send(get("/not-tls"));
    EXPECT_TRUE(plain.closed_within(5s));
    // Zero started routes and an empty log show that the failed handshake reached no handler and
    // wrote nothing.
    EXPECT_EQ(server.routes.started, 0);
    EXPECT_TRUE(server.log_lines().empty());

    // The server goes on serving TLS clients.
    TestClient silent(server.port);
    // A client that connects and sends nothing is still open after 200 ms, so the listener keeps
    // accepting after the earlier failure.
    EXPECT_FALSE(silent.closed_within(200ms));
}

TEST_F(Tls, UnusableCertificateOrKeyIsRefusedAtCreation) {
    struct Case {
        fs::path cert;
        fs::path key;
        const char* error_start;
    };
    // The cases are a missing certificate, a missing key, a key file given as the certificate, and
    // a real key that does not match the certificate. The mismatch is reported as a key error.
    const Case cases[] = {
        {dir / "missing.pem", dir / "key.pem", "cannot load the TLS certificate "},
        {dir / "cert.pem", dir / "missing.pem", "cannot load the TLS key "},
        {dir / "key.pem", dir / "key.pem", "cannot load the TLS certificate "},
        {dir / "cert.pem", dir / "other-key.pem", "cannot load the TLS key "}, // not its key
    };
    for (const auto& c : cases) {
        ServerOptions options;
        options.tls_cert_file = c.cert.string();
        options.tls_key_file = c.key.string();
        TestRoutes routes;
        auto created = HttpServer::create(routes.hooks(), options);
        ASSERT_FALSE(created) << c.cert << " " << c.key;
        // rfind(prefix, 0) returns 0 only when the error begins with the prefix. The rest of the
        // message, such as the path, is not checked.
        EXPECT_EQ(created.error().rfind(c.error_start, 0), 0u) << created.error();
    }
}

} // namespace
} // namespace quvira::server::net::testing
