#pragma once
// The JSON forms that scripts read, shared by the command line (--json) and the admin side.
#include <nlohmann/json.hpp>

#include "reports/report_store.hpp"

namespace loftwise::reports {

nlohmann::ordered_json groups_json(const std::vector<FailureGroup>& groups);
nlohmann::ordered_json funnel_json(const Funnel& funnel);
// A report's fields and what was read from its log, without the log itself.
nlohmann::ordered_json report_json(const StoredReport& report);

}  // namespace loftwise::reports
