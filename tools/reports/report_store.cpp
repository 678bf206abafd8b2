/*
 * Stores failure reports and daily hit counts in SQLite or PostgreSQL through a pool of
 * connections shared by all threads. Statements run on a connection taken with lease(), which goes
 * back to the pool when the Lease ends; query() does this for a single read. migrate() has to
 * succeed before the other methods touch reports or tracking_hits, because it creates those
 * tables. Added reports gather in waiting_reports_ under batch_lock_ until one waiting thread
 * writes them all with write_batch(), while lock_ guards only the pool. The reading methods turn
 * rows of optional text into structs, and database errors come back as unexpected results.
 */
#include "reports/report_store.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace loftwise::reports {
namespace {

// One step of the schema, written once per dialect under a shared number. migrate() walks the
// array from front to back and latest_schema_version() reads its last entry, so entries stand in
// rising order and a new one goes at the end. Later scripts build on earlier ones: step 2 alters a
// table that step 1 made, and step 4 fills its count tables from the reports already stored before
// its triggers take over.
struct Migration {
  // The key under which migrate() records the step in schema_migrations. A number already recorded
  // is skipped, so it must be unique and must not be reused for other SQL.
  int version;
  // Run as one script inside migrate()'s transaction, so it must not begin or commit one itself. A
  // step that SQLite has no use for still needs a statement here, as "SELECT 1" in step 2, to keep
  // the numbers equal on both sides. In step 4's triggers a day's reports are found between day
  // and day || 'U': a timestamp whose eleventh character is 'T' sorts below that bound, so the
  // index on (signature, received_at) can serve the search without calling substr on each row.
  std::string_view sqlite;
  // Must leave tables and columns that the same queries can read. Step 4 uses one function where
  // SQLite has three triggers: an UPDATE runs both halves, first taking the OLD row out of the
  // counts, then adding the NEW one. With two reports of a group on a day, deleting one leaves a
  // count of 1 and rereads first_at and last_at from the other; deleting that one gives 0 and the
  // row goes. LEAST and GREATEST stand in for SQLite's two-argument min and max, which are
  // aggregates only in PostgreSQL.
  std::string_view postgresql;
};

// Never edit a migration that has shipped: add the next one.
constexpr std::array migrations{
    Migration{1,
              R"sql(
CREATE TABLE reports (
  guid TEXT PRIMARY KEY,
  received_at TEXT NOT NULL,
  app_id TEXT NOT NULL, app_detail_name TEXT NOT NULL, app_version TEXT NOT NULL, email TEXT NOT NULL,
  error_code TEXT NOT NULL, os_type TEXT NOT NULL, uid TEXT NOT NULL,
  installer_version TEXT NOT NULL, product_version TEXT NOT NULL, architecture TEXT NOT NULL, system TEXT NOT NULL,
  stage TEXT NOT NULL, failure TEXT NOT NULL, signature TEXT NOT NULL,
  log_gzip BLOB NOT NULL);
CREATE INDEX reports_by_signature ON reports (signature, received_at);
CREATE INDEX reports_by_time ON reports (received_at);
CREATE TABLE tracking_hits (
  day TEXT NOT NULL, state TEXT NOT NULL, installer TEXT NOT NULL, hits BIGINT NOT NULL,
  PRIMARY KEY (day, state, installer));
)sql",
              R"sql(
CREATE TABLE reports (
  guid TEXT PRIMARY KEY,
  received_at TEXT NOT NULL,
  app_id TEXT NOT NULL, app_detail_name TEXT NOT NULL, app_version TEXT NOT NULL, email TEXT NOT NULL,
  error_code TEXT NOT NULL, os_type TEXT NOT NULL, uid TEXT NOT NULL,
  installer_version TEXT NOT NULL, product_version TEXT NOT NULL, architecture TEXT NOT NULL, system TEXT NOT NULL,
  stage TEXT NOT NULL, failure TEXT NOT NULL, signature TEXT NOT NULL,
  log_gzip BYTEA NOT NULL);
CREATE INDEX reports_by_signature ON reports (signature, received_at);
CREATE INDEX reports_by_time ON reports (received_at);
CREATE TABLE tracking_hits (
  day TEXT NOT NULL, state TEXT NOT NULL, installer TEXT NOT NULL, hits BIGINT NOT NULL,
  PRIMARY KEY (day, state, installer));
)sql"},
    // The log arrives gzip-compressed: PostgreSQL's own compression of large values finds
    // nothing to gain in it and spent a tenth of the server's time per report trying.
    Migration{2, "SELECT 1", "ALTER TABLE reports ALTER COLUMN log_gzip SET STORAGE EXTERNAL"},
    // The dashboard's reads: a group's counts, trend and the versions and machines it met are
    // read from this index alone (the rows hold the logs, which a scan would drag along), and
    // a group's reports come newest first by (received_at, guid), the dashboard's page order.
    Migration{3,
              R"sql(
CREATE INDEX reports_dashboard ON reports (signature, received_at, installer_version, product_version, system, architecture);
CREATE INDEX reports_by_time_and_version ON reports (received_at, installer_version, product_version, signature);
CREATE INDEX reports_newest_in_group ON reports (signature, received_at, guid);
)sql",
              R"sql(
CREATE INDEX reports_dashboard ON reports (signature, received_at, installer_version, product_version, system, architecture);
CREATE INDEX reports_by_time_and_version ON reports (received_at, installer_version, product_version, signature);
CREATE INDEX reports_newest_in_group ON reports (signature, received_at, guid);
)sql"},
    // The dashboard's counts, so that a view costs the same whatever the database holds: the
    // reports of each failure group per UTC day (with the first and last of them), the versions,
    // systems and architectures each group met that day (and every value it met, so that a range's
    // values are found by one look per value rather than a read of every day), and the reports
    // per version and day.
    // Triggers keep them in step with every write to reports, whichever program makes it, and
    // retention's deletes take their reports out of the counts. On PostgreSQL the counts'
    // indexes hold keys only and their pages keep room, so that the update each report makes
    // stays on its page (a HOT update) and leaves the indexes alone.
    Migration{4,
              R"sql(
CREATE TABLE failure_days (
  day TEXT NOT NULL, signature TEXT NOT NULL, reports BIGINT NOT NULL, first_at TEXT NOT NULL, last_at TEXT NOT NULL,
  PRIMARY KEY (day, signature)) WITHOUT ROWID;
CREATE INDEX failure_days_of_group ON failure_days (signature, day, reports);
CREATE TABLE failure_traits (
  signature TEXT NOT NULL, day TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL, reports BIGINT NOT NULL,
  PRIMARY KEY (signature, kind, value, day)) WITHOUT ROWID;
CREATE TABLE failure_values (
  signature TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY (signature, kind, value)) WITHOUT ROWID;
CREATE TABLE version_days (
  day TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL, reports BIGINT NOT NULL,
  PRIMARY KEY (day, kind, value)) WITHOUT ROWID;
INSERT INTO failure_days (day, signature, reports, first_at, last_at)
  SELECT substr(received_at, 1, 10), signature, COUNT(*), MIN(received_at), MAX(received_at) FROM reports
  GROUP BY substr(received_at, 1, 10), signature;
INSERT INTO failure_traits (signature, day, kind, value, reports)
  SELECT signature, substr(received_at, 1, 10), 'installer_version', installer_version, COUNT(*) FROM reports GROUP BY 1, 2, 4
  UNION ALL SELECT signature, substr(received_at, 1, 10), 'product_version', product_version, COUNT(*) FROM reports GROUP BY 1, 2, 4
  UNION ALL SELECT signature, substr(received_at, 1, 10), 'system', system, COUNT(*) FROM reports GROUP BY 1, 2, 4
  UNION ALL SELECT signature, substr(received_at, 1, 10), 'architecture', architecture, COUNT(*) FROM reports GROUP BY 1, 2, 4;
INSERT INTO failure_values (signature, kind, value) SELECT DISTINCT signature, kind, value FROM failure_traits;
INSERT INTO version_days (day, kind, value, reports)
  SELECT substr(received_at, 1, 10), 'installer_version', installer_version, COUNT(*) FROM reports GROUP BY 1, 3
  UNION ALL SELECT substr(received_at, 1, 10), 'product_version', product_version, COUNT(*) FROM reports GROUP BY 1, 3;
CREATE TRIGGER reports_counted AFTER INSERT ON reports BEGIN
  INSERT INTO failure_days (day, signature, reports, first_at, last_at)
    VALUES (substr(NEW.received_at, 1, 10), NEW.signature, 1, NEW.received_at, NEW.received_at)
    ON CONFLICT (day, signature) DO UPDATE SET reports = failure_days.reports + 1,
      first_at = min(failure_days.first_at, excluded.first_at), last_at = max(failure_days.last_at, excluded.last_at);
  INSERT INTO failure_traits (signature, day, kind, value, reports)
    VALUES (NEW.signature, substr(NEW.received_at, 1, 10), 'installer_version', NEW.installer_version, 1),
           (NEW.signature, substr(NEW.received_at, 1, 10), 'product_version', NEW.product_version, 1),
           (NEW.signature, substr(NEW.received_at, 1, 10), 'system', NEW.system, 1),
           (NEW.signature, substr(NEW.received_at, 1, 10), 'architecture', NEW.architecture, 1)
    ON CONFLICT (signature, kind, value, day) DO UPDATE SET reports = failure_traits.reports + 1;
  INSERT INTO failure_values (signature, kind, value)
    VALUES (NEW.signature, 'installer_version', NEW.installer_version), (NEW.signature, 'product_version', NEW.product_version),
           (NEW.signature, 'system', NEW.system), (NEW.signature, 'architecture', NEW.architecture)
    ON CONFLICT (signature, kind, value) DO NOTHING;
  INSERT INTO version_days (day, kind, value, reports)
    VALUES (substr(NEW.received_at, 1, 10), 'installer_version', NEW.installer_version, 1), (substr(NEW.received_at, 1, 10), 'product_version', NEW.product_version, 1)
    ON CONFLICT (day, kind, value) DO UPDATE SET reports = version_days.reports + 1;
END;
CREATE TRIGGER reports_uncounted AFTER DELETE ON reports BEGIN
  UPDATE failure_days SET reports = reports - 1,
      first_at = coalesce((SELECT min(received_at) FROM reports WHERE signature = OLD.signature
                           AND received_at >= failure_days.day AND received_at < failure_days.day || 'U'), first_at),
      last_at = coalesce((SELECT max(received_at) FROM reports WHERE signature = OLD.signature
                          AND received_at >= failure_days.day AND received_at < failure_days.day || 'U'), last_at)
    WHERE day = substr(OLD.received_at, 1, 10) AND signature = OLD.signature;
  DELETE FROM failure_days WHERE day = substr(OLD.received_at, 1, 10) AND signature = OLD.signature AND reports <= 0;
  UPDATE failure_traits SET reports = reports - 1
    WHERE signature = OLD.signature AND day = substr(OLD.received_at, 1, 10)
      AND ((kind = 'installer_version' AND value = OLD.installer_version) OR (kind = 'product_version' AND value = OLD.product_version)
           OR (kind = 'system' AND value = OLD.system) OR (kind = 'architecture' AND value = OLD.architecture));
  DELETE FROM failure_traits WHERE signature = OLD.signature AND day = substr(OLD.received_at, 1, 10) AND reports <= 0;
  DELETE FROM failure_values
    WHERE signature = OLD.signature
      AND ((kind = 'installer_version' AND value = OLD.installer_version) OR (kind = 'product_version' AND value = OLD.product_version)
           OR (kind = 'system' AND value = OLD.system) OR (kind = 'architecture' AND value = OLD.architecture))
      AND NOT EXISTS (SELECT 1 FROM failure_traits WHERE failure_traits.signature = failure_values.signature
                      AND failure_traits.kind = failure_values.kind AND failure_traits.value = failure_values.value);
  UPDATE version_days SET reports = reports - 1
    WHERE day = substr(OLD.received_at, 1, 10) AND ((kind = 'installer_version' AND value = OLD.installer_version)
                          OR (kind = 'product_version' AND value = OLD.product_version));
  DELETE FROM version_days WHERE day = substr(OLD.received_at, 1, 10) AND reports <= 0;
END;
CREATE TRIGGER reports_recounted AFTER UPDATE OF received_at, signature, installer_version, product_version, system, architecture ON reports BEGIN
  UPDATE failure_days SET reports = reports - 1,
      first_at = coalesce((SELECT min(received_at) FROM reports WHERE signature = OLD.signature
                           AND received_at >= failure_days.day AND received_at < failure_days.day || 'U'), first_at),
      last_at = coalesce((SELECT max(received_at) FROM reports WHERE signature = OLD.signature
                          AND received_at >= failure_days.day AND received_at < failure_days.day || 'U'), last_at)
    WHERE day = substr(OLD.received_at, 1, 10) AND signature = OLD.signature;
  DELETE FROM failure_days WHERE day = substr(OLD.received_at, 1, 10) AND signature = OLD.signature AND reports <= 0;
  UPDATE failure_traits SET reports = reports - 1
    WHERE signature = OLD.signature AND day = substr(OLD.received_at, 1, 10)
      AND ((kind = 'installer_version' AND value = OLD.installer_version) OR (kind = 'product_version' AND value = OLD.product_version)
           OR (kind = 'system' AND value = OLD.system) OR (kind = 'architecture' AND value = OLD.architecture));
  DELETE FROM failure_traits WHERE signature = OLD.signature AND day = substr(OLD.received_at, 1, 10) AND reports <= 0;
  DELETE FROM failure_values
    WHERE signature = OLD.signature
      AND ((kind = 'installer_version' AND value = OLD.installer_version) OR (kind = 'product_version' AND value = OLD.product_version)
           OR (kind = 'system' AND value = OLD.system) OR (kind = 'architecture' AND value = OLD.architecture))
      AND NOT EXISTS (SELECT 1 FROM failure_traits WHERE failure_traits.signature = failure_values.signature
                      AND failure_traits.kind = failure_values.kind AND failure_traits.value = failure_values.value);
  UPDATE version_days SET reports = reports - 1
    WHERE day = substr(OLD.received_at, 1, 10) AND ((kind = 'installer_version' AND value = OLD.installer_version)
                          OR (kind = 'product_version' AND value = OLD.product_version));
  DELETE FROM version_days WHERE day = substr(OLD.received_at, 1, 10) AND reports <= 0;
  INSERT INTO failure_days (day, signature, reports, first_at, last_at)
    VALUES (substr(NEW.received_at, 1, 10), NEW.signature, 1, NEW.received_at, NEW.received_at)
    ON CONFLICT (day, signature) DO UPDATE SET reports = failure_days.reports + 1,
      first_at = min(failure_days.first_at, excluded.first_at), last_at = max(failure_days.last_at, excluded.last_at);
  INSERT INTO failure_traits (signature, day, kind, value, reports)
    VALUES (NEW.signature, substr(NEW.received_at, 1, 10), 'installer_version', NEW.installer_version, 1),
           (NEW.signature, substr(NEW.received_at, 1, 10), 'product_version', NEW.product_version, 1),
           (NEW.signature, substr(NEW.received_at, 1, 10), 'system', NEW.system, 1),
           (NEW.signature, substr(NEW.received_at, 1, 10), 'architecture', NEW.architecture, 1)
    ON CONFLICT (signature, kind, value, day) DO UPDATE SET reports = failure_traits.reports + 1;
  INSERT INTO failure_values (signature, kind, value)
    VALUES (NEW.signature, 'installer_version', NEW.installer_version), (NEW.signature, 'product_version', NEW.product_version),
           (NEW.signature, 'system', NEW.system), (NEW.signature, 'architecture', NEW.architecture)
    ON CONFLICT (signature, kind, value) DO NOTHING;
  INSERT INTO version_days (day, kind, value, reports)
    VALUES (substr(NEW.received_at, 1, 10), 'installer_version', NEW.installer_version, 1), (substr(NEW.received_at, 1, 10), 'product_version', NEW.product_version, 1)
    ON CONFLICT (day, kind, value) DO UPDATE SET reports = version_days.reports + 1;
END;
)sql",
              R"sql(
