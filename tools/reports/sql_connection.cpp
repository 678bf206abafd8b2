/*
 * Picks the database driver by the address's prefix.
 */
#include "reports/sql_connection.hpp"

namespace loftwise::reports {

Result<std::unique_ptr<SqlConnection>> open_database(std::string_view url) {
  if (url.starts_with("sqlite:")) {
    // What follows the prefix is the path as it stands: sqlite:/srv/r.db opens /srv/r.db, and
    // sqlite:r.db a relative path.
    auto path = std::string(url.substr(std::string_view("sqlite:").size()));
    if (path.empty()) return fail("sqlite: needs a file path");
    return open_sqlite(path);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) return open_postgresql(std::string(url));
  return fail("the database must be sqlite:PATH or a postgresql:// address");
}

}  // namespace loftwise::reports
