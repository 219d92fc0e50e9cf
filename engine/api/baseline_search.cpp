/*
 * Asks ClickHouse for the latest finished job of a project and branch, and turns an empty result
 * into NotFound while other errors pass unchanged. The synchronous form only supplies the
 * wrapper's runtime and client.
 */
#include "api/baseline_search.hpp"

namespace quon::api::find_baseline {

Result<db::JobStatus> Request::handle(ChRuntime& rt, const ChClient& client) const {
  auto row = client
                 .query(
                     "SELECT * FROM job_status FINAL WHERE project_uri = ? AND branch = ? "
                     "AND (result = 1 OR result = 2) ORDER BY start_time DESC LIMIT 1")
                 .bind(project_uri)
                 .bind(branch)
                 .fetch_one<db::JobStatus>(rt);
  if (!row && row.error().db() && row.error().db()->kind() == ChError::Kind::RowNotFound)
    return std::unexpected(Error::not_found());
  return row;
}

Result<db::JobStatus> Request::handle_sync(ChClientSync& client) const {
  // Held in a local so that the runtime stays referenced until handle returns.
  const auto rt = client.runtime();
  return handle(*rt, client.client);
}

}  // namespace quon::api::find_baseline
