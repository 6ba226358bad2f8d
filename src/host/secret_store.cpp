/*
 * Keeps the page's named secrets in the Secret Service through libsecret, keyed by the application
 * id as service and the name as account. Each load or store is wrapped as a job on one
 * SerialQueue, so the calls run one after another. The job starts the libsecret call with a heap
 * Pending, and the matching callback takes ownership, sends the outcome and then signals the
 * queue. enqueue also reports busy when work starts and idle once the queue has drained.
 */
#include "secret_store.hpp"

#include "dropped_error.hpp"
#include "gobject_ptr.hpp"
#include "identity.hpp"
#include "secret_rules.hpp"

#include <libsecret/secret.h>
#include <utility>

namespace quvira {
namespace {

const SecretSchema* schema() {
    // Items are matched by service and account only, whoever wrote them.
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "com.quvira.desktop.Secret";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The entry with a null name ends the attribute list.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// What an asynchronous libsecret call needs when it ends.
struct Pending {
    // Receives the single outcome of the call; done tells the queue that this job is over.
    SecretStore::Reply reply;
    SerialQueue::Done done;

    void finish(CommandOutcome outcome) {
        // The reply runs before done, so the answer is delivered before the queue can move on to
        // the next job.
        reply(std::move(outcome));
        done();
    }
};

const char* service() {
    return app_identity.app_id.data();
}

void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
    // Takes ownership of the Pending the job allocated and frees it on return, after finish has
    // run.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorPtr error;
    const Owned<SecretValue, secret_value_unref> value(
        secret_password_lookup_binary_finish(result, ErrorOut(error)));
    // The page sees a failed lookup as "nothing stored".
    log_dropped_error("looking up a secret", error.get());
    std::optional<std::string_view> stored;
    if (value) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // The view points into the SecretValue, which stays alive until the end of this function,
        // past the loaded_secret_text call.
        stored = std::string_view(bytes, length);
    }
    auto text = loaded_secret_text(stored);
    pending->finish(CommandOutcome::of_text(std::move(text)));
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorPtr error;
    if (!secret_password_store_finish(result, ErrorOut(error))) {
        pending->finish(
            CommandOutcome::of_error(std::string("the secret could not be stored: ") +
                                     (error ? error->message : "the Secret Service refused it")));
        return;
    }
    pending->finish(CommandOutcome::of_null());
}

void on_cleared(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GErrorPtr error;
    // FALSE without an error means there was nothing to delete, which counts as deleted.
    secret_password_clear_finish(result, ErrorOut(error));
    if (error) {
        pending->finish(CommandOutcome::of_error(std::string("the secret could not be deleted: ") +
                                                 error->message));
        return;
    }
    pending->finish(CommandOutcome::of_null());
}

void on_service(GObject*, GAsyncResult* result, gpointer) {
    GErrorPtr error;
    // libsecret keeps the shared service for the later calls; ours is only a reference to it.
    const auto service = adopt(secret_service_get_finish(result, ErrorOut(error)));
    log_dropped_error("connecting to the Secret Service", error.get());
}

} // namespace

void SecretStore::connect_early() {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, on_service, nullptr);
}

void SecretStore::enqueue(SerialQueue::Job job) {
    // Only the first job of a busy period announces busy; jobs queued while busy join silently.
    if (!busy_) {
        busy_ = true;
        if (on_busy_) {
            on_busy_(true);
        }
    }
    queue_.push([this, job = std::move(job)](SerialQueue::Done done) {
        job([this, done = std::move(done)] {
            // done() goes first, so any following job has already been taken up when idle() is
            // checked; busy only ends when nothing is left.
            done();
            if (queue_.idle() && busy_) {
                busy_ = false;
                if (on_busy_) {
                    on_busy_(false);
                }
            }
        });
    });
}

void SecretStore::load(std::string name, Reply reply) {
    enqueue([name = std::move(name), reply = std::move(reply)](SerialQueue::Done done) {
        // The reply is copied into the Pending and the queue's done moves into it; on_lookup calls
        // both.
        secret_password_lookup(schema(), nullptr, on_lookup, new Pending{reply, std::move(done)},
                               "service", service(), "account", name.c_str(), nullptr);
    });
}

void SecretStore::store(std::string name, std::string value, Reply reply) {
    enqueue([name = std::move(name), value = std::move(value),
             reply = std::move(reply)](SerialQueue::Done done) {
        auto* pending = new Pending{reply, std::move(done)};
        // When secret_write_for calls for removal, the item is cleared instead of written, and
        // on_cleared answers null whether or not an item existed.
        if (secret_write_for(value) == SecretWrite::remove) {
            secret_password_clear(schema(), nullptr, on_cleared, pending, "service", service(),
                                  "account", name.c_str(), nullptr);
            return;
        }
        // The label is only descriptive; lookups match by the service and account attributes
        // alone.
        const std::string label = "Quvira: " + name;
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                              nullptr, on_stored, pending, "service", service(), "account",
                              name.c_str(), nullptr);
    });
}

} // namespace quvira
