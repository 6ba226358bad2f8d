/*
 * Implements HttpServer over Boost.Asio. A control strand owns the acceptors, the signal set, the
 * grace timer and the stopping flag, while each accepted socket gets a strand of its own on the
 * shared io_context. An accepted socket is admitted through the ConnectionRegistry, wrapped in a
 * plain or TLS Session, attached to the registry so a stop can reach it, and started; accepting
 * then continues. listen() or adopt() fill the acceptor list before run(), which starts accepting,
 * runs the io_context on io_threads threads and then joins the worker pool. Stopping closes the
 * acceptors, asks every connection to finish, and aborts the rest when shutdown_grace expires,
 * unless the registry reports the drain first.
 */
#include "http_server.hpp"

#include "session.hpp"
#include "tls_context.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

namespace quvira::server::net {

using tcp = asio::ip::tcp;

// Goes to the configured log hook when one is set, and to standard error otherwise.
void ServerContext::log(std::string_view line) const {
    if (options.log)
        options.log(line);
    else
        write_to_stderr(line);
}

namespace {

// An IPv4-mapped IPv6 address is shown in its plain IPv4 form, so one IPv4 peer gives the same
// text, and so the same per-address count, whichever socket family carried it.
std::string address_text(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

BoundEndpoint bound(const tcp::endpoint& endpoint) {
    return {address_text(endpoint.address()), endpoint.port()};
}

// Builds the text for error messages; a host containing a colon is taken as IPv6 and bracketed,
// e.g. ::1 with 8080 gives [::1]:8080.
std::string shown(const std::string& host, std::uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// hardware_concurrency may return 0, which is raised to 1, so the pool has at least 4 workers.
unsigned default_workers() {
    return 4 * std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

struct HttpServer::Impl {
    // Members are built in declaration order, so tls, registry, workers, ioc, control and quiet
    // exist before context, which holds references to workers, registry and quiet. An io_threads
    // of 0 still gives the io_context a concurrency hint of 1.
    Impl(Hooks hooks, ServerOptions options, std::shared_ptr<asio::ssl::context> tls_context)
        : tls(std::move(tls_context)), registry(options.max_connections, options.max_per_address),
          workers(options.worker_threads ? options.worker_threads : default_workers()),
          ioc(static_cast<int>(std::max(1u, options.io_threads))),
          quiet(control, options.quiet_after,
                [this] {
                    // The quiet report goes to the worker pool, and only when the hook is set.
                    if (context.hooks.quiet)
                        asio::post(workers, context.hooks.quiet);
                }),
          context{std::move(hooks), std::move(options), workers, registry, quiet} {}

    // Joining the pool first means no queued route task outlives the members it refers to.
    ~Impl() { workers.join(); }

    // Each new socket gets its own strand of ioc, and the completion runs on control, so it reads
    // stopping without a race; after every accepted socket the loop calls itself again, and a stop
    // or a cancelled accept ends it.
    void accept(tcp::acceptor& acceptor) {
        acceptor.async_accept(
            asio::make_strand(ioc),
            asio::bind_executor(
                control, [this, &acceptor](beast::error_code ec, tcp::socket socket) {
                    if (stopping || ec == asio::error::operation_aborted)
                        return;
                    if (ec) {
                        // Out of descriptors, most likely: pause instead of spinning.
                        auto pause = std::make_shared<asio::steady_timer>(control, Millis{100});
                        // The timer is captured by its own handler so it lives until the wait
                        // ends; accepting resumes after 100 ms unless a stop began in the
                        // meantime.
                        pause->async_wait([this, &acceptor, pause](beast::error_code) {
                            if (!stopping)
                                accept(acceptor);
                        });
                        return;
                    }
                    start_session(std::move(socket));
                    accept(acceptor);
                }));
    }

    // The peer may already be gone; the socket is then dropped without ever being counted.
    void start_session(tcp::socket socket) {
        beast::error_code ec;
        auto remote = socket.remote_endpoint(ec);
        if (ec)
            return;
        auto address = address_text(remote.address());
        // Loopback peers skip the per-address cap unless loopback_address_cap is set; they always
        // count in the total.
        bool capped =
            context.options.loopback_address_cap || !asio::ip::make_address(address).is_loopback();
        auto admitted = registry.admit(address, capped);
        if (admitted.admission == Admission::over_total_cap)
            return; // the socket closes as it goes out of scope
        // Turns off Nagle's algorithm so small answers are not held back; a failure here is
        // ignored.
        socket.set_option(tcp::no_delay(true), ec);
        // A connection over its address cap is still served far enough to write its 503 refusal.
        bool refusing = admitted.admission == Admission::over_address_cap;
        // The id is read before the slot moves into the session, then used to register the session
        // as a weak reference the registry can reach at stop.
        auto id = admitted.slot.id();
        if (tls) {
            auto session = std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), *tls),
                                                                context, std::move(admitted.slot),
                                                                std::move(address), refusing);
            registry.attach(id, session);
            session->start();
        } else {
            auto session = std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)),
                                                                  context, std::move(admitted.slot),
                                                                  std::move(address), refusing);
            registry.attach(id, session);
            session->start();
        }
    }

    // Runs on control, and a repeated call returns at once. Quiet reports and signal waits end,
    // and closing the acceptors makes pending accepts complete with operation_aborted. The drained
    // callback and the grace timer are in place before finish_all runs, so a drain that follows it
    // finds both ready.
    void begin_stop() {
        if (stopping)
            return;
        stopping = true;
        quiet.stop();
        beast::error_code ignored;
        signals.cancel(ignored);
        for (auto& acceptor : acceptors)
            acceptor->close(ignored);
        // The registry calls this without its lock, on whichever thread released the last slot, so
        // the cancel is posted to control, where grace lives.
        registry.on_drained([this] { asio::post(control, [this] { grace.cancel(); }); });
        grace.expires_after(context.options.shutdown_grace);
        // A cancelled wait means every connection left in time; only expiry aborts the ones still
        // open.
        grace.async_wait([this](beast::error_code ec) {
            if (!ec)
                registry.abort_all();
        });
        registry.finish_all();
    }

    // Returns once the io_context runs out of work; an exception escaping a handler is logged and
    // run() is entered again, so one failing handler does not end the thread.
    void run_io() {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& error) {
                context.log(std::string("quvira-server: unexpected error: ") + error.what() + "\n");
            }
        }
    }

    std::shared_ptr<asio::ssl::context> tls;
    ConnectionRegistry registry;
    asio::thread_pool workers;
    asio::io_context ioc;
    asio::strand<asio::io_context::executor_type> control{ioc.get_executor()};
    QuietWatch quiet;
    ServerContext context;
    // Both are bound to control, so their handlers run serialized with begin_stop and the accept
    // completions.
    asio::steady_timer grace{control};
    asio::signal_set signals{control};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    bool stopping = false; // read and written on the control strand only
};

