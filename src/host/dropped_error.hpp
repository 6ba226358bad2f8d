#pragma once

#include <glib.h>
#include <string_view>

namespace quvira {

inline constexpr const char* log_domain = "quvira";

// Some commands answer a failure as "nothing there" so the page keeps working; the error
// itself would then vanish. Writes it once as a warning of domain "quvira" through GLib's
// structured logging, `what` naming the step that failed. Cancellations are wanted, not
// failures, and leave no line; nor does a null error.
void log_dropped_error(std::string_view what, const GError* error);

} // namespace quvira
