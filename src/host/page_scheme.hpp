#pragma once

#include "page_files.hpp"

#include <webkit/webkit.h>

namespace quvira {

// Serves the page files under the application origin. Every request is answered, with the
// file or with an error. `files` must outlive the context.
void register_page_scheme(WebKitWebContext* context, const PageFiles& files);

} // namespace quvira
