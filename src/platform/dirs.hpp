// Making folders for the user's own use: missing parents made, a private
// folder checked for its owner and mode.
#pragma once

#include "platform/failure.hpp"

#include <cstdint>
#include <string>

namespace zelk::platform {

// Why a folder cannot be used: the system's error, or what is wrong with it.
struct FolderFailure {
  enum class Why { system, not_folder, other_owner, open_to_others };
  Why why = Why::system;
  std::string message;     // "<path> is not a folder", the system's error text, ...
  std::uint32_t owner = 0;  // other_owner: the folder's uid
  std::string folder;       // other_owner: the folder that belongs to another user
};

// Creates the folder when missing (mode 0700, parents 0700 too) and checks that
// it is a real folder owned by this user with no group or other access. On
// failure returns the reason.
Outcome<void, FolderFailure> make_private_dir(const std::string& path);

// Creates the folder and its missing parents with mode 0700; existing folders
// are left as they are.
SystemResult<> make_dirs(const std::string& path);

// Creates the folder and its missing parents (mode 0700) like make_dirs, and
// checks that the folder belongs to this user. A folder that cannot be made
// because a folder above it belongs to another user names that folder.
Outcome<void, FolderFailure> make_own_dirs(const std::string& path);

}  // namespace zelk::platform
