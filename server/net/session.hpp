/*
 * Drives one HTTP/1.1 connection over a plain or TLS stream as a chain of asynchronous steps on
 * the stream's executor: an optional TLS handshake, a wait for input, the header, an optional
 * body, the worker call, the written answer, then either another wait or a close. Each step sets
 * the socket deadline for its own phase from the server options. Every completion handler holds a
 * shared_ptr to the session, so it lives as long as any operation is pending. Refusals come from
 * the routes' refuse hook and end the connection; finish and abort from the registry are posted to
 * the stream's executor so they run serialized with the chain.
 */
#pragma once

#include "access_log.hpp"
#include "connection_registry.hpp"
#include "request_target.hpp"
#include "server_context.hpp"
#include "shared_body.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace quvira::server::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Refusal texts, shown to the user as they are.
inline constexpr std::string_view malformed_text = "请求格式不正确";
inline constexpr std::string_view too_large_text = "请求内容过大";
inline constexpr std::string_view header_too_large_text = "请求头过大";
inline constexpr std::string_view busy_text = "连接过多，请稍后再试";
inline constexpr std::string_view internal_text = "服务器内部错误";

// One connection: reads a request under deadlines, hands it to a worker, writes the answer,
// and waits for the next one holding nothing but its socket and an empty buffer.
template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
  public:
    // The slot keeps the connection counted until the session is destroyed; refusing marks a
    // connection admitted over its address cap, whose first request gets a 503.
    Session(Stream stream, ServerContext& server, ConnectionSlot slot, std::string remote,
            bool refusing)
        : stream_(std::move(stream)), server_(server), slot_(std::move(slot)),
          remote_(std::move(remote)), refusing_(refusing) {}

    // For TLS the handshake is held to header_timeout, and any handshake error closes the
    // connection.
    void start() {
        asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                self->socket_layer().expires_after(self->server_.options.header_timeout);
                self->stream_.async_handshake(
                    asio::ssl::stream_base::server,
                    [self](beast::error_code ec) { ec ? self->close() : self->wait_request(); });
            } else {
                self->wait_request();
            }
        });
    }

    // An idle session closes at once; a busy one only sets stopping_, which makes its current
    // answer close the connection and makes wait_request close instead of reading.
    void finish() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->stopping_ = true;
            if (self->idle_)
                self->close();
        });
    }

    void abort() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
    }

  private:
    // The parser's own errors: the client sent something that is not HTTP/1.1.
    static bool is_malformed(beast::error_code ec) {
        // Every error in the HTTP category counts except the three that mean the input ended or
        // more is needed; socket errors fall outside that category.
        return ec && ec.category() == make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != http::error::need_more;
    }

    beast::tcp_stream& socket_layer() { return beast::get_lowest_layer(stream_); }

    // Input already buffered, such as a pipelined request, is parsed at once. Otherwise the
    // session waits under idle_timeout with its buffer shrunk, reading at most first_read_size
    // bytes.
    void wait_request() {
        if (stopping_)
            return close();
        if (buffer_.size() > 0)
            return read_header();
        idle_ = true;
        buffer_.shrink_to_fit();
        socket_layer().expires_after(server_.options.idle_timeout);
        stream_.async_read_some(
            buffer_.prepare(first_read_size),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                // Any error, the idle deadline included, or a read of zero bytes closes the
                // connection.
                if (ec || n == 0)
                    return self->close();
                self->buffer_.commit(n);
                self->read_header();
            });
    }

    // Each request gets a fresh parser, and started_ marks where the time logged for it begins.
    void read_header() {
        idle_ = false;
        started_ = std::chrono::steady_clock::now();
        head_ = {};
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
        // Content-Length is compared with the route's limit once the header is in.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        socket_layer().expires_after(server_.options.header_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec == http::error::header_limit)
            return refuse(431, header_too_large_text);
        if (is_malformed(ec))
            return refuse(400, malformed_text);
        if (ec)
            return close();

        auto& message = parser_->get();
        head_.method = std::string(message.method_string());
        head_.remote_address = remote_;
        // Names are lowercased and repeated fields are joined, e.g. two Accept fields a and b give
        // accept with the value a, b.
        for (const auto& field : message) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            auto [at, inserted] = head_.headers.emplace(name, std::string(field.value()));
            if (!inserted)
                at->second += ", " + std::string(field.value());
        }
        auto target = message.target();
        auto path = decode_target_path(std::string_view(target.data(), target.size()));
        if (!path)
            return refuse(400, malformed_text);
        head_.path = std::move(path.value());

        // A connection over its address cap is refused only once the header parses, so the refusal
        // carries the method and path.
        if (refusing_)
            return refuse(503, busy_text);

        auto limit = server_.hooks.body_limit(head_.method, head_.path);
        // A declared Content-Length over the route's limit is refused before any body is read; a
        // chunked body is held to the same limit by the parser.
        auto length = parser_->content_length();
        if (length && *length > limit)
            return refuse(413, too_large_text);
        parser_->body_limit(limit);

        // With no body to come, the request goes straight to the workers.
        if (parser_->is_done())
            return dispatch();
        auto expect = message[http::field::expect];
        // A client waiting for 100-continue gets the interim line first, under write_timeout, and
        // only then is the body read.
        if (beast::iequals(expect, "100-continue")) {
            socket_layer().expires_after(server_.options.write_timeout);
            return asio::async_write(
                stream_, asio::buffer(continue_line),
                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                    ec ? self->close() : self->read_body();
                });
        }
        read_body();
    }

    void read_body() {
        socket_layer().expires_after(server_.options.body_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             // The parser reports body_limit when a chunked body grows past the
                             // route's limit.
                             if (ec == http::error::body_limit)
                                 return self->refuse(413, too_large_text);
                             // A body cut short by the client's end of input is malformed too;
                             // a half-closed client still reads the answer.
                             if (is_malformed(ec) || ec == http::error::partial_message)
                                 return self->refuse(400, malformed_text);
                             if (ec)
                                 return self->close();
                             self->dispatch();
                         });
    }

    void dispatch() {
        // The parser is dropped before the worker runs, so the body lives only in the request.
        auto message = parser_->release();
        parser_.reset();
        keep_alive_ = message.keep_alive();
        head_.body = std::move(message.body());
        // The worker's time is the route's to bound; no deadline runs while it works.
        socket_layer().expires_never();
        auto request = std::make_shared<HttpRequest>(std::move(head_));
        // head_ is cleared but keeps method and path, which on_written needs for the access-log
        // line.
        head_ = {};
        head_.method = request->method;
        head_.path = request->path;
        // The tracked executor keeps the I/O threads running until the answer is back.
        auto back = asio::prefer(stream_.get_executor(), asio::execution::outstanding_work.tracked);
        // enter and leave bracket the route so the quiet watch sees work in progress; leave also
        // follows the 500 fallback.
        server_.quiet.enter();
        asio::post(server_.workers, [self = this->shared_from_this(), request, back] {
            HttpResponse response;
            // An exception from the route becomes the routes' own 500 answer, written without
            // forcing the connection closed.
            try {
                response = self->server_.hooks.handle(*request);
            } catch (const std::exception&) {
                response = self->server_.hooks.refuse(*request, 500, internal_text);
            }
            self->server_.quiet.leave();
            // The answer is posted back to the stream's executor, so respond runs with the
            // connection's other steps.
            asio::post(back, [self, response = std::move(response)]() mutable {
                self->respond(std::move(response), false);
            });
        });
    }

    // Answers with a refusal of the routes' shape and closes: the rest of the input is unread.
    void refuse(int status, std::string_view text) {
        // A refusal before the request line parsed has no method, so the log shows - for it.
        if (head_.method.empty())
            head_.method = "-";
        respond(server_.hooks.refuse(head_, status, text), true);
    }

    // The connection stays open only if the request asked for it, the answer does not close, and
    // no stop is pending. A shared body from the route is used as it is; otherwise its string is
    // moved into a new shared string, and prepare_payload sets the length fields.
    void respond(HttpResponse answer, bool close_after) {
        response_.emplace();
        auto& response = *response_;
        response.version(11);
        response.result(static_cast<unsigned>(answer.status));
        for (auto& [name, value] : answer.headers)
            response.insert(name, value);
        response.body() = answer.shared_body
                              ? std::move(answer.shared_body)
                              : std::make_shared<const std::string>(std::move(answer.body));
        response.keep_alive(keep_alive_ && !close_after && !stopping_);
        response.prepare_payload();
        status_ = answer.status;
        drain_after_ = close_after;
        socket_layer().expires_after(server_.options.write_timeout);
        http::async_write(stream_, response,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_written(ec);
                          });
    }

    // Each answer, written or failed, is logged with the path from log_path and the time since the
    // header read began.
    void on_written(beast::error_code ec) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_);
        server_.log(access_log_line(std::chrono::system_clock::now(), head_.method,
                                    server_.hooks.log_path(head_.path), status_, elapsed));
        bool keep = !ec && response_->keep_alive();
        response_.reset();
        keep_alive_ = false;
        if (ec)
            return close();
        // Refusals linger to drain input the client still sends; other closing answers shut down
        // at once.
        if (!keep)
            return drain_after_ ? linger() : close_gracefully();
        wait_request();
    }

    // Half-closes and reads what the client still sends for a while, so the answer is not
    // lost to a reset caused by unread input.
    void linger() {
        // A TLS connection gets no draining: it shuts TLS down and closes.
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            close_gracefully();
        } else {
            beast::error_code ignored;
            socket_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            socket_layer().expires_after(server_.options.linger_timeout);
            drain();
        }
    }

    // Input is read and thrown away until the client closes, a read fails, or the linger deadline
    // closes the socket.
    void drain() {
        buffer_.clear();
        stream_.async_read_some(
            buffer_.prepare(drain_read_size),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                ec ? self->close() : self->drain();
            });
    }

    // For TLS the shutdown exchange is bounded by linger_timeout and closes the connection
    // whatever its outcome; plain TCP sends its FIN and then closes.
    void close_gracefully() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            socket_layer().expires_after(server_.options.linger_timeout);
            stream_.async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->close(); });
        } else {
            beast::error_code ignored;
            socket_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            close();
        }
    }

    // Closing cancels pending operations; their handlers start nothing new, and when the last
    // shared_ptr goes the session is destroyed and its slot released.
    void close() {
        idle_ = false;
        socket_layer().close();
    }

    static constexpr std::size_t first_read_size = 1024;
    static constexpr std::size_t drain_read_size = 4096;
    static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

    Stream stream_;
    ServerContext& server_;
    ConnectionSlot slot_;
    std::string remote_;
    bool refusing_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<SharedBody>> response_;
    HttpRequest head_;
    std::chrono::steady_clock::time_point started_;
    int status_ = 0;
    bool idle_ = false;
    bool stopping_ = false;
    bool keep_alive_ = false;
    bool drain_after_ = false;
};

} // namespace quvira::server::net