CREATE TABLE failure_days (
  day TEXT NOT NULL, signature TEXT NOT NULL, reports BIGINT NOT NULL, first_at TEXT NOT NULL, last_at TEXT NOT NULL,
  PRIMARY KEY (day, signature)) WITH (fillfactor = 70);
CREATE INDEX failure_days_of_group ON failure_days (signature, day);
CREATE TABLE failure_traits (
  signature TEXT NOT NULL, day TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL, reports BIGINT NOT NULL,
  PRIMARY KEY (signature, kind, value, day)) WITH (fillfactor = 70);
CREATE TABLE failure_values (
  signature TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY (signature, kind, value)) WITH (fillfactor = 70);
CREATE TABLE version_days (
  day TEXT NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL, reports BIGINT NOT NULL,
  PRIMARY KEY (day, kind, value)) WITH (fillfactor = 70);
INSERT INTO failure_days (day, signature, reports, first_at, last_at)
  SELECT substr(received_at, 1, 10), signature, COUNT(*), MIN(received_at), MAX(received_at) FROM reports
  GROUP BY substr(received_at, 1, 10), signature;
INSERT INTO failure_traits (signature, day, kind, value, reports)
  SELECT signature, substr(received_at, 1, 10), 'installer_version', installer_version, COUNT(*) FROM reports GROUP BY 1, 2, 4
  UNION ALL SELECT signature, substr(received_at, 1, 10), 'product_version', product_version, COUNT(*) FROM reports GROUP BY 1, 2, 4
  UNION ALL SELECT signature, substr(received_at, 1, 10), 'system', system, COUNT(*) FROM reports GROUP BY 1, 2, 4
  UNION ALL SELECT signature, substr(received_at, 1, 10), 'architecture', architecture, COUNT(*) FROM reports GROUP BY 1, 2, 4;
