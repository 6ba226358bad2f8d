/*
 * Supplies the server side of the tests: TestRoutes turns Hooks into simple route behaviour and
 * counts calls atomically, and RunningServer creates an HttpServer with those hooks, listens on an
 * ephemeral port and runs it on a background thread. Tests read port and routes from the
 * RunningServer, poll conditions with eventually, and inspect access log lines captured through
 * options.log under a mutex. Destruction stops the server and joins its thread.
 */
#pragma once

#include "http_server.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quvira::server::net::testing {

// A small route table that shows what the network layer handed over.
//   /slow?...        sleeps for the x-sleep-ms header's milliseconds
//   /throw           throws
//   anything else    echoes "METHOD PATH|x-test header|body"
// POST /small takes at most 16 body bytes; everything else 1 MiB.
class TestRoutes {
  public:
    // The lambdas capture this, so the TestRoutes must outlive any server holding these hooks.
    Hooks hooks() {
        Hooks hooks;
        hooks.handle = [this](const HttpRequest& request) {
            // Counted on entry, before any throw or sleep, so tests can see a route has begun;
            // finished counts only normal returns.
            ++started;
            if (request.path == "/throw")
                throw std::runtime_error("route failed");
            if (request.path == "/slow") {
                auto* ms = request.header("x-sleep-ms");
                // A missing header means a zero-millisecond sleep.
                std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::stoi(*ms) : 0));
            }
            HttpResponse response;
            auto* test = request.header("x-test");
            response.headers.emplace_back("Content-Type", "text/plain");
            response.body = request.method + " " + request.path + "|" + (test ? *test : "") + "|" +
                            request.body;
            ++finished;
            return response;
        };
        // Builds the JSON body that tests search for the error text and the method.
        hooks.refuse = [](const HttpRequest& head, int status, std::string_view error) {
            HttpResponse response;
            response.status = status;
            response.headers.emplace_back("Content-Type", "application/json");
            response.body =
                "{\"error\":\"" + std::string(error) + "\",\"method\":\"" + head.method + "\"}";
            return response;
        };
        hooks.body_limit = [](std::string_view method, std::string_view path) -> std::size_t {
            return method == "POST" && path == "/small" ? 16 : 1 << 20;
        };
        hooks.log_path = [](std::string_view path) {
            return std::regex_replace(std::string(path), std::regex("/[0-9]+"), "/:id");
        };
        hooks.quiet = [this] { ++quiet; };
        return hooks;
    }

    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> quiet{0};
};

// A server on 127.0.0.2 with an ephemeral port, run on its own thread.
class RunningServer {
  public:
    explicit RunningServer(ServerOptions options = {}) {
        // Replaces any log sink in the given options so every line is captured here; the mutex
        // covers the server's thread writing while a test reads.
        options.log = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        auto created = HttpServer::create(routes.hooks(), std::move(options));
        // Failure throws, which fails the test that built the server.
        if (!created)
            throw std::runtime_error(created.error());
        server_ = std::move(created.value());
        // Port 0 lets the system choose a free port, and the first bound endpoint's port is the
        // one tests connect to.
        auto bound = server_->listen("127.0.0.2", 0);
        if (!bound)
            throw std::runtime_error(bound.error());
        port = bound.value().at(0).port;
        thread_ = std::thread([this] {
            server_->run();
            // Set after run() returns; tests poll it to see that stop has completed.
            returned_ = true;
        });
    }
    ~RunningServer() {
        // stop() is called even if the test already stopped the server, and joining keeps the
        // thread from outliving the object.
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }

    HttpServer& server() { return *server_; }
    bool returned() const { return returned_; }
    void join() { thread_.join(); }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(mutex_);
        // Returns a copy so callers need not hold the lock.
        return lines_;
    }

    // Declared before server_, so it is destroyed after the server whose hooks point into it.
    TestRoutes routes;
    std::uint16_t port = 0;

  private:
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    std::atomic<bool> returned_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Waits, within a bound, until a condition holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline.
    return condition();
}

} // namespace quvira::server::net::testing
