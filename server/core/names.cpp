/*
 * Checks a proposed user name and derives two forms of it through GLib's Unicode functions. The
 * first is the NFC text the account shows. The second is a key built by case folding and NFKC, so
 * that visually equal names collide. GString owns each GLib-allocated result and frees it with
 * g_free.
 */
#include "names.hpp"

#include "utf8.hpp"

#include <glib.h>
#include <memory>

namespace quvira::server {
namespace {

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using GString = std::unique_ptr<gchar, GFreeDeleter>;

std::string normalized(std::string_view text, GNormalizeMode mode) {
    GString out(g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), mode));
    // When GLib returns null, the result is an empty string; for the display form this then fails
    // the length check.
    return out ? std::string(out.get()) : std::string();
}

std::string case_folded(std::string_view text) {
    GString out(g_utf8_casefold(text.data(), static_cast<gssize>(text.size())));
    return out ? std::string(out.get()) : std::string();
}

bool allowed(char32_t c, bool first) {
    // Combining marks belong to the letter before them (Devanagari, Thai vowel signs).
    return c == '_' || c == '.' || c == '-' || g_unichar_isalpha(c) || g_unichar_isdigit(c) ||
           (!first && g_unichar_ismark(c));
}

} // namespace

std::optional<UserName> parse_user_name(std::string_view text) {
    // A cheap bound before any normalization: 24 code points at most 4 UTF-8 bytes each.
    if (text.size() > 24 * 4 || !valid_utf8(text)) {
        return std::nullopt;
    }
    std::string display = normalized(text, G_NORMALIZE_NFC);
    const std::vector<char32_t> points = code_points(display);
    // Counted after NFC, so "e" followed by a combining acute accent composes to one code point.
    if (points.size() < 2 || points.size() > 24) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The first code point may not be a combining mark, since there is no letter before it.
        if (!allowed(points[i], i == 0)) {
            return std::nullopt;
        }
    }
    // Fold, then NFKC, so "Anna", "ANNA" and full-width "ＡＮＮＡ" are one name.
    std::string key = normalized(case_folded(display), G_NORMALIZE_NFKC);
    return UserName{std::move(display), std::move(key)};
}

} // namespace quvira::server
