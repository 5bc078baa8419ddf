#include "daemon/paths.hpp"

#include "platform/detach.hpp"
#include "platform/system.hpp"

#include <filesystem>
#include <fmt/format.h>

namespace zelk {

namespace {

std::string join(const std::string& base, std::string_view part) {
  if (base.empty() || base.ends_with('/')) return base + std::string(part);
  return base + "/" + std::string(part);
}

bool absolute(const std::optional<std::string>& value) { return value && value->starts_with('/'); }

// The absolute form of a relative home, written plainly (no "." or ".."
// segments, no repeated or trailing slash), so that one folder named from two
// places gets one socket.
std::string absolute_home(const std::string& cwd, const std::string& value) {
  std::string out = (std::filesystem::path(cwd.empty() ? "/" : cwd) / value).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

std::string home_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:012x}", hash & 0xffffffffffffULL);
}

std::string sanitize_user(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

DaemonPaths daemon_paths(const EnvMap& env, const std::string& cwd, std::uint32_t uid, const std::string& account,
                         const std::string& account_home) {
  std::string home;
  if (auto zelk_home = env_get(env, "ZELK_HOME")) {
    // A relative value is read against the command's folder; the daemon is
    // started with the absolute one, so both arrive at the same socket.
    home = zelk_home->starts_with('/') ? *zelk_home : absolute_home(cwd, *zelk_home);
  } else if (auto state = env_get(env, "XDG_STATE_HOME"); absolute(state)) {
    home = join(*state, "zelk");
  } else {
    std::string user_home = env_get(env, "HOME").value_or(account_home);
    // A relative HOME is read against the command's folder like a relative
    // ZELK_HOME, before the home is derived from it.
    if (!user_home.empty() && !user_home.starts_with('/')) user_home = absolute_home(cwd, user_home);
    home = join(join(join(user_home.empty() ? "/" : user_home, ".local"), "state"), "zelk");
  }

  std::string user;
  if (auto value = env_get(env, "USER"))
    user = *value;
  else if (auto logname = env_get(env, "LOGNAME"))
    user = *logname;
  else
    user = account.empty() ? "user" : account;

  DaemonPaths paths;
  auto runtime = env_get(env, "XDG_RUNTIME_DIR");
  std::string folder = absolute(runtime) ? join(*runtime, "zelk") : fmt::format("/tmp/zelk-{}", uid);
  paths.pipe_name = join(folder, "zelk-" + sanitize_user(user) + "-" + home_hash(home) + ".sock");
  paths.log_path = join(home, "daemon.log");
  paths.home = std::move(home);
  return paths;
}

DaemonPaths daemon_paths(const EnvMap& env) {
  std::uint32_t uid = platform::effective_uid();
  platform::Account account;
  // The account database is read only when the environment leaves a gap.
  if ((!env.contains("USER") && !env.contains("LOGNAME")) ||
      (!env.contains("ZELK_HOME") && !absolute(env_get(env, "XDG_STATE_HOME")) && !env.contains("HOME")))
    account = platform::account_of(uid).value_or(platform::Account{});
  // The current folder is read only when a relative folder needs it.
  bool needs_cwd = false;
  if (auto zelk_home = env_get(env, "ZELK_HOME")) {
    needs_cwd = !zelk_home->starts_with('/');
  } else if (!absolute(env_get(env, "XDG_STATE_HOME"))) {
    auto home = env_get(env, "HOME");
    needs_cwd = home && !home->empty() && !home->starts_with('/');
  }
  std::string cwd;
  if (needs_cwd) cwd = platform::current_dir().value_or("");
  return daemon_paths(env, cwd, uid, account.name, account.home);
}

std::string socket_dir(const DaemonPaths& paths) {
  auto slash = paths.pipe_name.find_last_of('/');
  return slash == std::string::npos ? std::string() : paths.pipe_name.substr(0, slash);
}

std::string build_stamp_of(std::uint64_t seconds) { return fmt::format("{}+{}", ZELK_VERSION, seconds); }

std::string build_stamp() { return build_stamp_of(platform::self_exe_mtime()); }

}  // namespace zelk
