/*
 * Builds a content-policy hash source with GLib: the 32-byte SHA-256 digest of the bytes,
 * Base64-encoded and wrapped as 'sha256-...'.
 */
#include "script_hash.hpp"

#include <glib.h>
#include <memory>

namespace quvira {

std::string script_hash_source(std::string_view bytes) {
    std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(
        g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free);
    g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum.get(), digest, &length);
    // The checksum and the Base64 buffer are each freed by their unique_ptr owners.
    std::unique_ptr<gchar, decltype(&g_free)> base64(g_base64_encode(digest, length), &g_free);
    return "'sha256-" + std::string(base64.get()) + "'";
}

} // namespace quvira