INSERT INTO failure_values (signature, kind, value) SELECT DISTINCT signature, kind, value FROM failure_traits;
INSERT INTO version_days (day, kind, value, reports)
  SELECT substr(received_at, 1, 10), 'installer_version', installer_version, COUNT(*) FROM reports GROUP BY 1, 3
  UNION ALL SELECT substr(received_at, 1, 10), 'product_version', product_version, COUNT(*) FROM reports GROUP BY 1, 3;
CREATE FUNCTION count_report() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP IN ('DELETE', 'UPDATE') THEN
  UPDATE failure_days SET reports = reports - 1,
      first_at = coalesce((SELECT min(received_at) FROM reports WHERE signature = OLD.signature
                           AND received_at >= failure_days.day AND received_at < failure_days.day || 'U'), first_at),
      last_at = coalesce((SELECT max(received_at) FROM reports WHERE signature = OLD.signature
                          AND received_at >= failure_days.day AND received_at < failure_days.day || 'U'), last_at)
    WHERE day = substr(OLD.received_at, 1, 10) AND signature = OLD.signature;
  DELETE FROM failure_days WHERE day = substr(OLD.received_at, 1, 10) AND signature = OLD.signature AND reports <= 0;
  UPDATE failure_traits SET reports = reports - 1
    WHERE signature = OLD.signature AND day = substr(OLD.received_at, 1, 10)
      AND ((kind = 'installer_version' AND value = OLD.installer_version) OR (kind = 'product_version' AND value = OLD.product_version)
           OR (kind = 'system' AND value = OLD.system) OR (kind = 'architecture' AND value = OLD.architecture));
  DELETE FROM failure_traits WHERE signature = OLD.signature AND day = substr(OLD.received_at, 1, 10) AND reports <= 0;
  DELETE FROM failure_values
    WHERE signature = OLD.signature
      AND ((kind = 'installer_version' AND value = OLD.installer_version) OR (kind = 'product_version' AND value = OLD.product_version)
           OR (kind = 'system' AND value = OLD.system) OR (kind = 'architecture' AND value = OLD.architecture))
      AND NOT EXISTS (SELECT 1 FROM failure_traits WHERE failure_traits.signature = failure_values.signature
                      AND failure_traits.kind = failure_values.kind AND failure_traits.value = failure_values.value);
  UPDATE version_days SET reports = reports - 1
    WHERE day = substr(OLD.received_at, 1, 10) AND ((kind = 'installer_version' AND value = OLD.installer_version)
                          OR (kind = 'product_version' AND value = OLD.product_version));
  DELETE FROM version_days WHERE day = substr(OLD.received_at, 1, 10) AND reports <= 0;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
  INSERT INTO failure_days (day, signature, reports, first_at, last_at)
    VALUES (substr(NEW.received_at, 1, 10), NEW.signature, 1, NEW.received_at, NEW.received_at)
    ON CONFLICT (day, signature) DO UPDATE SET reports = failure_days.reports + 1,
      first_at = LEAST(failure_days.first_at, excluded.first_at), last_at = GREATEST(failure_days.last_at, excluded.last_at);
  INSERT INTO failure_traits (signature, day, kind, value, reports)
    VALUES (NEW.signature, substr(NEW.received_at, 1, 10), 'installer_version', NEW.installer_version, 1),
           (NEW.signature, substr(NEW.received_at, 1, 10), 'product_version', NEW.product_version, 1),
           (NEW.signature, substr(NEW.received_at, 1, 10), 'system', NEW.system, 1),
           (NEW.signature, substr(NEW.received_at, 1, 10), 'architecture', NEW.architecture, 1)
    ON CONFLICT (signature, kind, value, day) DO UPDATE SET reports = failure_traits.reports + 1;
  INSERT INTO failure_values (signature, kind, value)
    VALUES (NEW.signature, 'installer_version', NEW.installer_version), (NEW.signature, 'product_version', NEW.product_version),
           (NEW.signature, 'system', NEW.system), (NEW.signature, 'architecture', NEW.architecture)
    ON CONFLICT (signature, kind, value) DO NOTHING;
  INSERT INTO version_days (day, kind, value, reports)
    VALUES (substr(NEW.received_at, 1, 10), 'installer_version', NEW.installer_version, 1), (substr(NEW.received_at, 1, 10), 'product_version', NEW.product_version, 1)
    ON CONFLICT (day, kind, value) DO UPDATE SET reports = version_days.reports + 1;
  END IF;
  RETURN NULL;