// TLS is on when either file name is set; make_tls_context then reports an unusable pair, and no
// server is built.
Result<std::unique_ptr<HttpServer>> HttpServer::create(Hooks hooks, ServerOptions options) {
    using Made = Result<std::unique_ptr<HttpServer>>;
    std::shared_ptr<asio::ssl::context> tls;
    if (!options.tls_cert_file.empty() || !options.tls_key_file.empty()) {
        auto made = make_tls_context(options.tls_cert_file, options.tls_key_file);
        if (!made)
            return Made::fail(made.error());
        tls = made.value();
    }
    auto impl = std::make_unique<Impl>(std::move(hooks), std::move(options), std::move(tls));
    // The constructor is private, so it is reached with new rather than make_unique.
    return Made::ok(std::unique_ptr<HttpServer>(new HttpServer(std::move(impl))));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

// Opens one acceptor per resolved address, each on control, and reports where each was bound; the
// first failing step fails the whole call, while acceptors already added stay in the list.
Result<std::vector<BoundEndpoint>> HttpServer::listen(const std::string& host, std::uint16_t port) {
    using Listened = Result<std::vector<BoundEndpoint>>;
    auto where = shown(host, port);
    tcp::resolver resolver(impl_->ioc);
    beast::error_code ec;
    // passive asks for addresses to bind rather than to connect to; numeric_service keeps the port
    // from being looked up as a service name.
    auto found = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec)
        return Listened::fail("cannot listen on " + where + ": " + ec.message());
    std::vector<BoundEndpoint> endpoints;
    for (const auto& entry : found) {
        auto acceptor = std::make_unique<tcp::acceptor>(impl_->control);
        auto endpoint = entry.endpoint();
        acceptor->open(endpoint.protocol(), ec);
        if (!ec)
            acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        // IPv6 acceptors accept IPv6 only, so the host's IPv4 entry can bind the same port without
        // a clash.
        if (!ec && endpoint.protocol() == tcp::v6())
            acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec)
            acceptor->bind(endpoint, ec);
        if (!ec)
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return Listened::fail("cannot listen on " + where + ": " + ec.message());
        // local_endpoint reports the real port, so a request for port 0 returns the one the kernel
        // picked.
        endpoints.push_back(bound(acceptor->local_endpoint(ec)));
        impl_->acceptors.push_back(std::move(acceptor));
    }
    return Listened::ok(std::move(endpoints));
}

