// Where a new work item goes: its area path and iteration path.
#include "ado/git.hpp"
#include "ado/operations.hpp"
#include "commands/wi.hpp"
#include "par.hpp"
#include "text.hpp"
#include "urls.hpp"

#include <fmt/format.h>

namespace zelk {

namespace {

// This is the hint shared by the "no area paths" error and the area pick, so both name the same
// way out.
const char* const kPassArea = "Pass --area <path>.";

// The team of step 3: --team, the remembered team, the only team, or the user's choice.
Result<std::string> choose_team(const AppContext& ctx, const Client& client, const std::string& project,
                                const cli::PlaceArgs& place) {
  if (place.team) return *place.team;
  // A remembered team that is blank after trimming white space is ignored, and the lookup goes on
  // to the service.
  auto remembered = ZELK_TRY(git_stdout(ctx, {"config", "--get", "zelk.team"}));
  if (remembered) {
    auto team = trim_white_space(*remembered);
    if (!team.empty()) return std::string(team);
  }
  auto teams = "_apis/projects/" + ZELK_TRY(encode_path_segment("project", project)) + "/teams";
  // Asks for up to 1000 teams of the project; entries without a text name are skipped.
  auto answer = ZELK_TRY(request_json(client, HttpMethod::GET, teams, {{"$top", "1000"}}));
  std::vector<std::string> names;
  if (const Json& value = json_member(answer, "value"); value.is_array()) {
    for (const Json& entry : value) {
      if (auto name = text_member(entry, "name")) names.push_back(std::move(*name));
    }
  }
  if (names.empty()) return fail(ErrorKind::not_found, fmt::format("Project \"{}\" has no teams.", project));
  // A single team is returned without asking and, unlike a picked one, is not remembered.
  if (names.size() == 1) return names.front();
  auto picked = ZELK_TRY(ctx.pick(fmt::format("Which team in \"{}\"?", project), names, "Pass --team <name>."));
  // The pick is stored so the next run finds it at the git config step above; failing to store it
  // fails the whole choice.
  ZELK_TRY(remember_team(ctx, picked));
  return picked;
}

// The team's default area ("" when none) and its area candidates.
struct TeamAreas {
  // Empty when the answer has no text defaultValue.
  std::string default_area;
  std::vector<std::string> candidates;
};

// Builds "<project>/<team>/_apis/work/teamsettings/<tail>", each name encoded as one path segment;
// either encoding failing fails the path.
Result<std::string> team_settings_path(const std::string& project, const std::string& team, std::string_view tail) {
  auto project_segment = ZELK_TRY(encode_path_segment("project", project));
  auto team_segment = ZELK_TRY(encode_path_segment("team", team));
  return fmt::format("{}/{}/_apis/work/teamsettings/{}", project_segment, team_segment, tail);
}

Result<TeamAreas> team_areas(const Client& client, const std::string& project, const std::string& team) {
  auto path = ZELK_TRY(team_settings_path(project, team, "teamfieldvalues"));
  auto answer = ZELK_TRY(request_json(client, HttpMethod::GET, path));
  TeamAreas areas;
  areas.default_area = text_member_or(answer, "defaultValue", "");
  if (const Json& values = json_member(answer, "values"); values.is_array()) {
    for (const Json& entry : values) {
      if (auto value = text_member(entry, "value")) areas.candidates.push_back(std::move(*value));
    }
  }
  return areas;
}

}  // namespace

// Appends the --area hint after any hints the error already has.
Error hint_pass_area(Error error) {
  error.hints.emplace_back(kPassArea);
  return error;
}

// Keeps the warning and returns the project name, which is used as the project's root iteration
// path.
std::string warn_no_current_sprint(std::vector<std::string>& warnings, const std::string& team,
                                   const std::string& project) {
  warnings.push_back(fmt::format("Team \"{}\" has no current sprint; using the project's root iteration.", team));
  return project;
}

Result<std::optional<std::string>> current_iteration(const Client& client, const std::string& project,
                                                     const std::string& team, const cli::PlaceArgs& place) {
  // With --iteration given no request is made; the empty value is never read, because
  // resolve_place uses the given path.
  if (place.iteration) return std::optional<std::string>{};
  auto path = ZELK_TRY(team_settings_path(project, team, "iterations"));
  auto answer = ZELK_TRY(request_json(client, HttpMethod::GET, path, {{"$timeframe", "current"}}));
  const Json& value = json_member(answer, "value");
  // No current iteration gives no path; only the first entry is read, and an entry without a text
  // path also gives none.
  if (!value.is_array() || value.empty()) return std::optional<std::string>{};
  return text_member(value.front(), "path");
}

Result<Place> resolve_place(const AppContext& ctx, const Client& client, const std::string& project,
                            const cli::PlaceArgs& place) {
  // --like copies both paths of an existing work item and wins over every other option, so no team
  // is chosen on this path.
  if (place.like) {
    auto id = parse_id(*place.like);
    if (!id) return fail(ErrorKind::user, fmt::format("--like \"{}\" isn't a work item id.", *place.like));
    auto item = ZELK_TRY(get_work_item(client, *id));
    if (!item.area_path || !item.iteration_path)
      return fail(ErrorKind::not_found, fmt::format("#{} has no area or iteration to copy.", *id));
    return Place{*item.area_path, *item.iteration_path, std::nullopt, {}};
  }
  // With both paths given no team is needed, so there is no team request and no prompt.
  if (place.area && place.iteration) return Place{*place.area, *place.iteration, std::nullopt, {}};

  // From here a team is needed for the sprint, the area or both, and may prompt the user.
  auto team = ZELK_TRY(choose_team(ctx, client, project, place));

  // The sprint on a scoped thread, the areas (unless given) on this one.
  auto [sprint, areas] = join([&] { return current_iteration(client, project, team, place); },
                              [&]() -> Result<std::optional<TeamAreas>> {
                                // With --area given the areas are not fetched, and the empty value
                                // is never read below.
                                if (place.area) return std::optional<TeamAreas>{};
                                return std::optional<TeamAreas>{ZELK_TRY(team_areas(client, project, team))};
                              });
  // An areas failure is reported ahead of any sprint failure.
  auto team_areas_found = ZELK_TRY(std::move(areas));

  Place result;
  result.team = team;
  if (place.area) {
    result.area = *place.area;
  } else if (!team_areas_found->default_area.empty()) {
    result.area = team_areas_found->default_area;
  } else {
    const auto& candidates = team_areas_found->candidates;
    if (candidates.empty())
      return std::unexpected(
          hint_pass_area(make_error(ErrorKind::not_found, fmt::format("Team \"{}\" has no area paths.", team))));
    if (candidates.size() == 1) {
      result.area = candidates.front();
    } else {
      result.area =
          ZELK_TRY(ctx.pick(fmt::format("Team \"{}\" has no default area. Which one?", team), candidates, kPassArea));
    }
  }

  if (place.iteration) {
    result.iteration = *place.iteration;
  } else {
    // A found sprint is used; otherwise a warning goes into the result and the project name
    // becomes the iteration.
    auto current = ZELK_TRY(std::move(sprint));
    result.iteration = current ? *current : warn_no_current_sprint(result.warnings, team, project);
  }
  return result;
}

}  // namespace zelk
