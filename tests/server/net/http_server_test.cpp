/*
 * Exercises the HTTP server end to end: each test starts a RunningServer on its own thread, drives
 * it through one or more TestClient sockets with raw request bytes, and checks the status, the
 * body, and whether and when the server closes the connection. TestRoutes supplies the routes, and
 * its counters started, finished and quiet show whether a request ever reached a route and when
 * quiet was reported. ServerOptions fields set per test shrink limits and deadlines, so timeouts,
 * caps and shutdown can be observed within seconds. The last tests build an HttpServer directly to
 * cover adopting a listening socket and listen errors.
 */
#include "test_client.hpp"
#include "test_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace quvira::server::net::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Three requests in turn on one socket must each get an answer, so the server must reset its
// parser between requests instead of closing after the first.
TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    RunningServer server;
    TestClient client(server.port);
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 3; ++i) {
        client.send(get("/items/" + std::to_string(i)));
        auto response = client.read_response();
        ASSERT_TRUE(response) << "request " << i;
        EXPECT_EQ(response->status, 200);
        // The echo route replies METHOD PATH|x-test|body, so a GET with no x-test header and no
        // body ends in two bars, e.g. "GET /items/0||".
        EXPECT_EQ(response->body, "GET /items/" + std::to_string(i) + "||");
    }
    // Two requests sent at once are answered in order.
    client.send(get("/first") + get("/second"));
    // Both requests arrive in one send, so the server must keep the bytes after the first request
    // buffered and parse them as the second.
    auto first = client.read_response();
    auto second = client.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "GET /first||");
    EXPECT_EQ(second->body, "GET /second||");
    // No close within 200ms shows the connection is still kept alive after the pipelined pair.
    EXPECT_FALSE(client.closed_within(200ms));
}

// Each case uses its own client because the server is expected to close the connection after
// answering.
TEST(HttpServer, ConnectionCloseIsHonoured) {
    RunningServer server;
    struct Case {
        const char* name;
        std::string request;
    };
    // Keep-alive is the HTTP/1.1 default and must be turned off by the header, while HTTP/1.0
    // closes unless asked to keep alive.
    const Case cases[] = {
        {"HTTP/1.1 with Connection: close", get("/a", "Connection: close\r\n")},
        {"HTTP/1.0 without keep-alive", "GET /a HTTP/1.0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        TestClient client(server.port);
        client.send(c.request);
        auto response = client.read_response();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, 200) << c.name;
        EXPECT_TRUE(client.closed_within(2s)) << c.name;
    }
}

// One client carries every case, so each request must leave the connection usable for the next.
TEST(HttpServer, RoutesGetTheDecodedPathLowerCasedHeadersAndBody) {
    RunningServer server;
    struct Case {
        std::string request;
        std::string body;
    };
    // The expected bodies show the query is dropped, escapes decode in either hex case (%2F into a
    // literal slash), the header is found lower-cased, repeated headers are joined with ", ", and
    // chunks of 3 and 2 bytes are joined into "abcde".
    const Case cases[] = {
        {get("/api/todos?token=secret"), "GET /api/todos||"},
        {get("/api/%E4%B8%AD%e6%96%87"), "GET /api/中文||"},
        {get("/a%20b%2Fc"), "GET /a b/c||"},
        {get("/x", "X-TEST: Shouted\r\n"), "GET /x|Shouted|"},
        {get("/x", "x-test: one\r\nX-Test: two\r\n"), "GET /x|one, two|"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "POST /echo||hello"},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "POST /echo||abcde"},
    };
    TestClient client(server.port);
    for (const auto& c : cases) {
        client.send(c.request);
        auto response = client.read_response();
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->status, 200) << c.request;
        EXPECT_EQ(response->body, c.body) << c.request;
    }
}

// Each bad request gets a fresh client since a 400 ends the connection.
TEST(HttpServer, MalformedRequestsAreRefusedWith400AndClosed) {
    RunningServer server;
    // The cases are a bad or truncated escape, an escaped NUL, a target without a leading slash, a
    // one-word request line, a non-numeric Content-Length, a header line without a colon, and a
    // chunk size that is not hex.
    const std::string cases[] = {
        get("/bad%zzescape"),
        get("/short%4"),
        get("/nul%00byte"),
        get("no-slash"),
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const auto& request : cases) {
        TestClient client(server.port);
        client.send(request);
        auto response = client.read_response();
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(response->status, 400) << request;
        // The refuse hook puts the server's error text into its JSON body, so the body is searched
        // for that text.
        EXPECT_NE(response->body.find("请求格式不正确"), std::string::npos) << request;
        EXPECT_TRUE(client.closed_within(3s)) << request;
    }
    // Zero starts proves every refusal came from the refuse hook and none reached the route
    // handler.
    EXPECT_EQ(server.routes.started, 0);
}

