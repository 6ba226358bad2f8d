/*
 * Gives tests a raw, blocking HTTP/1.1 client: TestClient owns one TCP socket, buffers everything
 * it receives in pending_, and parses responses out of that buffer, so bytes that arrive early are
 * kept for the next call. Every read waits through fill(), which polls with a deadline, so a
 * silent server makes a call return empty instead of hanging. closed_within and read_response
 * share the buffer and the end-of-stream flag, letting a test check for a close and still read
 * what came before it. get() builds the GET requests most tests send.
 */
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace quvira::server::net::testing {

using namespace std::chrono_literals;

// One parsed response; body holds exactly Content-Length bytes.
struct TestResponse {
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

// A blocking HTTP/1.1 client over a plain socket, with a deadline on every read, so a test
// sees exactly the bytes the server sends and when it closes.
class TestClient {
  public:
    // The default host matches the address RunningServer listens on.
    explicit TestClient(std::uint16_t port, const char* host = "127.0.0.2",
                        const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // An optional source address lets a test appear to the server as a different peer.
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &remote.sin_addr);
        // A failed connect is recorded rather than thrown, so a test can assert on connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        // TCP_NODELAY sends small writes, such as single trickled bytes, at once instead of
        // batching them.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TestClient() { ::close(fd_); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return connected_; }

    // Loops because send may write only part of the data; MSG_NOSIGNAL makes a write to a closed
    // connection fail instead of raising SIGPIPE, so false means the server has gone.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // One answer, or nothing when the server closes or stays silent past the timeout.
    std::optional<TestResponse> read_response(std::chrono::milliseconds timeout = 5s) {
        // One deadline covers both the head and the body.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t header_end;
        while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline))
                return std::nullopt;
        TestResponse response;
        auto head = pending_.substr(0, header_end);
        // The head and its blank line leave the buffer; any later bytes stay for the body or the
        // next response.
        pending_.erase(0, header_end + 4);
        auto line_end = head.find("\r\n");
        auto status_line = head.substr(0, line_end);
        // Takes the three characters after the first space, e.g. "HTTP/1.1 200 OK" gives 200.
        response.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
        // Walks the lines after the status line; the last one has no trailing CRLF because the
        // blank line was already cut off.
        while (line_end != std::string::npos) {
            auto start = line_end + 2;
            line_end = head.find("\r\n", start);
            auto line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                         : line_end - start);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            // Names are lower-cased so tests look them up without regard to case; a repeated name
            // keeps only its last value.
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto value = line.substr(colon + 1);
            // Strips the spaces after the colon.
            value.erase(0, value.find_first_not_of(' '));
            response.headers[name] = value;
        }
        // Without Content-Length the body is taken as empty, as with a 100 Continue; chunked
        // bodies are not decoded.
        std::size_t length = 0;
        if (auto found = response.headers.find("content-length"); found != response.headers.end())
            length = std::stoul(found->second);
        while (pending_.size() < length)
            if (!fill(deadline))
                return std::nullopt;
        response.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return response;
    }

    // True when the server ends the connection (end of stream or reset) within the timeout;
    // any bytes it sends before are kept for read_response.
    bool closed_within(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // fill fails both on timeout and on end of stream, and eof_ tells which; received
            // bytes are buffered and the wait goes on.
            if (!fill(deadline))
                return eof_;
        }
        return false;
    }

    const std::string& unread() const { return pending_; }

  private:
    // Waits for readable data up to the deadline and appends one recv's worth to pending_; false
    // means nothing arrived in time or the server closed.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[4096];
        auto got = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is end of stream and a negative result is an error such as a reset; both count as
        // closed.
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string pending_;
};

// Builds a GET with a Host header; extra_headers must already end in CRLF because the blank line
// follows them directly.
inline std::string get(std::string_view target, std::string_view extra_headers = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra_headers) +
           "\r\n";
}

} // namespace quvira::server::net::testing