END
$$;
CREATE TRIGGER reports_counted AFTER INSERT OR DELETE OR UPDATE OF received_at, signature, installer_version, product_version, system, architecture ON reports
  FOR EACH ROW EXECUTE FUNCTION count_report();
)sql"},
};

// The order here is a contract: insert_report() binds its 17 values and find_report() fills its 17
// fields by position in this list. A new column has to be added at the same place in all three,
// with one more placeholder in the INSERT.
constexpr std::string_view report_columns =
    "guid, received_at, app_id, app_detail_name, app_version, email, error_code, os_type, uid, installer_version, product_version, "
    "architecture, system, stage, failure, signature, log_gzip";

// SQL NULL and empty text both come out as an empty string, so callers cannot tell them apart.
std::string text_of(const std::optional<std::string>& column) { return column.value_or(""); }

// NULL or empty text counts as 0, which schema_version() relies on: MAX(version) over an empty
// table is a single NULL. Meant for integer columns only, since std::stoll throws on text that
// does not start with a number and on one too large for its type.
std::int64_t number_of(const std::optional<std::string>& column) {
  if (!column || column->empty()) return 0;
  return std::stoll(*column);
}

// The rows of a "signature, value" query folded into each group's list of distinct values.
void add_values(std::vector<FailureGroup>& groups, const std::vector<SqlRow>& rows,
                std::vector<std::string> FailureGroup::*list) {
  // The query has already made the pairs distinct and sorted them, and appending keeps that order:
  // rows (a, 1.0), (a, 1.1), (b, 1.0) give a the list 1.0, 1.1 and b the list 1.0. A signature
  // with no group is dropped, which can happen when a report arrives between the query for the
  // groups and the one for the values.
  for (const auto& row : rows) {
    auto value = text_of(row[1]);
    // A report that came without this value adds no blank entry to the list, though it still
    // counts in the group's total.
    if (value.empty()) continue;
    for (auto& group : groups) {
      if (group.signature == text_of(row[0])) (group.*list).push_back(value);
    }
  }
}

}  // namespace

