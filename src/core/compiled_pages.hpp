#pragma once

#include "page_files.hpp"

namespace quvira {

// The page files compiled into the program (generated from ui/ when it is built).
const PageTable& compiled_page_table();

} // namespace quvira
