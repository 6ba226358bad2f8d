/*
 * Writes a dropped GError to GLib's structured log as a warning, with step, domain and code as
 * separate fields; a null error or a cancellation writes nothing.
 */
#include "dropped_error.hpp"

#include <gio/gio.h>
#include <string>

namespace quvira {

void log_dropped_error(std::string_view what, const GError* error) {
    if (!error || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return;
    }
    const std::string step(what);
    const std::string code = std::to_string(error->code);
    const char* domain = g_quark_to_string(error->domain);
    const std::string message = step + ": " + error->message;
    // Length -1 marks each value as nul-terminated; MESSAGE reads like "reading the clipboard: "
    // followed by the GLib message.
    const GLogField fields[] = {
        {"GLIB_DOMAIN", log_domain, -1},
        {"PRIORITY", "4", -1}, // warning, as journald counts
        {"MESSAGE", message.c_str(), -1},
        {"QUVIRA_STEP", step.c_str(), -1},
        {"QUVIRA_ERROR_DOMAIN", domain ? domain : "", -1},
        {"QUVIRA_ERROR_CODE", code.c_str(), -1},
    };
    g_log_structured_array(G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields));
}

} // namespace quvira