// Read from the last entry rather than searched for, so it is right only while the highest version
// stands last. Comparing it with schema_version() tells whether migrate() has work left.
int latest_schema_version() { return migrations.back().version; }

// With a single connection in the pool, each lease waits for the one before it to end, so the
// store's statements run one holder at a time.
ReportStore::ReportStore(std::unique_ptr<SqlConnection> connection) { free_.push_back(std::move(connection)); }

// The count is taken from free_ because the argument has been moved from by then; free_ must
// therefore be declared before connection_count_ in the class, as members are initialized in order
// of declaration. The count stays fixed while free_ shrinks and grows with the leases, and
// add_report() uses it as the limit on batches written at once.
ReportStore::ReportStore(std::vector<std::unique_ptr<SqlConnection>> connections)
    : free_(std::move(connections)), connection_count_(std::max<std::size_t>(1, free_.size())) {}

// Blocks until a connection is free, with no time limit. A thread that holds a Lease must not ask
// for another: with one connection it would wait for itself. That is why the methods that keep a
// lease call the connection directly and never go through query().
ReportStore::Lease ReportStore::lease() {
  std::unique_lock hold(lock_);
  returned_.wait(hold, [this] { return !free_.empty(); });
  // The connection returned last is handed out first, so under light load the same few are reused.
  auto connection = std::move(free_.back());
  free_.pop_back();
  // The Lease is built directly as the caller's object. An intermediate one would run its
  // destructor and push a connection back too early.
  return {*this, std::move(connection)};
}

// Gives the connection back on every way out of the holder's scope, early error returns included,
// so a Lease must not outlive its store. The connection returns in whatever state the holder left
// it: migrate() and write_batch() end their transactions first, or the next holder would be
// working inside them.
ReportStore::Lease::~Lease() {
  std::lock_guard hold(store_.lock_);
  store_.free_.push_back(std::move(connection_));
  // One connection came back, so one waiter is enough to wake.
  store_.returned_.notify_one();
}

// The lease lasts for this one statement. Two calls in a row may use different connections and see
// different data, since another thread can write between them.
Result<std::vector<SqlRow>> ReportStore::query(std::string_view sql, const std::vector<SqlValue>& parameters) {
  auto connection = lease();
  return connection->query(sql, parameters);
}

