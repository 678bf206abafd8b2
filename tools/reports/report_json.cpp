/*
 * Copies the store's failure groups, funnel and single reports into JSON values, which the admin
 * routes then turn into text. Keys leave in the order written here, because ordered_json keeps
 * insertion order. Strings are copied unchecked: invalid UTF-8 matters only when the value is
 * dumped, where the service substitutes replacement characters instead of throwing.
 */
#include "reports/report_json.hpp"

namespace loftwise::reports {

nlohmann::ordered_json groups_json(const std::vector<FailureGroup>& groups) {
  // Made an array at once, so that no groups gives [] and not null.
  auto array = nlohmann::ordered_json::array();
  for (const auto& group : groups) {
    array.push_back({{"signature", group.signature},
                     {"count", group.count},
                     {"first_seen", group.first_seen},
                     {"last_seen", group.last_seen},
                     {"latest_guid", group.latest_guid},
                     {"installer_versions", group.installer_versions},
                     {"product_versions", group.product_versions},
                     {"systems", group.systems},
                     {"architectures", group.architectures}});
  }
  return array;
}

nlohmann::ordered_json funnel_json(const Funnel& funnel) {
  // An explicit object for the same reason: without hits, "totals" is {} and not null.
  nlohmann::ordered_json totals = nlohmann::ordered_json::object();
  for (const auto& [state, hits] : funnel.totals) totals[state] = hits;
  auto days = nlohmann::ordered_json::array();
  // Rows stay flat and in the funnel's order, each repeating its day, state and installer.
  for (const auto& day : funnel.days)
    days.push_back({{"day", day.day}, {"state", day.state}, {"installer", day.installer}, {"hits", day.hits}});
  return {{"totals", totals}, {"days", days}};
}

nlohmann::ordered_json report_json(const StoredReport& report) {
  // "log_gzip_bytes" is the compressed size as stored, not the inflated length.
  return {{"guid", report.guid},
          {"received_at", report.received_at},
          {"app_id", report.app_id},
          {"app_detail_name", report.app_detail_name},
          {"app_version", report.app_version},
          {"email", report.email},
          {"error_code", report.error_code},
          {"os_type", report.os_type},
          {"uid", report.uid},
          {"installer_version", report.installer_version},
          {"product_version", report.product_version},
          {"architecture", report.architecture},
          {"system", report.system},
          {"stage", report.stage},
          {"failure", report.failure},
          {"signature", report.signature},
          {"log_gzip_bytes", report.log_gzip.size()}};
}

}  // namespace loftwise::reports
