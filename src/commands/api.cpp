/*
 * Runs `zelk api`. It checks the method, turns the path into a full URL, and attaches a body taken
 * from the option itself, standard input or a file. It then sends the request through the backend
 * and makes a CommandOutput marked passthrough. A blank answer becomes JSON null, and JSON is
 * printed indented by two. Anything else is shown with trailing blanks cut, while its JSON is the
 * untrimmed body as a string.
 */
#include "commands/api.hpp"

#include "ado/client.hpp"
#include "ado/git.hpp"
#include "ado/repo.hpp"
#include "ascii.hpp"
#include "platform/files.hpp"
#include "urls.hpp"

namespace zelk {

namespace {

// Compares lower-cased names, so `patch` and `Patch` both give PATCH. Any other name gives
// nullopt, which api_command reports as an unknown method.
std::optional<HttpMethod> api_method(std::string_view text) {
  std::string lower = ascii_lower(text);
  for (HttpMethod m : {HttpMethod::GET, HttpMethod::POST, HttpMethod::PATCH, HttpMethod::PUT, HttpMethod::DELETE})
    if (ascii_lower(method_name(m)) == lower) return m;
  return std::nullopt;
}

// How long a named pipe given as "@file" waits for a process to open it for
// writing: `zelk api -f @fifo &` may start a moment before its writer.
constexpr std::chrono::seconds kBodyWriterWait{5};

// A relative "@file" is read relative to the command's working folder. Any
// file but a folder is read, a pipe or device as a stream (`<(...)`,
// /dev/stdin), up to the limit; a named pipe that no writer opens within
// kBodyWriterWait fails.
Result<std::string> read_body_file(const AppContext& ctx, const std::string& path) {
  std::filesystem::path file(path);
  if (file.is_relative() && !ctx.cwd.empty()) file = ctx.cwd / file;
  auto read = platform::read_file_or_stream(file, kMaxBodyFileBytes, kBodyWriterWait);
  // too_big is tested before the general failure so the size limit gets its own message. The shift
  // by 20 divides by 1,048,576, stating the limit in whole MiB rounded down.
  if (!read && read.error().too_big)
    return fail(ErrorKind::user, "Could not read " + path + ": it is larger than the limit of " +
                                     std::to_string(kMaxBodyFileBytes >> 20) + " MiB");
  if (!read) return fail(ErrorKind::user, "Could not read " + path + ": " + read.error().error.message);
  return url::utf8_lossy(*read);
}

Result<std::string> api_url(const cli::Api& args, const AppContext& ctx) {
  const std::string& path = args.path;
  if (path.starts_with("https://")) return path;
  if (path.starts_with("/")) {
    const bool inside = ZELK_TRY(inside_work_tree(ctx));
    auto remote = ZELK_TRY(remote_repo_parts(ctx, inside));
    std::optional<std::string> remote_org;
    if (remote) remote_org = remote->org;
    auto org = pick_setting(ctx, std::nullopt, ctx.org, "ZELK_ORG", remote_org);
    if (!org)
      return std::unexpected(unknown_target_error(ctx, "Could not tell which Azure DevOps organization this is about.",
                                                  "Run it inside a repo cloned from Azure Repos, or pass --org (or "
                                                  "set ZELK_ORG)."));
    Client client = new_client("https://" + std::string(kServiceHost) + "/" + *org, ctx.backend);
    return build_url(client, std::string_view(path).substr(1));
  }
  // Any other path is project-relative: the repo's project is encoded as one path segment and put
  // in front, so `_apis/wit/fields` becomes `<project>/_apis/wit/fields` under the org URL.
  auto repo = ZELK_TRY(resolve_repo_context(ctx, RepoHint{}));
  Client client = new_client(repo.org_url, ctx.backend);
  return build_url(client, ZELK_TRY(encode_path_segment("project", repo.project)) + "/" + path);
}

// An empty string counts as blank too, since find_first_not_of then finds nothing.
bool only_ascii_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

Result<CommandOutput> api_command(const cli::Api& args, const AppContext& ctx) {
  auto method = api_method(args.method);
  if (!method) return fail(ErrorKind::user, "Unknown method " + args.method + ".");
  auto url = ZELK_TRY(api_url(args, ctx));

  Request request;
  request.method = *method;
  request.url = std::move(url);
  if (args.body) {
    if (*args.body == "-") {
      auto text = ZELK_TRY(ctx.read_stdin("body"));
      request.body = std::move(text);
    } else if (args.body->starts_with("@")) {
      auto text = ZELK_TRY(read_body_file(ctx, args.body->substr(1)));
      request.body = std::move(text);
    } else {
      request.body = *args.body;
    }
    // The content type is only set when a body is sent, so --content-type without --body has no
    // effect.
    request.content_type = args.content_type.value_or("application/json");
  }

  auto response = ZELK_TRY(send_checked(*ctx.backend, request));

  CommandOutput out;
  out.passthrough = true;
  const std::string& body = response.body;
  if (only_ascii_white_space(body)) {
    out.text = "null";
    out.json = Json(nullptr);
  } else if (auto parsed = read_json(body)) {
    ReleaseOnUnwind guard(*parsed);
    out.text = dump_json(*parsed, 2);
    out.json = std::move(*parsed);
  } else if (parsed.error().reason == JsonRefusal::Reason::too_large) {
    return std::unexpected(answer_too_large(body.size(), parsed.error().estimate));
  } else {
    std::string_view trimmed(body);
    while (!trimmed.empty() && std::string_view(" \t\r\n\f\v").find(trimmed.back()) != std::string_view::npos)
      trimmed.remove_suffix(1);
    out.text = std::string(trimmed);
    out.json = Json(body);
  }
  return out;
}

}  // namespace zelk
