#pragma once

#include "result.hpp"
#include "storage.hpp"

#include <memory>
#include <string>

namespace quvira::server {

// The built-in engine: one SQLite file at path (its folder is created when missing), migrated
// to the current schema before it is returned.
Result<std::unique_ptr<Storage>> open_sqlite_storage(const std::string& path);

// A consistent copy of the database at db_path, taken while a server may be writing to it;
// the copy holds everything committed before the backup started.
Result<Outcome> backup_sqlite(const std::string& db_path, const std::string& out_path);

} // namespace quvira::server
