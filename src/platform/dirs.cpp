/*
 * Creates folders with mode 0700 and checks them. make_dirs makes each missing component of a path
 * in turn. make_private_dir builds on it for the parents and then checks the folder's type, owner
 * and mode. make_own_dirs turns a permission failure of make_dirs into the name of the first
 * existing folder above that belongs to another user.
 */
#include "platform/dirs.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::platform {

SystemResult<> make_dirs(const std::string& path) {
  if (path.empty()) return {};
  // Each prefix that ends before a slash, and finally the whole path, is made in turn: "/a/b"
  // gives "/a" and "/a/b". Starting at 1 skips the empty prefix before a leading slash.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int e = errno;
    struct stat st{};
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something already there that is not a folder is reported as ENOTDIR.
    return std::unexpected(os_error("mkdir", e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

Outcome<void, FolderFailure> make_private_dir(const std::string& path) {
  using Why = FolderFailure::Why;
  auto system_failure = [](std::string_view call, int e) {
    return std::unexpected(FolderFailure{Why::system, os_error(call, e).message, 0, {}});
  };
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at the path fails the folder check below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return system_failure("lstat", errno);
    auto slash = path.find_last_of('/');
    // A slash at position 0 means the parent is the root, which is not made.
    if (slash != std::string::npos && slash > 0)
      if (auto made = make_dirs(path.substr(0, slash)); !made)
        return std::unexpected(FolderFailure{Why::system, made.error().message, 0, {}});
    // The mode given to mkdir is masked by the umask: set it afterwards.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return system_failure("mkdir", errno);
    if (::lstat(path.c_str(), &st) != 0) return system_failure("lstat", errno);
    // The mode is changed only on a folder this user owns; any other result is left for the checks
    // below to report.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && ::chmod(path.c_str(), 0700) != 0)
      return system_failure("chmod", errno);
    // Read again so that the mode checks see the result of chmod.
    if (::lstat(path.c_str(), &st) != 0) return system_failure("lstat", errno);
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FolderFailure{Why::not_folder, path + " is not a folder", 0, {}});
  if (st.st_uid != ::geteuid())
    return std::unexpected(FolderFailure{Why::other_owner, path + " belongs to another user",
                                         static_cast<std::uint32_t>(st.st_uid), {}});
  // Any group or other permission bit fails the check.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(FolderFailure{Why::open_to_others, path + " is open to other users", 0, {}});
  return {};
}

Outcome<void, FolderFailure> make_own_dirs(const std::string& path) {
  using Why = FolderFailure::Why;
  if (auto made = make_dirs(path); !made) {
    const std::string& failed = made.error().message;
    // Permission denied: say whose folder stands in the way.
    if (made.error().error_number == EACCES) {
      // Walks upward one folder at a time: "/h/x/a" tries "/h/x", then "/h". Folders that stat
      // cannot read are passed over, and the first readable one ends the walk, named only when
      // another user owns it.
      for (std::string above = path; !above.empty();) {
        auto slash = above.find_last_of('/');
        above = slash == std::string::npos || slash == 0 ? std::string() : above.substr(0, slash);
        struct stat st{};
        if (above.empty() || ::stat(above.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && st.st_uid != ::geteuid())
          return std::unexpected(FolderFailure{Why::other_owner, failed, static_cast<std::uint32_t>(st.st_uid), above});
        break;
      }
    }
    return std::unexpected(FolderFailure{Why::system, failed, 0, {}});
  }
  struct stat st{};
  // An empty path, or one that stat cannot read after being made, counts as success.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  if (st.st_uid != ::geteuid())
    return std::unexpected(FolderFailure{Why::other_owner, path + " belongs to another user",
                                         static_cast<std::uint32_t>(st.st_uid), path});
  return {};
}

}  // namespace zelk::platform
