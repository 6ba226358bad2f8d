#pragma once

#include "result.hpp"
#include "storage.hpp"

#include <memory>
#include <string>

namespace quvira::server {

// The shared engine: a PostgreSQL database at url (postgresql://...), migrated to the current
// schema before it is returned. Several server processes may use one database at once.
Result<std::unique_ptr<Storage>> open_postgres_storage(const std::string& url);

} // namespace quvira::server
