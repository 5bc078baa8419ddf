// wi create and bug: files a new work item with one JSON-patch request.
#include "ado/git.hpp"
#include "ado/operations.hpp"
#include "ado/repo.hpp"
#include "commands/link.hpp"
#include "commands/common.hpp"
#include "commands/wi.hpp"
#include "text.hpp"
#include "url/url.hpp"
#include "urls.hpp"

#include <fmt/format.h>

namespace zelk {

namespace {

// The line after `line` in decimal; one past the largest line does not wrap to 0.
std::string next_line(std::uint64_t line) {
  // Adding 1 to UINT64_MAX would wrap to 0, so the decimal of 2^64 is returned as text.
  if (line == UINT64_MAX) return "18446744073709551616";
  return std::to_string(line + 1);
}

std::string description_field(std::string_view type) {
  // The comparison ignores case, so "Bug" or "BUG" picks the repro-steps field and every other
  // type picks System.Description.
  return ascii_lower(type) == "bug" ? "Microsoft.VSTS.TCM.ReproSteps" : "System.Description";
}

// "me" (any case, after leading "@"s) is the signed-in user, who may be nobody.
Result<std::optional<std::string>> assignee_for(const Client& client, const std::optional<std::string>& assignee) {
  // Without --assignee the value is empty and the field is left out of the patch.
  if (!assignee) return std::optional<std::string>{};
  if (is_me(*assignee)) return signed_in_user(client);
  return assignee;
}

// How a new work item is named where it was created anyway: "Task #42".
std::string created_name(const WorkItem& item) { return fmt::format("{} #{}", item.type.value_or("work item"), item.id); }

}  // namespace

Json work_item_patch_ops(const FieldValues& fields) {
  Json ops = Json::array();
  for (const auto& [name, value] : fields) {
    // An absent value adds no op, so that field is not sent; Title "x" with no assignee gives
    // exactly one op for those two.
    if (!value) continue;
    Json op = Json::object();
    op["op"] = "add";
    op["path"] = "/fields/" + name;
    op["value"] = *value;
    ops.push_back(std::move(op));
  }
  return ops;
}

Result<std::string> found_in_link(const AppContext& ctx, const std::string& at) {
  auto repo = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  // A repo is needed to build a link to a file in it.
  if (!repo.repo)
    return std::unexpected(needs_clone_error(repo, make_error(ErrorKind::user, "`zelk wi create --at` needs a repo.",
                                                              {"Run it inside a repo cloned from Azure Repos, or "
                                                               "pass --repo."})));

  std::string_view file = at;
  std::optional<std::uint64_t> line;
  if (const auto colon = at.rfind(':'); colon != std::string::npos) {
    if ((line = parse_unsigned(std::string_view(at).substr(colon + 1)))) file = std::string_view(at).substr(0, colon);
  }

  auto project = ZELK_TRY(encode_path_segment("project", repo.project));
  auto repository = ZELK_TRY(encode_path_segment("repository", *repo.repo));
  auto link = url::parse(fmt::format("{}/{}/_git/{}", repo.org_url, project, repository));
  if (!link) return fail(ErrorKind::user, "Could not build a link to that file.");
  // The link pins the file to the HEAD commit through the "GC" version.
  auto commit = ZELK_TRY(run_git_checked(ctx, {"rev-parse", "HEAD"}));

  while (file.starts_with('/')) file.remove_prefix(1);
  url::Pairs pairs = {{"path", "/" + std::string(file)}, {"version", "GC" + commit}};
  if (line) {
    pairs.emplace_back("line", std::to_string(*line));
    // The selection runs from column 1 of the line to column 1 of the next one.
    pairs.emplace_back("lineEnd", next_line(*line));
    pairs.emplace_back("lineStartColumn", "1");
    pairs.emplace_back("lineEndColumn", "1");
  }
  url::append_query_pairs(*link, pairs);
  // The escaped href serves as both the attribute and the visible text.
  const std::string href = text_to_html(link->href());
  return fmt::format("Found in: <a href=\"{}\">{}</a>", href, href);
}

Result<CreatedWorkItem> wi_create(const AppContext& ctx, const std::string& type, const cli::CreateArgs& args) {
  auto title = ZELK_TRY(text_or_stdin(ctx, args.title, "title"));

  std::optional<std::string> body;
  if (args.body) {
    auto text = ZELK_TRY(text_or_stdin(ctx, args.body, "body"));
    body = text_to_html(text);
  }

  std::optional<std::string> description = body;
  if (args.at) {
    auto found = ZELK_TRY(found_in_link(ctx, *args.at));
    // The link follows the body after two breaks; without a body it is the whole description.
    description = body ? *body + "<br><br>" + found : found;
  }

  std::optional<std::uint64_t> parent;
  if (args.parent) {
    parent = parse_id(*args.parent);
    // A bad --parent fails before the repo, the place or the assignee is looked up.
    if (!parent) return fail(ErrorKind::user, fmt::format("--parent \"{}\" isn't a work item id.", *args.parent));
  }

  auto repo = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  const Client client = new_client(repo.org_url, ctx.backend);

  auto place = ZELK_TRY(resolve_place(ctx, client, repo.project, args.place));

  auto assignee = ZELK_TRY(assignee_for(client, args.assignee));

  // Title, area and iteration are always present; the description and the assignee are sent only
  // when set.
  Json document = work_item_patch_ops({
      {"System.Title", title},
      {"System.AreaPath", place.area},
      {"System.IterationPath", place.iteration},
      {description_field(type), description},
      {"System.AssignedTo", assignee},
  });
  if (parent) {
    Json relation = Json::object();
    // A Hierarchy-Reverse relation to the parent's URL makes that item the new one's parent.
    relation["rel"] = "System.LinkTypes.Hierarchy-Reverse";
    relation["url"] = fmt::format("{}/_apis/wit/workItems/{}", repo.org_url, *parent);
    Json op = Json::object();
    op["op"] = "add";
    op["path"] = "/relations/-";
    op["value"] = std::move(relation);
    document.push_back(std::move(op));
  }

  // The type shares its segment with "$": no type, not even "." or "..", is a step.
  auto project = ZELK_TRY(encode_path_segment("project", repo.project));
  // The type is percent-encoded after the "$" inside the same path segment.
  const std::string path =
      fmt::format("{}/_apis/wit/workitems/${}", project, url::percent_encode(type, kPathSegmentSet));
  auto answer = ZELK_TRY(request_json(client, HttpMethod::POST, path, {},
                                      JsonBody{std::move(document), "application/json-patch+json"}));

  CreatedWorkItem created;
  created.work_item = work_item_from_json(answer, repo.org_url);
  created.team = std::move(place.team);
  created.warnings = std::move(place.warnings);
  // Linking runs only after the item exists; a failure is wrapped by created_anyway so the error
  // still names the new item and its URL.
  if (args.link) {
    auto links = link_command(ctx, {std::to_string(created.work_item.id)});
    if (!links) {
      const WorkItem& item = created.work_item;
      return std::unexpected(created_anyway(std::move(links.error()), created_name(item), item.url));
    }
    created.linked = std::move(links->branch);
  }
  return created;
}

Result<CommandOutput> wi_create_command(const AppContext& ctx, const std::string& type,
                                        const cli::CreateArgs& args) {
  auto created = ZELK_TRY(wi_create(ctx, type, args));
  const WorkItem& item = created.work_item;
  const bool color = ctx.color;

  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} {} {} {}", green(color, "Created"), safe_line(item.type.value_or("?")),
                              styled(color, "1", fmt::format("#{}", item.id)), safe_line(item.title.value_or("?"))));
  lines.push_back(dim(color, "  " + safe_line(item.url)));
  lines.push_back("  " + safe_line(fmt::format("{} · {}", item.area_path.value_or("?"), item.iteration_path.value_or("?"))));
  if (created.linked) lines.push_back("  Linked to " + safe_line(*created.linked));
  for (const auto& warning : created.warnings) lines.push_back(styled(color, "33", "  Warning: " + safe_line(warning)));

  CommandOutput out;
  out.text = join_lines(lines);
  Json json = Json::object();
  work_item_to_json(item, json);
  // "team" and "linked" are null when absent, so the JSON keys are always present.
  json["team"] = created.team ? Json(*created.team) : Json(nullptr);
  json["warnings"] = created.warnings;
  json["linked"] = created.linked ? Json(*created.linked) : Json(nullptr);
  out.json = std::move(json);
  // The new item's name, such as "Task #42", is reported as created.
  out.created = created_name(item);
  if (args.web) out.url = item.url;
  return out;
}

}  // namespace zelk
