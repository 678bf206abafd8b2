#pragma once
// The service's records: problem reports (their form fields, the time they arrived, the log as
// it was received and what was read from it) and tracking hits counted per day, state and
// installer. One schema for both databases, brought up to date by numbered migrations.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reports/sql_connection.hpp"
#include "util/error.hpp"

namespace loftwise::reports {

struct StoredReport {
  std::string guid;
  std::string received_at;  // UTC, "2026-12-18T05:56:15Z"
  std::string app_id, app_detail_name, app_version, email, error_code, os_type, uid;
  std::string installer_version, product_version, architecture, system, stage, failure, signature;
  std::string log_gzip;  // the upload1 part's bytes as received
};

struct FailureGroup {
  std::string signature;
  std::int64_t count = 0;
  std::string first_seen, last_seen;
  std::string latest_guid;  // the group's newest report, for `show`
  std::vector<std::string> installer_versions, product_versions, systems, architectures;
};

struct FunnelDay {
  std::string day, state, installer;
  std::int64_t hits = 0;
};

struct Funnel {
  std::map<std::string, std::int64_t> totals;  // state -> hits
  std::vector<FunnelDay> days;
};

struct Purged {
  std::int64_t reports = 0;
  std::int64_t hit_rows = 0;
};

// The latest schema version this program knows.
int latest_schema_version();

// Thread-safe: each call takes a connection of its own from the store's connections, waiting
// while all are taken. SQLite wants one (its writers take turns anyway); several instances'
// requests on one PostgreSQL server run side by side on several.
class ReportStore {
 public:
  explicit ReportStore(std::unique_ptr<SqlConnection> connection);
  explicit ReportStore(std::vector<std::unique_ptr<SqlConnection>> connections);

  // Applies the migrations the database lacks, each in its own transaction; the number applied.
  Result<int> migrate();
  Result<int> schema_version();

  // False when a report with this GUID is already stored: nothing is written then. Reports
  // added at the same moment by several threads are written in one transaction (one commit
  // for all of them); each still learns its own outcome.
  Result<bool> add_report(const StoredReport& report);
  Result<> count_hit(const std::string& day, const std::string& state, const std::string& installer);

  // Largest first. `since` is a UTC date or time prefix ("2026-12-01"); empty means all.
  Result<std::vector<FailureGroup>> failure_groups(const std::string& since, const std::string& installer_version);
  Result<std::optional<StoredReport>> find_report(const std::string& guid);
  Result<Funnel> funnel(const std::string& since_day);
  // Removes reports received before `cutoff` (UTC time text) and hits of days before its date.
  Result<Purged> purge_before(const std::string& cutoff);
  Result<std::int64_t> report_count();

  // A read of the dashboard's own (dashboard_store), on a connection of its own like every call.
  Result<std::vector<SqlRow>> read(std::string_view sql, const std::vector<SqlValue>& parameters) {
    return query(sql, parameters);
  }

 private:
  // A connection taken from the free ones, given back when the lease ends.
  class Lease {
   public:
    Lease(ReportStore& store, std::unique_ptr<SqlConnection> connection) : store_(store), connection_(std::move(connection)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    SqlConnection* operator->() const { return connection_.get(); }
    SqlConnection& operator*() const { return *connection_; }

   private:
    ReportStore& store_;
    std::unique_ptr<SqlConnection> connection_;
  };
  Lease lease();

  // A report waiting for the thread that writes the next batch, and what became of it.
  struct PendingReport {
    const StoredReport* report;
    bool taken;  // in a batch being written
    std::optional<Result<bool>> outcome;
  };
  // Each report's outcome, in the batch's order.
  std::vector<Result<bool>> write_batch(const std::vector<PendingReport*>& batch);

  Result<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlValue>& parameters);

  std::mutex lock_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<SqlConnection>> free_;
  std::size_t connection_count_ = 1;

  std::mutex batch_lock_;
  std::condition_variable batch_written_;
  std::vector<PendingReport*> waiting_reports_;
  std::size_t batches_being_written_ = 0;
};

}  // namespace loftwise::reports