// Creates the bookkeeping table when it is missing, so that a new database answers 0 instead of an
// error. The price is that even this question needs the right to create a table.
Result<int> ReportStore::schema_version() {
  auto connection = lease();
  auto made = connection->execute_script(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
  if (!made) return std::unexpected(made.error());
  auto rows = connection->query("SELECT MAX(version) FROM schema_migrations", {});
  if (!rows) return std::unexpected(rows.error());
  // An aggregate without GROUP BY yields one row even over an empty table, so a database with no
  // migrations takes the number_of() path, where NULL becomes 0.
  return rows->empty() ? 0 : static_cast<int>(number_of((*rows)[0][0]));
}

// Returns how many migrations this call applied, not the version reached: 4 on a new database, 1
// on one that stands at version 3, 0 when nothing is left. Each step commits by itself, so if step
// 3 fails, steps 1 and 2 stay and the next call resumes at 3. One lease is held throughout because
// both the transactions and the advisory lock belong to a single connection.
Result<int> ReportStore::migrate() {
  auto connection = lease();
  const bool postgresql = connection->dialect() == SqlDialect::postgresql;
  // Two instances starting together on one server: the lock lets one migrate while the other
  // waits, then finds nothing left to do.
  if (postgresql) {
    // This lock belongs to the session, not to a transaction, so it outlasts the COMMIT or
    // ROLLBACK of each step below. The unlock must use the same number on the same connection.
    auto locked = connection->execute_script("SELECT pg_advisory_lock(4246518)");
    if (!locked) return std::unexpected(locked.error());
  }
  // Releases the advisory lock on every return below. It is declared after the lease and so
  // destroyed before it: the unlock runs while this thread still owns the connection, not after
  // another thread may have taken it from the pool. On SQLite it does nothing.
  struct Unlock {
    SqlConnection* connection;
    bool postgresql;
    ~Unlock() {
      if (postgresql) (void)connection->execute_script("SELECT pg_advisory_unlock(4246518)");
    }
  } unlock{&*connection, postgresql};

  // Done after the advisory lock is held, because on PostgreSQL two sessions that run CREATE TABLE
  // IF NOT EXISTS at the same moment can still collide.
  auto made = connection->execute_script(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
  if (!made) return std::unexpected(made.error());
  int applied = 0;
  for (const auto& migration : migrations) {
    // SQLite has no advisory lock, so IMMEDIATE does that work: it takes the write lock before the
    // version is looked up. With a plain BEGIN, two processes could both find the step missing and
    // then compete to apply it.
    auto begun = connection->execute_script(postgresql ? "BEGIN" : "BEGIN IMMEDIATE");
    if (!begun) return std::unexpected(begun.error());
    // Looks for this very number instead of comparing with the highest one, so a gap is filled:
    // with 1 and 3 recorded, step 2 is still applied.
    auto known = connection->query("SELECT version FROM schema_migrations WHERE version = ?", {std::int64_t{migration.version}});
    // Already applied, perhaps by an instance that held the lock before this one. The transaction
    // has changed nothing but must be ended before the next step can begin its own.
    if (known && !known->empty()) {
      (void)connection->execute_script("COMMIT");
      continue;
    }
    // A failed lookup is carried on as the step's error, so that it takes the same ROLLBACK and
    // message as a failed script.
    Result<> step = known ? connection->execute_script(postgresql ? migration.postgresql : migration.sqlite)
                          : Result<>(std::unexpected(known.error()));
    if (step) {
      // Recorded in the same transaction as the schema change, which both databases can roll back.
      // A crash between the two therefore leaves neither, and never a changed schema that the next
      // run would try to change again.
      auto recorded = connection->execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?, CURRENT_TIMESTAMP)",
                                          {std::int64_t{migration.version}});
      if (!recorded) step = std::unexpected(recorded.error());
    }
    // A COMMIT that fails is a failed step as well, so it goes through the error path below and is
    // not counted.
    if (step) step = connection->execute_script("COMMIT");
    if (!step) {
      (void)connection->execute_script("ROLLBACK");
      // The rollback comes before this return because the connection is about to go back to the
      // pool. The number in front tells which step stopped the run, as in "migration 3: ...".
      return fail("migration " + std::to_string(migration.version) + ": " + step.error().text());
    }
    ++applied;
  }
  return applied;
}

namespace {

// One statement: of two uploads of one GUID arriving together, on one instance or two, the
// database keeps exactly one.
Result<bool> insert_report(SqlConnection& connection, const StoredReport& report) {
  // Built on the first call and shared by all threads after that; the language makes the
  // initialization of a static local thread-safe.
  static const std::string statement =
      "INSERT INTO reports (" + std::string(report_columns) +
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (guid) DO NOTHING";
  // The values follow report_columns one for one. The log is wrapped in SqlBlob so that it is
  // bound as bytes for the BLOB or BYTEA column, not as text.
  auto changed = connection.execute(
      statement, {report.guid, report.received_at, report.app_id, report.app_detail_name, report.app_version, report.email,
                  report.error_code, report.os_type, report.uid, report.installer_version, report.product_version,
                  report.architecture, report.system, report.stage, report.failure, report.signature, SqlBlob{report.log_gzip}});
  if (!changed) return std::unexpected(changed.error());
  // No changed row means the GUID was already stored. That is the answer false, not an error: the
  // first report stays as it was, and since no row was inserted, the counting trigger does not
  // fire for the second.
  return *changed > 0;
}

}  // namespace

