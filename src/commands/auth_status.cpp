/*
 * Reports `zelk auth status`. It asks the backend for the sign-in state and, when signed in and a
 * repo resolves, asks that repo's organization who the user is, to show whether it accepts the
 * sign-in. The result is printed as lines, and also as the backend's auth JSON with `via` and
 * `org` added.
 */
#include "commands/auth_status.hpp"

#include "ado/client.hpp"
#include "ado/operations.hpp"
#include "ado/repo.hpp"
#include "commands/common.hpp"
#include "text.hpp"

namespace zelk {

Result<CommandOutput> auth_status_command(const AppContext& ctx) {
  auto status = ZELK_TRY(ctx.backend->auth_status());
  const bool color = ctx.color;
  std::string via = ctx.backend->name();

  Json org = nullptr;
  std::optional<std::string> org_line;
  bool org_refused = false;
  if (status.signed_in) {
    // A repo that cannot be resolved is not an error. The org check is simply skipped, leaving org
    // as JSON null and adding no org line.
    if (auto repo = resolve_repo_context(ctx, RepoHint{})) {
      Client client = new_client(repo->org_url, ctx.backend);
      auto user = signed_in_user(client);
      org = Json::object();
      org["url"] = repo->org_url;
      if (user) {
        org["ok"] = true;
        // The call may succeed without a name; then `as` is null and the text shows '?'.
        org["as"] = *user ? Json(**user) : Json(nullptr);
        org_line = "  " + safe_line(repo->org_url) + ": " + green(color, "ok") +
                   dim(color, " as " + safe_line(user->value_or("?")));
      } else {
        org["ok"] = false;
        org["error"] = user.error().message;
        org_refused = true;
        org_line = "  " + safe_line(repo->org_url) + ": " + styled(color, "31", "failed") + " — " +
                   safe_line(user.error().message);
      }
    }
  }

  std::vector<std::string> lines;
  if (status.signed_in) {
    lines.push_back("Signed in as " + styled(color, "1", safe_line(status.account.value_or("?"))) + " " +
                    dim(color, "(tenant " + safe_line(status.tenant.value_or("?")) + ")"));
    lines.push_back(std::string("  Token from az, held ") + (via == "daemon" ? "by the zelk daemon" : "by this command") +
                    " until " + safe_line(status.expires_at.value_or("?")));
    if (org_line) lines.push_back(*org_line);
  } else {
    lines.push_back(styled(color, "33", "Not signed in.") + " " + safe_line(status.error.value_or("")));
    lines.push_back("  Run: az login — or any zelk command, which runs it for you.");
  }

  CommandOutput out;
  out.text = join_lines(lines);
  Json json = auth_status_to_json(status);
  json["via"] = via;
  json["org"] = std::move(org);
  out.json = std::move(json);
  // Exits with 3 when not signed in or when the organization refused the user. A skipped org check
  // still exits with 0.
  out.exit_code = (!status.signed_in || org_refused) ? 3 : 0;
  return out;
}

}  // namespace zelk
