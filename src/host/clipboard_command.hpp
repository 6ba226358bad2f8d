#pragma once

#include <functional>
#include <gdk/gdk.h>
#include <string>

namespace quvira {

// Reads the plain text of the display's clipboard asynchronously and answers it whole, or ""
// when there is no text or anything fails. Answers exactly once.
void read_clipboard_text(GdkDisplay* display, std::function<void(std::string)> reply);

} // namespace quvira
