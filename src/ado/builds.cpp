/*
 * Asks Azure DevOps for the signed-in user, a pipeline run, the recent runs of a branch and a
 * build log. Each call encodes project names with encode_path_segment and sends through
 * request_json, or through send_checked for the plain-text log, so refusals and bad statuses
 * arrive as errors. Any failing step returns at once through ZELK_TRY.
 */
#include "ado/operations.hpp"
#include "ascii.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelk {

Result<std::optional<std::string>> signed_in_user(const Client& client) {
  // The explicit api-version stops build_url from adding its default one.
  auto answer = ZELK_TRY(request_json(client, HttpMethod::GET, "_apis/connectionData", {{"api-version", "7.1-preview"}}));
  const Json& user = json_member(answer, "authenticatedUser");
  const Json& account = json_member(json_member(json_member(user, "properties"), "Account"), "$value");
  // The account name is preferred, then providerDisplayName. When neither is a string, the result
  // is an empty optional rather than an error.
  if (account.is_string()) {
    return std::optional<std::string>(account.get<std::string>());
  }
  if (const Json& name = json_member(user, "providerDisplayName"); name.is_string()) {
    return std::optional<std::string>(name.get<std::string>());
  }
  return std::optional<std::string>();
}

Result<PipelineRun> get_run(const Client& client, std::string_view project, std::uint64_t run_id) {
  auto segment = ZELK_TRY(encode_path_segment("project", project));
  auto answer = request_json(client, HttpMethod::GET, fmt::format("{}/_apis/build/builds/{}", segment, run_id));
  // send_checked already maps a 404 to not_found; this replaces its message with one naming the
  // run number, and other errors pass through unchanged.
  if (!answer && answer.error().kind == ErrorKind::not_found)
    return fail(ErrorKind::not_found, fmt::format("Pipeline run #{} was not found.", run_id));
  return run_from_json(ZELK_TRY(std::move(answer)), client.org_url, project);
}

Result<std::vector<PipelineRun>> runs_for_branch(const Client& client, std::string_view project,
                                                 const std::optional<std::string>& repo, std::string_view branch,
                                                 std::size_t wanted) {
  const std::string ref = branch_ref(branch);
  // Builds of other branches or repositories are dropped below, so more are asked for than wanted:
  // wanted 3 asks for 20, wanted 10 asks for 40.
  const std::size_t page = std::max<std::size_t>(4 * wanted, 20);
  auto segment = ZELK_TRY(encode_path_segment("project", project));
  auto answer = ZELK_TRY(request_json(
      client, HttpMethod::GET, segment + "/_apis/build/builds",
      {{"branchName", ref}, {"$top", std::to_string(page)}, {"queryOrder", "queueTimeDescending"}}));
  std::vector<PipelineRun> runs;
  const Json& value = json_member(answer, "value");
  if (!value.is_array()) return runs;
  for (const Json& build : value) {
    // Stops once enough runs are kept; a page with too few matches gives fewer runs.
    if (runs.size() >= wanted) break;
    const Json& source = json_member(build, "sourceBranch");
    // Names are compared ignoring ASCII case; a build whose branch or repository name is not a
    // string is kept rather than dropped.
    if (source.is_string() && !ascii_iequal(source.get_ref<const std::string&>(), ref)) continue;
    const Json& repo_name = json_member(json_member(build, "repository"), "name");
    if (repo && repo_name.is_string() && !ascii_iequal(repo_name.get_ref<const std::string&>(), *repo)) {
      continue;
    }
    runs.push_back(run_from_json(build, client.org_url, project));
  }
  return runs;
}

Result<std::string> fetch_build_log(const Client& client, std::string_view project, std::uint64_t run_id,
                                    std::optional<std::uint64_t> log_id) {
  auto segment = ZELK_TRY(encode_path_segment("project", project));
  auto url = ZELK_TRY(
      build_url(client, fmt::format("{}/_apis/build/builds/{}/logs/{}", segment, run_id, log_id.value_or(0))));
  Request request;
  request.method = HttpMethod::GET;
  request.url = std::move(url);
  request.text = true;
  auto answer = ZELK_TRY(send_checked(*client.backend, request));
  return std::move(answer.body);
}

}  // namespace zelk
