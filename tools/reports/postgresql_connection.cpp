/*
 * Runs the store's SQL on PostgreSQL through libpq. Statements with parameters pass through one
 * private function, which rewrites the placeholders, binds the values with their types and turns a
 * failed status into an error; query and execute then read rows or a row count from its answer.
 * Scripts take a separate path without parameters. The connection object owns the libpq handle and
 * closes it on destruction, and each answer is freed by its own smart pointer. The opening
 * function hands out a connection only after it is established and its session is configured.
 */
#include <libpq-fe.h>

#include "reports/sql_connection.hpp"

namespace loftwise::reports {
namespace {

// The store writes "?" placeholders; PostgreSQL numbers them. The statements are the store's
// own text, which holds no "?" inside a literal.
std::string numbered_placeholders(std::string_view sql) {
  // For example, "a = ? AND b = ?" becomes "a = $1 AND b = $2". The numbers start at 1 and follow
  // the order of the parameters.
  std::string numbered;
  int next = 0;
  for (char character : sql) {
    if (character == '?') {
      numbered += "$" + std::to_string(++next);
    } else {
      numbered += character;
    }
  }
  return numbered;
}

// Both letter cases are accepted; a character that is no hex digit counts as 0.
int hex_value(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return 0;
}

class PostgresqlConnection final : public SqlConnection {
 public:
  explicit PostgresqlConnection(PGconn* connection) : connection_(connection) {}
  ~PostgresqlConnection() override { PQfinish(connection_); }
  // Copying is ruled out because two objects holding one handle would both call PQfinish on it.
  PostgresqlConnection(const PostgresqlConnection&) = delete;
  PostgresqlConnection& operator=(const PostgresqlConnection&) = delete;

  SqlDialect dialect() const override { return SqlDialect::postgresql; }

  Result<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& parameters) override {
    auto result = run(sql, parameters);
    if (!result) return std::unexpected(result.error());
    std::vector<SqlRow> rows;
    PGresult* answer = result->get();
    int columns = PQnfields(answer);
    for (int row_index = 0; row_index < PQntuples(answer); ++row_index) {
      SqlRow row;
      for (int column = 0; column < columns; ++column) {
        // NULL has to be asked for separately, since PQgetvalue returns an empty string for it,
        // just as for an empty text.
        if (PQgetisnull(answer, row_index, column)) {
          row.emplace_back(std::nullopt);
          continue;
        }
        std::string value(PQgetvalue(answer, row_index, column),
                          static_cast<std::size_t>(PQgetlength(answer, row_index, column)));
        // bytea comes back in its hex text form, "\x" and two digits a byte.
        if (PQftype(answer, column) == bytea_type && value.starts_with("\\x")) {
          std::string bytes;
          bytes.reserve((value.size() - 2) / 2);
          // The loop starts behind the "\x" prefix. For "\x4142" it reads 4 and 1 as 65, then 4
          // and 2 as 66, which gives the two bytes "AB".
          for (std::size_t at = 2; at + 1 < value.size(); at += 2) {
            bytes += static_cast<char>(hex_value(value[at]) * 16 + hex_value(value[at + 1]));
          }
          value = std::move(bytes);
        }
        row.emplace_back(std::move(value));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& parameters) override {
    auto result = run(sql, parameters);
    if (!result) return std::unexpected(result.error());
    const char* changed = PQcmdTuples(result->get());
    // PQcmdTuples gives an empty string for statements that count no rows, such as CREATE TABLE,
    // and stoll would throw on it; those report 0.
    return changed && *changed ? std::stoll(changed) : 0;
  }

  // PQexec is used because it accepts several statements in one string, which PQexecParams does
  // not. Placeholders are not rewritten here, so a script has to be complete as it stands.
  Result<> execute_script(std::string_view sql) override {
    Answer result(PQexec(connection_, std::string(sql).c_str()));
    auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail("postgresql: " + error_text());
    return {};
  }

 private:
  static constexpr Oid bytea_type = 17;
  struct ClearAnswer {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  using Answer = std::unique_ptr<PGresult, ClearAnswer>;

  // libpq ends its messages with a newline, which is trimmed so that the text fits into a one-line
  // error.
  std::string error_text() const {
    std::string text = PQerrorMessage(connection_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // The arrays run in parallel, one slot per parameter. `texts` gets its full size at the start,
  // because `values` keeps pointers into its strings and growing it would move them. Blobs are not
  // copied: their pointers lead into `parameters`, which has to stay unchanged until the call
  // returns.
  Result<Answer> run(std::string_view sql, const std::vector<SqlValue>& parameters) {
    std::vector<std::string> texts(parameters.size());
    std::vector<const char*> values(parameters.size(), nullptr);
    std::vector<int> lengths(parameters.size(), 0);
    std::vector<int> formats(parameters.size(), 0);
    std::vector<Oid> types(parameters.size(), 0);
    for (std::size_t index = 0; index < parameters.size(); ++index) {
      const auto& value = parameters[index];
      if (const auto* number = std::get_if<std::int64_t>(&value)) {
        texts[index] = std::to_string(*number);
        types[index] = 20;  // int8
      } else if (const auto* text = std::get_if<std::string>(&value)) {
        texts[index] = *text;
        types[index] = 25;  // text
      } else if (const auto* blob = std::get_if<SqlBlob>(&value)) {
        values[index] = blob->bytes.data();
        lengths[index] = static_cast<int>(blob->bytes.size());
        formats[index] = 1;  // binary: the bytes as they are
        types[index] = bytea_type;
        continue;
      } else {
        // The slot keeps its null pointer, which libpq sends as SQL NULL, and type 0, which leaves
        // the server to infer the type.
        continue;  // NULL
      }
      values[index] = texts[index].c_str();
      lengths[index] = static_cast<int>(texts[index].size());
    }
    // The final 0 asks for results in text form, which is why query has to decode bytea from hex.
    Answer result(PQexecParams(connection_, numbered_placeholders(sql).c_str(), static_cast<int>(parameters.size()), types.data(),
                               values.data(), lengths.data(), formats.data(), 0));
    auto status = PQresultStatus(result.get());
    // Both statuses are successes: the first belongs to a statement that returns no rows by
    // nature, the second to a SELECT, even one that found nothing.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // A connection the server closed (a restart) is opened again once for the next call.
      if (PQstatus(connection_) == CONNECTION_BAD) PQreset(connection_);
      return fail("postgresql: " + error_text());
    }
    return result;
  }

  PGconn* connection_;
};

}  // namespace

// PQconnectdb returns null only when it has no memory. After any other failure there is still a
// handle, which has to be finished, and its message copied before that.
Result<std::unique_ptr<SqlConnection>> open_postgresql(const std::string& address) {
  PGconn* connection = PQconnectdb(address.c_str());
  if (!connection) return fail("postgresql: out of memory");
  if (PQstatus(connection) != CONNECTION_OK) {
    std::string text = PQerrorMessage(connection);
    PQfinish(connection);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return fail("postgresql: " + text);
  }
  // From here on the object owns the handle, so the early return below closes it too.
  auto quiet = std::make_unique<PostgresqlConnection>(connection);
  // Notices (an index that already exists) are not the operator's business.
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  auto configured = quiet->execute_script("SET client_min_messages = warning");
  if (!configured) return std::unexpected(configured.error());
  return std::unique_ptr<SqlConnection>(std::move(quiet));
}

}  // namespace loftwise::reports