// Returns true when the report was stored, false when its GUID was already known, and an error
// when it could not be written. With one connection: A arrives alone and writes itself; B, C and D
// queue meanwhile; A's finish wakes them, whichever gets the lock first writes all three, and the
// other two wake to find their outcomes set.
Result<bool> ReportStore::add_report(const StoredReport& report) {
  // Group commit: a thread that finds a connection with no batch on it writes every report
  // waiting, its own included, in one transaction; the others wait for its commit. A commit
  // costs about as much for one report as for many (the table's and indexes' pages, the
  // journal), so under load that cost is shared, and a report that arrives alone is written at
  // once. As many batches are written at once as the store has connections (PostgreSQL's
  // server works on each in a process of its own; SQLite has one). A batch is never larger
  // than the number of threads adding reports.
  PendingReport mine{&report, false, std::nullopt};
  std::unique_lock hold(batch_lock_);
  // The queue holds a pointer to this thread's stack. It stays valid because the function does not
  // return before the outcome is set, and the writing thread does not touch the entry once it has
  // set it and released the lock.
  waiting_reports_.push_back(&mine);
  // A report already in another thread's batch waits for that batch, whichever ends first.
  batch_written_.wait(hold,
                      [&] { return mine.outcome.has_value() || (!mine.taken && batches_being_written_ < connection_count_); });
  // Another thread wrote this report in its batch, so there is nothing left to do but hand over
  // the outcome.
  if (mine.outcome) return std::move(*mine.outcome);
  // Raised before the lock is released, so that a thread waking now sees the slot as used and the
  // limit holds.
  ++batches_being_written_;
  // Takes the whole queue and leaves an empty one for reports that arrive during the write. This
  // thread's own entry is among them, since an entry leaves the queue only when it is marked as
  // taken.
  auto batch = std::exchange(waiting_reports_, {});
  // Without this mark, the owner of a report in this batch could wake, see a free slot and lead a
  // batch that does not contain its own report, ending with no outcome to return.
  for (auto* pending : batch) pending->taken = true;
  hold.unlock();
  // Runs without batch_lock_, so new reports can queue and other batches can start while the
  // database works. It may still wait in lease(), as reads share the same connections.
  auto outcomes = write_batch(batch);
  hold.lock();
  // Given under the lock: the others read theirs whenever they wake.
  for (std::size_t index = 0; index < batch.size(); ++index) batch[index]->outcome = std::move(outcomes[index]);
  --batches_being_written_;
  // All are woken because two kinds of thread wait here: owners whose outcome is now set, and
  // threads that could lead the next batch. Waking a single one might pick the wrong kind and
  // leave the queue standing.
  batch_written_.notify_all();
  return std::move(*mine.outcome);
}

// Returns one outcome per entry, in the order of the batch, since add_report() matches them by
// index. It tries a single transaction first and falls back to separate inserts if any part of
// that fails.
std::vector<Result<bool>> ReportStore::write_batch(const std::vector<PendingReport*>& batch) {
  auto connection = lease();
  std::vector<Result<bool>> outcomes;
  // Starts by clearing what the failed transaction left: if the third of five reports failed,
  // three outcomes are there already, and the two successes among them were rolled back. Outside a
  // transaction each insert commits by itself. The explicit move avoids a copy, as a captured
  // variable is not moved on return by itself.
  auto one_by_one = [&] {
    outcomes.clear();
    for (const auto* pending : batch) outcomes.push_back(insert_report(*connection, *pending->report));
    return std::move(outcomes);
  };
  // A lone statement is its own transaction, so BEGIN and COMMIT would only add two round trips.
  if (batch.size() == 1) return one_by_one();
  const bool postgresql = connection->dialect() == SqlDialect::postgresql;
  // If BEGIN fails, the loop and the COMMIT are skipped and the reports are written one by one.
  bool written = bool(connection->execute_script(postgresql ? "BEGIN" : "BEGIN IMMEDIATE"));
  for (std::size_t index = 0; written && index < batch.size(); ++index) {
    auto inserted = insert_report(*connection, *batch[index]->report);
    // Tests whether the insert worked, not what it answered: a duplicate GUID gives false inside a
    // valid result and does not stop the batch. Two copies of one GUID in the same batch thus end
    // as true and false. A real error stops the loop at once, as PostgreSQL refuses further
    // statements in a failed transaction.
    written = bool(inserted);
    outcomes.push_back(std::move(inserted));
  }
  if (written) written = bool(connection->execute_script("COMMIT"));
  // Only after the COMMIT do the outcomes hold, so none is handed out before it.
  if (written) return outcomes;
  // One report that cannot be written (or another instance's transaction in the way, which
  // PostgreSQL breaks as a deadlock) must not cost the others theirs: each is written alone,
  // and each learns its own outcome.
  (void)connection->execute_script("ROLLBACK");
  return one_by_one();
}

