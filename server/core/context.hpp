#pragma once

#include "api.hpp"
#include "checked.hpp"
#include "list_cache.hpp"
#include "passwords.hpp"
#include "sealing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quvira::server {

// What every route needs: the storage, the ingestor, the options, the hasher and the sealer.
struct Context {
    Context(Storage& storage, Ingestor& ingestor, ApiOptions options);

    Storage& storage;
    Ingestor& ingestor;
    ApiOptions options;
    PasswordHasher hasher;
    KeySealer sealer;
    ListCache lists;

    Millis now() const;
    // An internal failure for the operator; never a secret, never shown to the user.
    void report(std::string_view what) const;
    // The account's model key in clear. A key sealed under another server key (the key file
    // was lost or replaced) opens as empty, so the user can still sign in and enter it again.
    std::string open_api_key(const UserRow& user) const;
};

// The account and token of an authenticated request.
struct Caller {
    std::string user_id;
    std::string token_hash;
    std::optional<std::int64_t> list_version;
};

Checked<Caller> authenticate(Context& context, const HttpRequest& request);

HttpResponse health(Context& context);
HttpResponse register_account(Context& context, const HttpRequest& request);
HttpResponse sign_in(Context& context, const HttpRequest& request);
HttpResponse change_password(Context& context, const HttpRequest& request, const Caller& caller);
HttpResponse update_me(Context& context, const HttpRequest& request, const Caller& caller);
HttpResponse list_todos(Context& context, const Caller& caller);
HttpResponse create_todo(Context& context, const HttpRequest& request, const Caller& caller);
HttpResponse patch_todo(Context& context, const HttpRequest& request, const Caller& caller,
                        const std::string& todo_id);
HttpResponse delete_todo(Context& context, const Caller& caller, const std::string& todo_id);
HttpResponse get_image(Context& context, const Caller& caller, const std::string& image_id);
HttpResponse ingest(Context& context, const HttpRequest& request, const Caller& caller);

} // namespace quvira::server
