// The user's own folders, and whole-file replacement that never leaves a file
// half written.
#pragma once

#include "platform/failure.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::platform {

// The user's home folder (HOME), when it is an absolute path.
std::optional<std::filesystem::path> user_home(const std::map<std::string, std::string>& env);

// The folder where editors keep their per-user settings: XDG_CONFIG_HOME when
// it is an absolute path, else `home`/.config.
std::filesystem::path user_config_dir(const std::map<std::string, std::string>& env,
                                      const std::filesystem::path& home);

// Why a regular file was not read.
struct ReadFailure {
  // The system's error (ENOENT when nothing is at the path), or number 0 and
  // the reason ("not a regular file").
  SystemError error;
  bool too_big = false;     // larger than the limit: not read
  std::uint64_t size = 0;   // too_big: the size seen
  bool missing() const { return error.missing(); }
  bool not_regular() const { return !too_big && error.error_number == 0; }
};

// A regular file's content, or why it was not read.
using ReadResult = Outcome<std::string, ReadFailure>;

// Which file a path led to: two paths name the same file (through links,
// "..", another spelling) when they give the same identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// A regular file opened for reading, closed when the object goes. The path is
// opened once, without blocking, and the open file is checked: a named pipe,
// device or folder put at the path is refused rather than waited on ("not a
// regular file", "Is a directory").
class OpenRegularFile {
 public:
  static SystemResult<OpenRegularFile> open(const std::filesystem::path& path);
  OpenRegularFile(OpenRegularFile&& other) noexcept;
  OpenRegularFile& operator=(OpenRegularFile&& other) noexcept;
  ~OpenRegularFile();
  OpenRegularFile(const OpenRegularFile&) = delete;
  OpenRegularFile& operator=(const OpenRegularFile&) = delete;

  FileIdentity identity() const { return identity_; }
  std::uint64_t size() const { return size_; }  // as seen when opened

  // Reads the whole file from its start. A file over `limit` bytes is refused
  // before it is read (and so is one that grows past it while read); the
  // buffer is sized once from the file's size.
  ReadResult read(std::uint64_t limit);

 private:
  friend class Folder;
  // Opens `name` in the folder `dir`; a symbolic link there is refused unless `follow`.
  static SystemResult<OpenRegularFile> open_at(int dir, const char* name, bool follow);
  OpenRegularFile(int fd, FileIdentity identity, std::uint64_t size) : fd_(fd), identity_(identity), size_(size) {}
  int fd_ = -1;
  FileIdentity identity_;
  std::uint64_t size_ = 0;
};

// Opens and reads the regular file at `path` whole, as OpenRegularFile does.
ReadResult read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// The content of the file at `path`, which may be any file but a folder
// ("Is a directory"), read to its end and refused once past `limit` bytes
// (too_big). A regular file is read as read_regular_file does; a pipe or a
// device as a stream. The path is opened without blocking; a named pipe that
// no process has open for writing is waited on for up to `writer_wait` for a
// writer to open it, and fails when none came ("no process writes to it")
// rather than being read as empty. Once a writer came, the pipe is read to
// its end, however long that takes.
ReadResult read_file_or_stream(const std::filesystem::path& path, std::uint64_t limit,
                               std::chrono::milliseconds writer_wait);

// Appends the bytes to the regular file at `path` (created 0600 when
// missing), opened anew and closed again. It is opened without blocking and
// used only when it is a regular file: a named pipe or device put at the path
// is left alone (error number 0, "not a regular file").
SystemResult<> append_to_regular_file(const std::filesystem::path& path, std::string_view bytes);

// What is at a name inside a folder, the name itself (a symbolic link is not followed).
struct Entry {
  enum class Kind { missing, file, folder, link, other };
  Kind kind = Kind::missing;
  bool user_owns = false;       // owned by the real user
  // Whether its owner, group and mode let the real user write it: privileges
  // (root's, say) do not count, so a read-only file reads as one.
  bool user_may_write = false;
  // A file: whether the system itself would refuse the user's writes for want
  // of permission, as it does not for root.
  bool write_denied = false;
};

