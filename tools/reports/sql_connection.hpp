#pragma once
// The report service's database behind one small interface, so that the store's SQL runs on
// an embedded SQLite file or on a PostgreSQL server that several instances share. Statements
// are written with "?" placeholders, and every value a report brings travels as a parameter,
// never inside the statement's text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace loftwise::reports {

// Bytes bound as a blob; they are not copied, and must outlive the call they are passed to.
struct SqlBlob {
  std::string_view bytes;
};
using SqlValue = std::variant<std::monostate, std::int64_t, std::string, SqlBlob>;
using SqlRow = std::vector<std::optional<std::string>>;  // a NULL column is nullopt; blobs as their bytes

enum class SqlDialect { sqlite, postgresql };

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual SqlDialect dialect() const = 0;
  // One statement; the rows it gives (none for most writes).
  virtual Result<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& parameters) = 0;
  // One statement; the number of rows it changed.
  virtual Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& parameters) = 0;
  // Several statements without parameters: the migrations' own text, nothing from outside.
  virtual Result<> execute_script(std::string_view sql) = 0;
};

// "sqlite:PATH" (a file, written ahead in WAL mode) or "postgresql://..." / "postgres://..."
// (libpq's own address form). Anything else is refused.
Result<std::unique_ptr<SqlConnection>> open_database(std::string_view url);

Result<std::unique_ptr<SqlConnection>> open_sqlite(const std::string& path);
Result<std::unique_ptr<SqlConnection>> open_postgresql(const std::string& address);

}  // namespace loftwise::reports
