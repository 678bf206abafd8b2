#include <sqlite3.h>

#include <map>

#include "reports/sql_connection.hpp"

namespace loftwise::reports {
namespace {

class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(sqlite3* database) : database_(database) {}
  ~SqliteConnection() override {
    for (auto& [text, statement] : prepared_) sqlite3_finalize(statement);
    sqlite3_close_v2(database_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  SqlDialect dialect() const override { return SqlDialect::sqlite; }

  Result<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& parameters) override {
    std::vector<SqlRow> rows;
    auto done = run(sql, parameters, &rows);
    if (!done) return std::unexpected(done.error());
    return rows;
  }

  Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& parameters) override {
    auto done = run(sql, parameters, nullptr);
    if (!done) return std::unexpected(done.error());
    return static_cast<std::int64_t>(sqlite3_changes(database_));
  }

  Result<> execute_script(std::string_view sql) override {
    char* message = nullptr;
    if (sqlite3_exec(database_, std::string(sql).c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "unknown error";
      sqlite3_free(message);
      return fail("sqlite: " + text);
    }
    return {};
  }

 private:
  Result<> run(std::string_view sql, const std::vector<SqlValue>& parameters, std::vector<SqlRow>* rows) {
    // Prepared once per connection and kept: the store's statements are a handful of fixed
    // texts, and the report's insert is prepared for every report otherwise.
    auto kept = prepared_.find(sql);
    if (kept == prepared_.end()) {
      sqlite3_stmt* prepared = nullptr;
      if (sqlite3_prepare_v3(database_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &prepared,
                             nullptr) != SQLITE_OK) {
        return fail("sqlite: " + std::string(sqlite3_errmsg(database_)));
      }
      if (prepared_.size() >= most_prepared) {
        for (auto& [text, old] : prepared_) sqlite3_finalize(old);
        prepared_.clear();
      }
      kept = prepared_.emplace(std::string(sql), prepared).first;
    }
    sqlite3_stmt* statement = kept->second;
    // Ready for the next call, and holding no pointer to this call's values.
    struct Reset {
      sqlite3_stmt* statement;
      ~Reset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
      }
    } reset{statement};
    for (std::size_t index = 0; index < parameters.size(); ++index) {
      int position = static_cast<int>(index) + 1;
      int bound = SQLITE_OK;
      const auto& value = parameters[index];
      if (const auto* number = std::get_if<std::int64_t>(&value)) {
        bound = sqlite3_bind_int64(statement, position, *number);
      } else if (const auto* text = std::get_if<std::string>(&value)) {
        bound = sqlite3_bind_text64(statement, position, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (const auto* blob = std::get_if<SqlBlob>(&value)) {
        bound = sqlite3_bind_blob64(statement, position, blob->bytes.data(), blob->bytes.size(), SQLITE_STATIC);
      } else {
        bound = sqlite3_bind_null(statement, position);
      }
      if (bound != SQLITE_OK) return fail("sqlite: " + std::string(sqlite3_errmsg(database_)));
    }
    for (;;) {
      int step = sqlite3_step(statement);
      if (step == SQLITE_DONE) return {};
      if (step != SQLITE_ROW) return fail("sqlite: " + std::string(sqlite3_errmsg(database_)));
      if (!rows) continue;
      SqlRow row;
      int columns = sqlite3_column_count(statement);
      for (int column = 0; column < columns; ++column) {
        if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
          continue;
        }
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        row.emplace_back(bytes ? std::string(bytes, size) : std::string());
      }
      rows->push_back(std::move(row));
    }
  }

  // Statements are fixed texts; a caller that made them up by the thousand would fill this.
  static constexpr std::size_t most_prepared = 64;

  sqlite3* database_;
  std::map<std::string, sqlite3_stmt*, std::less<>> prepared_;
};

}  // namespace

Result<std::unique_ptr<SqlConnection>> open_sqlite(const std::string& path) {
  sqlite3* database = nullptr;
  int opened =
      sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (opened != SQLITE_OK) {
    std::string text = database ? sqlite3_errmsg(database) : "out of memory";
    sqlite3_close_v2(database);
    return fail("cannot open " + path + ": " + text);
  }
  auto connection = std::make_unique<SqliteConnection>(database);
  // Readers (the admin side, a second command) never wait for the writer in WAL mode; a
  // writer waits up to five seconds for another. NORMAL syncs at checkpoints, not at every
  // commit: a power cut may lose the last reports, never the file's consistency.
  sqlite3_busy_timeout(database, 5000);
  // A report's row holds its compressed log, tens of kilobytes: larger pages write it in a
  // few frames instead of a dozen (the size only takes effect on a new database).
  auto configured = connection->execute_script(
      "PRAGMA page_size=32768; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  if (!configured) return std::unexpected(configured.error());
  return std::unique_ptr<SqlConnection>(std::move(connection));
}

}  // namespace loftwise::reports
