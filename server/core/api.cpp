/*
 * Carries each request from the network layer to a route and back. handle() runs the periodic
 * purge when it is due, passes the request to dispatch, turns any exception into a 500 and adds
 * CORS headers to whatever comes back. dispatch matches the route, answers preflights and wrong
 * methods, and enforces the body limit. It then runs the three routes that need no token, and
 * authenticates the caller for all the rest. Context holds the shared storage, ingestor, options,
 * hasher, sealer and list cache, and supplies the clock and the error reporting every route uses.
 */
#include "api.hpp"

#include "context.hpp"
#include "cors.hpp"
#include "messages.hpp"
#include "responses.hpp"
#include "router.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <sodium.h>

namespace quvira::server {
namespace {

constexpr Millis maintenance_interval = 60LL * 1000;

HttpResponse dispatch(Context& context, const HttpRequest& request) {
    auto match = match_route(request.path);
    if (!match) {
        return error_response(404, messages::no_route);
    }
    const Route route = match->route;
    // OPTIONS is answered before the method check, so every known route accepts a preflight.
    if (request.method == "OPTIONS") {
        return preflight_response(request, context.options.allowed_origins, route_methods(route));
    }
    if (!route_allows(route, request.method)) {
        HttpResponse response = error_response(405, messages::wrong_method);
        response.headers.emplace_back("Allow", std::string(route_methods(route)) + ", OPTIONS");
        return response;
    }
    // The body limit is checked before any route runs, so no route parses an over-limit body.
    if (request.body.size() > body_limit(request.method, request.path)) {
        return error_response(413, messages::too_large);
    }
    switch (route) {
    case Route::health:
        return health(context);
    case Route::register_account:
        return register_account(context, request);
    case Route::sign_in:
        return sign_in(context, request);
    default:
        break;
    }
    // Every route past the first switch needs a valid token, and a refusal here is the answer.
    auto caller = authenticate(context, request);
    if (!caller) {
        return refusal_response(caller.refusal());
    }
    switch (route) {
    case Route::password:
        return change_password(context, request, caller.value());
    case Route::me:
        return update_me(context, request, caller.value());
    case Route::todos:
        return request.method == "GET" ? list_todos(context, caller.value())
                                       : create_todo(context, request, caller.value());
    case Route::todo:
        return request.method == "PATCH" ? patch_todo(context, request, caller.value(), match->id)
                                         : delete_todo(context, caller.value(), match->id);
    case Route::image:
        return get_image(context, caller.value(), match->id);
    case Route::ingest:
        return ingest(context, request, caller.value());
    default:
        return error_response(404, messages::no_route);
    }
}

} // namespace

// hasher and sealer are built from the member options, after it has been moved in; this works
// because options is declared before them.
Context::Context(Storage& storage_, Ingestor& ingestor_, ApiOptions options_)
    : storage(storage_), ingestor(ingestor_), options(std::move(options_)),
      hasher(options.hash_concurrency, options.password_cost), sealer(options.secret_key),
      lists(options.list_cache_bytes) {}

Millis Context::now() const {
    if (options.clock) {
        return options.clock();
    }
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void Context::report(std::string_view what) const {
    if (options.report) {
        options.report(what);
    } else {
        std::cerr << "quvira-server: " << what << '\n';
    }
}

std::string Context::open_api_key(const UserRow& user) const {
    auto key = sealer.open(user.ai.sealed_api_key);
    if (!key) {
        report("model key of account " + user.id + ": " + key.error());
        return {};
    }
    return key.value();
}

struct Api::Impl {
    Impl(Storage& storage, Ingestor& ingestor, ApiOptions options)
        : context(storage, ingestor, std::move(options)) {}
    Context context;
    // The time of the last maintenance run. It starts at zero, so the first request whose clock
    // reads at least one minute runs maintain().
    std::atomic<Millis> last_maintained{0};
};

Api::Api(Storage& storage, Ingestor& ingestor, ApiOptions options) {
    // sodium_init returns a negative value only on failure; it returns 1 when libsodium is already
    // initialised, which is accepted. It runs before the context exists, so libsodium is ready
    // before any request reaches the image decoding that uses it.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    impl_ = std::make_unique<Impl>(storage, ingestor, std::move(options));
}

Api::~Api() = default;

HttpResponse Api::handle(const HttpRequest& request) {
    const Millis now = impl_->context.now();
    Millis last = impl_->last_maintained.load();
    // The compare-exchange lets only one of several concurrent requests claim a due run; the
    // others find last changed and skip it. Example: last is 0 and now is 60000, so a run is due,
    // and one exchange succeeds and stores 60000.
    if (now - last >= maintenance_interval &&
        impl_->last_maintained.compare_exchange_strong(last, now)) {
        maintain();
    }
    HttpResponse response;
    try {
        response = dispatch(impl_->context, request);
    } catch (const std::exception& error) {
        impl_->context.report(std::string("request failed: ") + error.what());
        response = error_response(500, messages::storage_failed);
    }
    // Added after the try, so error answers and caught exceptions carry the same CORS headers as
    // successes.
    add_cors_headers(response, request, impl_->context.options.allowed_origins);
    return response;
}

HttpResponse Api::refuse(const HttpRequest& head, int status, std::string_view error) const {
    HttpResponse response = error_response(status, error);
    add_cors_headers(response, head, impl_->context.options.allowed_origins);
    return response;
}

void Api::maintain() {
    Context& context = impl_->context;
    const Millis now = context.now();
    // Both cutoffs are instants: to-dos deleted before now minus restore_grace, and tokens unused
    // since now minus token_idle_limit. A failed purge is only reported.
    auto purged = context.storage.purge(now - context.options.restore_grace,
                                        now - context.options.token_idle_limit);
    if (!purged) {
        context.report("storage: " + purged.error());
    }
}

void Api::release_memory() {
    impl_->context.storage.release_memory();
}

} // namespace quvira::server