// A file's new content written beside it and flushed to disk, not yet in its
// place. Until it is put there, the copy is removed when the object goes, and
// also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the process (see
// remove_unfinished_copies).
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Renames the copy over the file. On failure the copy is left for the
  // destructor to remove, and the file is as it was.
  SystemResult<> commit();

 private:
  friend class Folder;
  StagedFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  void drop();
  int dir_ = -1;       // the folder, a descriptor of its own
  std::string name_;   // the file
  std::string copy_;   // the copy beside it; empty once put in place or removed
  int slot_ = -1;      // where a signal finds the copy, -1 when nowhere
};

// Removes the copies of every StagedFile of this process that is not yet in
// place. Safe in a signal handler, for one that ends the process: a copy
// being made meanwhile is not waited for.
void remove_unfinished_copies() noexcept;

// A folder held open. Names are looked up, read, created and renamed inside
// this very folder, also when its path is changed meanwhile (another folder,
// or a symbolic link leading elsewhere, put in its place).
class Folder {
 public:
  // Opens the folder at `path`, following symbolic links on the way; fails
  // with the system's error (missing() when nothing is there).
  static SystemResult<Folder> open(const std::filesystem::path& path);
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder `name` inside this one, never reached through a symbolic link
  // (that fails as "it is a symbolic link"); made (0777 less the umask) first
  // when missing and `create`. Fails as open does.
  SystemResult<Folder> child(const std::string& name, bool create) const;
  // What is at `name` (Kind::missing when nothing is); fails when it cannot
  // be looked at.
  SystemResult<Entry> entry(const std::string& name) const;
  // The regular file `name`, read whole as read_regular_file does, without
  // following a symbolic link.
  ReadResult read(const std::string& name, std::uint64_t limit) const;
  // Replaces (or creates) the file `name` in this folder with `bytes`: they
  // are written to a new file beside it, flushed to disk and renamed over
  // `name`, so a failure at any point leaves the old file as it was. An
  // existing file's permission bits are kept (and its owner and group where
  // the system lets the user set them); a new one gets 0666 less the umask.
  // `name` itself is replaced, never followed when it is a symbolic link.
  SystemResult<> replace(const std::string& name, std::string_view bytes) const;
  // The first half of replace: the copy written and flushed beside `name`,
  // with the mode (and owner) of the file there now; commit puts it in place.
  SystemResult<StagedFile> stage(const std::string& name, std::string_view bytes) const;
  // Whether the user may make, rename and remove names in this folder (with
  // privileges, as the system decides); fails with its reason when not.
  SystemResult<> may_write() const;

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;  // -1 once moved from
};

// An exclusive advisory lock (flock) on a file, held until the object goes.
// Other processes, and other opens in this process, wait for it; a holder
// that dies releases it.
class FileLock {
 public:
  // Takes the lock on the file at `path`, created when missing, waiting at
  // most `patience`. Fails with EWOULDBLOCK (see lock_busy) when another
  // holder kept it for the whole wait, else with why it could not be made.
  static SystemResult<FileLock> take(const std::filesystem::path& path, std::chrono::milliseconds patience);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // From now until the lock goes, every child process that this thread starts
  // holds the lock as well, so it lasts until the last of them has ended, also
  // when this process is killed first. Call it, and let the lock go, on the
  // thread that starts the children.
  void share_with_children();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
  bool shared_ = false;
};

// Whether FileLock::take failed because another holder kept the lock.
bool lock_busy(const SystemError& failure);

// A process that holds a FileLock's lock: its id and its name as the system
// gives it (the program's file name, cut to 15 bytes).
struct LockHolder {
  int pid = 0;
  std::string name;
  bool operator==(const LockHolder&) const = default;
};

// The processes that hold the lock on the file at `path`: each one with a
// descriptor of the open file that took it, children it was passed to
// included, as far as this user may see; none when nobody holds it or
// nothing can be seen. A process that has the file open only to wait for the
// lock is none of them.
std::vector<LockHolder> lock_holders(const std::filesystem::path& path);

}  // namespace zelk::platform