Result<BoundEndpoint> HttpServer::adopt(int fd) {
    using Adopted = Result<BoundEndpoint>;
    // With a final 1, sd_is_socket requires a listening stream socket of any family; both 0 and a
    // negative error refuse the descriptor.
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
        return Adopted::fail("descriptor " + std::to_string(fd) + " is not a listening socket");
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Adopted::fail("descriptor " + std::to_string(fd) + " has no address");
    // Every family other than AF_INET6 is treated as IPv4.
    auto protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->control);
    beast::error_code ec;
    // On success the acceptor owns the descriptor and closes it with itself.
    acceptor->assign(protocol, fd, ec);
    if (ec)
        return Adopted::fail("cannot use descriptor " + std::to_string(fd) + ": " + ec.message());
    auto endpoint = bound(acceptor->local_endpoint(ec));
    impl_->acceptors.push_back(std::move(acceptor));
    return Adopted::ok(endpoint);
}

// Signals are watched only when stop_on_signals is set; a failed wait, such as the cancel from
// begin_stop, starts no stop.
void HttpServer::run() {
    auto& impl = *impl_;
    if (impl.context.options.stop_on_signals) {
        impl.signals.add(SIGINT);
        impl.signals.add(SIGTERM);
        impl.signals.async_wait([&impl](beast::error_code ec, int) {
            if (!ec)
                impl.begin_stop();
        });
    }
    // accept reads stopping, so it starts on control; dispatch runs it inline only when the caller
    // is already on that strand.
    for (auto& acceptor : impl.acceptors)
        asio::dispatch(impl.control, [&impl, &acceptor = *acceptor] { impl.accept(acceptor); });
    std::vector<std::thread> threads;
    // io_threads includes the calling thread, so the loop starts at 1; a value of 0 or 1 runs
    // everything on the caller.
    for (unsigned i = 1; i < impl.context.options.io_threads; ++i)
        threads.emplace_back([&impl] { impl.run_io(); });
    impl.run_io();
    for (auto& thread : threads)
        thread.join();
    // run returns only after the I/O threads end and the worker pool has drained as well.
    impl.workers.join();
}

// Posting to control serializes this with a signal-driven begin_stop and keeps stopping on one
// strand.
void HttpServer::stop() {
    asio::post(impl_->control, [impl = impl_.get()] { impl->begin_stop(); });
}

// Probes by binding a throwaway socket to ::1 on port 0, closing it whatever the outcome.
bool ipv6_loopback_available() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace quvira::server::net