TEST(HttpServer, OversizedHeaderIsRefusedWith431) {
    ServerOptions options;
    // The 2000-byte header value alone exceeds this 1024-byte limit.
    options.max_header_bytes = 1024;
    RunningServer server(options);
    TestClient client(server.port);
    client.send(get("/x", "X-Big: " + std::string(2000, 'a') + "\r\n"));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
    EXPECT_TRUE(client.closed_within(3s));
}

// TestRoutes caps POST /small bodies at 16 bytes, so a declared length of 1000000 is over the
// limit.
TEST(HttpServer, BodyOverTheLimitIsRefusedBeforeItIsSent) {
    RunningServer server;
    TestClient client(server.port);
    // Only the header goes out; the answer must come without waiting for the body.
    client.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n");
    // No body bytes are ever sent, so the server has to decide from Content-Length alone; 3s
    // bounds the wait.
    auto response = client.read_response(3s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_NE(response->body.find("请求内容过大"), std::string::npos);
    // The refuse hook copies the request method into its JSON, which shows the parsed head was
    // passed to it.
    EXPECT_NE(response->body.find("\"method\":\"POST\""), std::string::npos);
    EXPECT_TRUE(client.closed_within(5s));
    EXPECT_EQ(server.routes.started, 0);

    // At the limit it is served.
    TestClient fits(server.port);
    // Exactly 16 body bytes are accepted, so the limit is inclusive.
    fits.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
    auto served = fits.read_response();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
}

TEST(HttpServer, ChunkedBodyIsCutAtTheLimit) {
    RunningServer server;
    TestClient client(server.port);
    // Two chunks of 0xa = 10 bytes each total 20, over the 16-byte limit; the body is never
    // terminated, so the server must refuse while reading chunks, not after the last one.
    client.send("POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                "a\r\n0123456789\r\na\r\n0123456789\r\n");
    auto response = client.read_response(3s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_TRUE(client.closed_within(5s));
    EXPECT_EQ(server.routes.started, 0);
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheBodyFits) {
    RunningServer server;
    TestClient client(server.port);
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
                "Expect: 100-continue\r\n\r\n");
    // The interim 100 response has no Content-Length, so read_response returns it with an empty
    // body and leaves the final response for the next call.
    auto go_on = client.read_response(3s);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    client.send("body");
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "POST /echo||body");
}

TEST(HttpServer, SlowHeadersAreCutAtTheHeaderDeadline) {
    ServerOptions options;
    // A 300ms header deadline; the checks below show it bounds the whole head and is not reset by
    // each byte received.
    options.header_timeout = 300ms;
    RunningServer server(options);

    // Silent after part of the header.
    TestClient silent(server.port);
    auto start = Clock::now();
    silent.send("GET / HTTP/1.1\r\nHost: t\r\n");
    EXPECT_TRUE(silent.closed_within(3s));
    // At least 250ms leaves 50ms of slack below the 300ms deadline for timer rounding.
    EXPECT_GE(Clock::now() - start, 250ms);
    // Nothing unread means the server closed without sending any response.
    EXPECT_TRUE(silent.unread().empty());

    // Trickling a byte at a time does not extend the deadline.
    TestClient trickle(server.port);
    start = Clock::now();
    bool open = true;
    // Sixty rounds of 50ms would last about 3s if each byte reset the deadline; the loop stops as
    // soon as a send fails or the server closes.
    for (int i = 0; i < 60 && open; ++i) {
        open = trickle.send("X") && !trickle.closed_within(50ms);
    }
    EXPECT_FALSE(open);
    // Closing in under 2s shows the trickled bytes did not extend the 300ms deadline.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(server.routes.started, 0);
}

TEST(HttpServer, IdleKeepAliveConnectionsCloseAfterTheIdleDeadline) {
    ServerOptions options;
    options.idle_timeout = 400ms;
    RunningServer server(options);
    TestClient client(server.port);
    for (int i = 0; i < 3; ++i) {
        client.send(get("/again"));
        ASSERT_TRUE(client.read_response()) << i;
        std::this_thread::sleep_for(150ms); // within the deadline: still open
    }
    // Timing starts after the last 150ms sleep, so about 250ms of the 400ms idle deadline remain
    // and at least 150ms must pass before the close.
    auto start = Clock::now();
    EXPECT_TRUE(client.closed_within(3s));
    EXPECT_GE(Clock::now() - start, 150ms);
}

// Three connections from one loopback address are all served despite a per-address cap of 2,
// because loopback peers skip that cap unless loopback_address_cap is set.
TEST(HttpServer, LoopbackPeersCountOnlyInTheTotalUnlessAskedOtherwise) {
    ServerOptions options;
    options.max_per_address = 2;
    RunningServer server(options);
    TestClient first(server.port);
    TestClient second(server.port);
    TestClient third(server.port);
    for (auto* client : {&first, &second, &third}) {
        client->send(get("/held"));
        auto response = client->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
}

TEST(HttpServer, ConnectionsOverThePerAddressCapAreRefusedWith503) {
    ServerOptions options;
    options.max_per_address = 2;
    options.loopback_address_cap = true; // the test's peers are all on loopback
    RunningServer server(options);
    // Held through unique_ptr so it can be closed mid-test with reset().
    auto first = std::make_unique<TestClient>(server.port);
    TestClient second(server.port);
    for (auto* client : {first.get(), &second}) {
        client->send(get("/held"));
        ASSERT_TRUE(client->read_response());
    }
    // A third connection from the same address exceeds the cap of two.
    TestClient third(server.port);
    third.send(get("/third"));
    auto refused = third.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("连接过多"), std::string::npos);
    EXPECT_TRUE(third.closed_within(3s));

    // Another address is not held back by this one's connections.
    TestClient elsewhere(server.port, "127.0.0.2", "127.0.0.3");
    elsewhere.send(get("/elsewhere"));
    auto served = elsewhere.read_response();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    // A closed connection gives its place back.
    first.reset();
    // Retried with eventually because the server may notice the close only after a delay.
    EXPECT_TRUE(eventually([&] {
        TestClient again(server.port);
        again.send(get("/again"));
        auto response = again.read_response();
        return response && response->status == 200;
    }));
}

TEST(HttpServer, ConnectionsOverTheTotalCapAreClosed) {
    ServerOptions options;
    options.max_connections = 2;
    RunningServer server(options);
    TestClient first(server.port);
    // The different source addresses keep the per-address cap out of play, so only the total cap
    // of two applies.
    TestClient second(server.port, "127.0.0.2", "127.0.0.3");
    for (auto* client : {&first, &second}) {
        client->send(get("/held"));
        ASSERT_TRUE(client->read_response());
    }
    TestClient third(server.port, "127.0.0.2", "127.0.0.4");
    third.send(get("/third"));
    EXPECT_TRUE(third.closed_within(3s));
    // Over the total cap the connection is closed without any response bytes, unlike the 503 sent
    // over the per-address cap.
    EXPECT_TRUE(third.unread().empty());
}

TEST(HttpServer, ASlowRouteDoesNotStallOtherConnections) {
    RunningServer server;
    TestClient slow(server.port);
    slow.send(get("/slow", "X-Sleep-Ms: 1500\r\n"));
    // Waiting for started == 1 makes sure the slow route is already running before the quick
    // request goes out.
    ASSERT_TRUE(eventually([&] { return server.routes.started == 1; }));
    TestClient quick(server.port);
    auto start = Clock::now();
    quick.send(get("/quick"));
    auto response = quick.read_response();
    ASSERT_TRUE(response);
    // An answer in under 1000ms, well before the slow route's 1500ms sleep ends, shows one route
    // does not block other connections.
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_EQ(server.routes.finished, 1); // the slow one is still running
    auto late = slow.read_response();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
}

TEST(HttpServer, QuietIsReportedOnceAfterEachSpellOfWork) {
    ServerOptions options;
    options.quiet_after = 300ms;
    RunningServer server(std::move(options));
    TestClient client(server.port);
    // Twice the quiet interval with only a silent connected client shows quiet is not reported
    // before any request.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(server.routes.quiet, 0); // nothing has run yet

    // Not while a route runs, however long it takes.
    client.send(get("/slow", "X-Sleep-Ms: 800\r\n"));
    // At 500ms into the 800ms route, already past the 300ms interval, quiet must still be held
    // back.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.routes.quiet, 0);
    ASSERT_TRUE(client.read_response());
    ASSERT_TRUE(eventually([&] { return server.routes.quiet == 1; }));
    // Another 600ms of silence must not bring a second report.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(server.routes.quiet, 1); // once per quiet spell

    // Requests closer together than the interval keep it from coming.
    for (int i = 0; i < 8; ++i) {
        client.send(get("/again"));
        ASSERT_TRUE(client.read_response());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(server.routes.quiet, 1);
    ASSERT_TRUE(eventually([&] { return server.routes.quiet == 2; }));
}

TEST(HttpServer, ARouteThatThrowsIsAnswered500) {
    RunningServer server;
    TestClient client(server.port);
    // The /throw route raises a runtime_error, which the server must turn into a 500.
    client.send(get("/throw"));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_NE(response->body.find("服务器内部错误"), std::string::npos);
    // The connection stays usable.
    client.send(get("/after"));
    auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST(HttpServer, AccessLogHasOneLinePerRequestWithoutSecrets) {
    RunningServer server;
    TestClient client(server.port);
    client.send(
        get("/api/todos/12345?token=query-secret", "Authorization: Bearer header-secret\r\n"));
    ASSERT_TRUE(client.read_response());
    // Declares 99 body bytes against the 16-byte limit for /small, so this request is refused with
    // 413 and still gets a log line.
    client.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 99\r\n\r\n");
    ASSERT_TRUE(client.read_response());
    // Gives the server time to close after the 413; the result is not checked.
    client.closed_within(3s);
    ASSERT_TRUE(eventually([&] { return server.log_lines().size() == 2; }));
    auto lines = server.log_lines();
    // Matches a UTC timestamp with milliseconds, then method, path, three-digit status and
    // duration in ms, ending in one newline.
    std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\S+) (\S+) (\d{3}) \d+ms\n$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
    EXPECT_EQ(match[1], "GET");
    // The log_path hook rewrites the digit segment /12345 to /:id.
    EXPECT_EQ(match[2], "/api/todos/:id");
    EXPECT_EQ(match[3], "200");
    ASSERT_TRUE(std::regex_match(lines[1], match, shape)) << lines[1];
    EXPECT_EQ(match[2], "/small");
    EXPECT_EQ(match[3], "413");
    // Neither the query token nor the Authorization value may reach the log, and no query
    // separator may appear.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find('?'), std::string::npos) << line;
    }
}

TEST(HttpServer, StopLetsInFlightRequestsFinishAndClosesIdleConnections) {
    ServerOptions options;
    options.shutdown_grace = 5s;
    RunningServer server(options);
    TestClient idle(server.port);
    idle.send(get("/idle"));
    ASSERT_TRUE(idle.read_response());
    TestClient busy(server.port);
    busy.send(get("/slow", "X-Sleep-Ms: 700\r\n"));
    // started reaches 2 once both the idle client's request and the slow one have entered routes,
    // so the slow route is in flight when stop() is called.
    ASSERT_TRUE(eventually([&] { return server.routes.started == 2; }));

    server.server().stop();
    // The idle keep-alive connection has no request in flight, so it is closed promptly.
    EXPECT_TRUE(idle.closed_within(500ms));
    auto response = busy.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // The in-flight response still completes but is marked Connection: close, and the connection
    // then ends.
    EXPECT_EQ(response->headers["connection"], "close");
    EXPECT_TRUE(busy.closed_within(2s));
    EXPECT_TRUE(eventually([&] { return server.returned(); }));
    TestClient late(server.port);
    // Once run() has returned the listener is closed, so new connections fail.
    EXPECT_FALSE(late.connected());
}

TEST(HttpServer, StopClosesWhatOutlivesTheGracePeriod) {
    ServerOptions options;
    // A 200ms grace is far shorter than the 1500ms route below.
    options.shutdown_grace = 200ms;
    RunningServer server(options);
    TestClient stuck(server.port);
    stuck.send(get("/slow", "X-Sleep-Ms: 1500\r\n"));
    ASSERT_TRUE(eventually([&] { return server.routes.started == 1; }));
    auto start = Clock::now();
    server.server().stop();
    // Closed after the grace, well before the route would finish, and without a partial response.
    EXPECT_TRUE(stuck.closed_within(1000ms));
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_TRUE(stuck.unread().empty());
    // run() returns once the route has come back.
    EXPECT_TRUE(eventually([&] { return server.returned(); }));
}

TEST(HttpServer, AdoptsASocketThatIsAlreadyListening) {
    // Left on port 0, so the system picks a free port that adopt() must report back.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 16), 0);

    TestRoutes routes;
    // No RunningServer here, so the test runs and stops the server on its own thread.
    auto created = HttpServer::create(routes.hooks(), {});
    ASSERT_TRUE(created);
    auto& server = *created.value();
    auto adopted = server.adopt(fd);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(adopted.value().address, "127.0.0.2");
    std::thread runner([&] { server.run(); });
    TestClient client(adopted.value().port);
    client.send(get("/adopted"));
    auto response = client.read_response();
    // Stopped and joined before the asserts, so a failing assert cannot destroy a still-joinable
    // std::thread.
    server.stop();
    runner.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "GET /adopted||");

    // A socket that was never put into the listening state must be rejected by adopt().
    int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(server.adopt(plain));
    ::close(plain);
}

TEST(HttpServer, ListeningOnAPortInUseFailsWithAClearMessage) {
    RunningServer first;
    TestRoutes routes;
    auto created = HttpServer::create(routes.hooks(), {});
    ASSERT_TRUE(created);
    // Same address and port as the running server, so the bind is expected to fail.
    auto second = created.value()->listen("127.0.0.2", first.port);
    // The error names the address and port and ends with the system's text for the failure.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "cannot listen on 127.0.0.2:" + std::to_string(first.port) +
                                  ": Address already in use");
}

} // namespace
} // namespace quvira::server::net::testing
