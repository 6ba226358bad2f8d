/*
 * Turns a bearer token into a Caller. The token is hashed and looked up, and it is refused when
 * missing or unused for longer than token_idle_limit. Its last use is written back at most once an
 * hour.
 */
#include "context.hpp"
#include "messages.hpp"
#include "tokens.hpp"

namespace quvira::server {
namespace {

// A token's last use is written at most this often, so reads stay reads.
constexpr Millis touch_interval = 60LL * 60 * 1000;

} // namespace

Checked<Caller> authenticate(Context& context, const HttpRequest& request) {
    const Refusal lost{401, messages::session_lost};
    auto token = bearer_token(request.header("authorization"));
    if (!token) {
        return lost;
    }
    const std::string hash = token_hash(*token);
    auto found = context.storage.find_token(hash);
    if (!found) {
        context.report("storage: " + found.error());
        return Refusal{500, messages::storage_failed};
    }
    if (!found.value()) {
        return lost;
    }
    const Millis now = context.now();
    const TokenRow& row = *found.value();
    // An idle token is deleted as it is refused, so the next lookup won't find it.
    if (now - row.last_used > context.options.token_idle_limit) {
        context.storage.delete_token(hash);
        return lost;
    }
    // Example: last used 30 minutes ago, nothing is written; 61 minutes ago, last_used becomes
    // now. A failed touch is reported, but the request goes on.
    if (now - row.last_used >= touch_interval) {
        auto touched = context.storage.touch_token(hash, now);
        if (!touched) {
            context.report("storage: " + touched.error());
        }
    }
    return Caller{row.user_id, hash, row.list_version};
}

} // namespace quvira::server