// The first hit of a day, state and installer makes the row with 1, and later ones add to it
// inside the database, so hits counted at the same moment are not lost as they could be by reading
// and writing back. The day should be a ten-character date, since purge_before() compares it as
// text with the first ten characters of its cutoff.
Result<> ReportStore::count_hit(const std::string& day, const std::string& state, const std::string& installer) {
  auto connection = lease();
  auto changed = connection->execute(
      "INSERT INTO tracking_hits (day, state, installer, hits) VALUES (?, ?, ?, 1) "
      "ON CONFLICT (day, state, installer) DO UPDATE SET hits = tracking_hits.hits + 1",
      {day, state, installer});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// Takes reports from since on, that moment included, and an empty installer_version stands for all
// versions. Five queries run one after another, each on its own lease, so a report stored in
// between may show in a later one but not in the first. The groups come from the first query
// alone; the rest only fill their lists.
Result<std::vector<FailureGroup>> ReportStore::failure_groups(const std::string& since, const std::string& installer_version) {
  // The same filter for every query below; the values are parameters.
  const std::string filter = " WHERE received_at >= ? AND (? = '' OR installer_version = ?)";
  // The version is bound twice because the filter names it twice: once to test for empty, once to
  // compare. Each query that uses the filter needs the values in this order.
  const std::vector<SqlValue> parameters{since, installer_version, installer_version};
  // Largest group first, then the one seen last, then by signature, so that equal groups keep a
  // fixed order from call to call. The inner SELECT picks the newest report of the signature over
  // the whole table, whatever the filter, and on equal times the lowest GUID.
  auto rows = query(
      "SELECT signature, COUNT(*), MIN(received_at), MAX(received_at), (SELECT latest.guid FROM reports AS latest WHERE "
      "latest.signature = reports.signature ORDER BY latest.received_at DESC, latest.guid LIMIT 1) FROM reports" +
          filter + " GROUP BY signature ORDER BY COUNT(*) DESC, MAX(received_at) DESC, signature",
      parameters);
  if (!rows) return std::unexpected(rows.error());
  std::vector<FailureGroup> groups;
  for (const auto& row : *rows) {
    // The four empty lists are filled below, one query per list.
    groups.push_back({text_of(row[0]), number_of(row[1]), text_of(row[2]), text_of(row[3]), text_of(row[4]), {}, {}, {}, {}});
  }
  // Pairs each column with the list it fills. The names are joined into the SQL text, as a column
  // cannot be a parameter, so they must stay constants here and not come from a caller.
  const std::pair<std::string_view, std::vector<std::string> FailureGroup::*> lists[] = {
      {"installer_version", &FailureGroup::installer_versions},
      {"product_version", &FailureGroup::product_versions},
      {"system", &FailureGroup::systems},
      {"architecture", &FailureGroup::architectures},
  };
  for (const auto& [column, list] : lists) {
    // Grouping by both columns gives each pair once, whatever the number of reports behind it. The
    // order is that of text, not of version numbers: 10.0 comes before 9.0.
    auto values = query("SELECT signature, " + std::string(column) + " FROM reports" + filter + " GROUP BY signature, " +
                            std::string(column) + " ORDER BY " + std::string(column),
                        parameters);
    if (!values) return std::unexpected(values.error());
    add_values(groups, *values, list);
  }
  return groups;
}

// Has three results: an error when the query fails, an empty optional when no report has this
// GUID, and otherwise the report with its log still compressed.
Result<std::optional<StoredReport>> ReportStore::find_report(const std::string& guid) {
  auto rows = query("SELECT " + std::string(report_columns) + " FROM reports WHERE guid = ?", {guid});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<StoredReport>();
  const auto& row = rows->front();
  StoredReport report;
  // Same order as report_columns. Every target is a std::string, so two swapped entries would
  // still compile and quietly fill the wrong fields.
  std::string* fields[] = {&report.guid,
                           &report.received_at,
                           &report.app_id,
                           &report.app_detail_name,
                           &report.app_version,
                           &report.email,
                           &report.error_code,
                           &report.os_type,
                           &report.uid,
                           &report.installer_version,
                           &report.product_version,
                           &report.architecture,
                           &report.system,
                           &report.stage,
                           &report.failure,
                           &report.signature,
                           &report.log_gzip};
  for (std::size_t index = 0; index < std::size(fields); ++index) *fields[index] = text_of(row[index]);
  return report;
}

// Returns the rows from since_day on, that day included, along with the sum per state over all
// those days and installers. Hits of 5 and 3 for one state on two days give two entries in days
// and 8 in totals.
Result<Funnel> ReportStore::funnel(const std::string& since_day) {
  auto rows =
      query("SELECT day, state, installer, hits FROM tracking_hits WHERE day >= ? ORDER BY day, installer, state", {since_day});
  if (!rows) return std::unexpected(rows.error());
  Funnel funnel;
  for (const auto& row : *rows) {
    FunnelDay day{text_of(row[0]), text_of(row[1]), text_of(row[2]), number_of(row[3])};
    // Added up before the push_back below, which moves from day and leaves its state unspecified.
    funnel.totals[day.state] += day.hits;
    funnel.days.push_back(std::move(day));
  }
  return funnel;
}

// Deletes what is strictly older than the cutoff; a report received exactly then stays. The two
// deletes share a lease but not a transaction, so when the second fails the first has already
// taken effect, and calling again finishes the job. Each deleted report also fires the trigger of
// migration 4, which takes it out of the daily counts.
Result<Purged> ReportStore::purge_before(const std::string& cutoff) {
  auto connection = lease();
  Purged purged;
  auto reports = connection->execute("DELETE FROM reports WHERE received_at < ?", {cutoff});
  if (!reports) return std::unexpected(reports.error());
  purged.reports = *reports;
  // Hits carry only a day, so the cutoff is cut to its first ten characters, the date. The
  // cutoff's own day is kept whole, even when some of that day's reports were just deleted.
  auto hits = connection->execute("DELETE FROM tracking_hits WHERE day < ?", {cutoff.substr(0, 10)});
  if (!hits) return std::unexpected(hits.error());
  purged.hit_rows = *hits;
  return purged;
}

// Counts the rows of reports themselves, not the daily counts kept by the triggers, so its cost
// can grow with the table.
Result<std::int64_t> ReportStore::report_count() {
  auto rows = query("SELECT COUNT(*) FROM reports", {});
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : number_of((*rows)[0][0]);
}

}  // namespace loftwise::reports
