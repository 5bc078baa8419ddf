#include "platform/files.hpp"

#include "platform/process.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

namespace zelk::platform {

namespace fs = std::filesystem;

std::optional<fs::path> user_home(const std::map<std::string, std::string>& env) {
  auto it = env.find("HOME");
  if (it == env.end()) return std::nullopt;
  fs::path home(it->second);
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

fs::path user_config_dir(const std::map<std::string, std::string>& env, const fs::path& home) {
  auto it = env.find("XDG_CONFIG_HOME");
  if (it != env.end() && fs::path(it->second).is_absolute()) return fs::path(it->second);
  return home / ".config";
}

namespace {

std::string temp_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + name + ".zelk-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random() % 1000000000);
}

// Writes `bytes` to a new file beside `name` in the folder `dir`, flushes it
// and renames it over `name`. `old` is what was at `name` (a regular file) or
// none: its mode is kept, and its owner and group where the system allows.
SystemResult<> replace_in(int dir, const std::string& name, std::string_view bytes, const struct stat* old) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temp_name(name);
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(os_error(errno));
  auto give_up = [&](int error) -> SystemResult<> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(os_error(error));
  };
  if (old != nullptr) {
    struct stat made {};
    // Another owner or group is kept where the user may set it (as root, or a
    // group the user is in); the mode is set after, as a change of owner
    // clears the set-id bits.
    if (::fstat(fd, &made) == 0 && (made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
        ::fchown(fd, old->st_uid, old->st_gid) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    if (::fchmod(fd, old->st_mode & 07777) != 0) return give_up(errno);
  }
  if (auto written = write_all(fd, bytes); !written) return give_up(written.error().error_number);
  if (::fsync(fd) != 0) return give_up(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return give_up(errno);
  return {};
}

bool in_user_groups(gid_t gid) {
  if (gid == ::getgid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::unexpected<ReadFailure> read_failed(int error) { return std::unexpected(ReadFailure{os_error(error)}); }
std::unexpected<ReadFailure> read_too_big(std::uint64_t size) { return std::unexpected(ReadFailure{{}, true, size}); }

// Reads the open regular file `fd` whole from its start; `size` is its size as seen.
ReadResult read_regular(int fd, std::uint64_t size, std::uint64_t limit) {
  if (size > limit) return read_too_big(size);
  if (::lseek(fd, 0, SEEK_SET) < 0) return read_failed(errno);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  // Up to the size seen, straight into the buffer; then on in small pieces,
  // since files such as those of /proc tell a size of 0 and still hold bytes.
  char piece[65536];
  while (have <= limit) {
    const bool into_buffer = have < bytes.size();
    const ssize_t n =
        into_buffer ? ::read(fd, bytes.data() + have, bytes.size() - have) : ::read(fd, piece, sizeof piece);
    if (n > 0) {
      if (!into_buffer) bytes.append(piece, static_cast<std::size_t>(n));
      have += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return read_failed(errno);
    }
  }
  if (have > limit) return read_too_big(have);
  bytes.resize(have);
  return bytes;
}

// Whether the open pipe `fd` is an unnamed one (made by pipe(), reached here
// through /dev/stdin or /dev/fd): those live on the kernel's pipe file system,
// named pipes on the file system that holds their name.
bool unnamed_pipe(int fd) {
  struct statfs where {};
  return ::fstatfs(fd, &where) == 0 && where.f_type == PIPEFS_MAGIC;
}

// Reads the open pipe or device `fd`, opened without blocking, to its end.
// A named pipe that gives its end at once has no writer: nothing was ever
// going to come, and saying so beats an empty body.
ReadResult read_stream(int fd, bool named_pipe, std::uint64_t limit) {
  std::string bytes;
  bool waited = false;
  char piece[65536];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n > 0) {
      const std::uint64_t have = bytes.size() + static_cast<std::size_t>(n);
      if (have > limit) return read_too_big(have);
      bytes.append(piece, static_cast<std::size_t>(n));
    } else if (n == 0) {
      if (named_pipe && bytes.empty() && !waited) return std::unexpected(ReadFailure{{0, "no process writes to it"}});
      return bytes;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A writer holds it open and has not written yet: wait for its bytes, or
      // its end. A blocking read sees that end; a wait in poll() on a pipe
      // opened after its writer would not.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return read_failed(errno);
      waited = true;
    } else if (errno != EINTR) {
      return read_failed(errno);
    }
  }
}

Entry entry_of(const struct stat& st) {
  Entry out;
  if (S_ISREG(st.st_mode)) out.kind = Entry::Kind::file;
  else if (S_ISDIR(st.st_mode)) out.kind = Entry::Kind::folder;
  else if (S_ISLNK(st.st_mode)) out.kind = Entry::Kind::link;
  else out.kind = Entry::Kind::other;
  out.user_owns = st.st_uid == ::getuid();
  const mode_t bit = out.user_owns ? S_IWUSR : in_user_groups(st.st_gid) ? S_IWGRP : S_IWOTH;
  out.user_may_write = (st.st_mode & bit) != 0;
  return out;
}

}  // namespace

SystemResult<> replace_file(const fs::path& path, std::string_view bytes) {
  auto folder = Folder::open(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!folder) return std::unexpected(std::move(folder.error()));
  return folder->replace(path.filename().string(), bytes);
}

SystemResult<OpenRegularFile> OpenRegularFile::open(const fs::path& path) {
  return open_at(AT_FDCWD, path.c_str(), true);
}

SystemResult<OpenRegularFile> OpenRegularFile::open_at(int dir, const char* name, bool follow) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    SystemError failure = os_error(errno);
    if (!follow && failure.error_number == ELOOP) failure.message = "it is a symbolic link";
    return std::unexpected(std::move(failure));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? os_error(EISDIR) : SystemError{0, "not a regular file"});
  }
  return OpenRegularFile(fd, FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                         static_cast<std::uint64_t>(st.st_size));
}

OpenRegularFile::OpenRegularFile(OpenRegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_), size_(other.size_) {}

OpenRegularFile& OpenRegularFile::operator=(OpenRegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
    size_ = other.size_;
  }
  return *this;
}

OpenRegularFile::~OpenRegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadResult OpenRegularFile::read(std::uint64_t limit) {
  if (fd_ < 0) return std::unexpected(ReadFailure{os_error(EBADF)});
  return read_regular(fd_, size_, limit);
}

SystemResult<> append_to_regular_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  SystemResult<> written = ::fstat(fd, &st) != 0 ? std::unexpected(os_error(errno))
                           : !S_ISREG(st.st_mode) ? std::unexpected(SystemError{0, "not a regular file"})
                                                  : write_all(fd, bytes);
  ::close(fd);
  return written;
}

ReadResult read_file_or_stream(const fs::path& path, std::uint64_t limit) {
  // Without blocking: opening a named pipe would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return read_failed(errno);
  struct stat st {};
  ReadResult read;
  if (::fstat(fd, &st) != 0)
    read = read_failed(errno);
  else if (S_ISDIR(st.st_mode))
    read = read_failed(EISDIR);
  else if (S_ISREG(st.st_mode))
    read = read_regular(fd, static_cast<std::uint64_t>(st.st_size), limit);
  else
    read = read_stream(fd, S_ISFIFO(st.st_mode) && !unnamed_pipe(fd), limit);
  ::close(fd);
  return read;
}

ReadResult read_regular_file(const fs::path& path, std::uint64_t limit) {
  auto file = OpenRegularFile::open(path);
  if (!file) return std::unexpected(ReadFailure{std::move(file.error())});
  return file->read(limit);
}

SystemResult<Folder> Folder::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Folder(fd);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

SystemResult<Folder> Folder::child(const std::string& name, bool create) const {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  if (create && ::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Folder(fd);
  SystemError failure = os_error(errno);
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    failure.message = "it is a symbolic link";
  return std::unexpected(std::move(failure));
}

SystemResult<Entry> Folder::entry(const std::string& name) const {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return entry_of(st);
  if (errno == ENOENT) return Entry{};
  return std::unexpected(os_error(errno));
}

ReadResult Folder::read(const std::string& name, std::uint64_t limit) const {
  if (fd_ < 0) return std::unexpected(ReadFailure{os_error(EBADF)});
  auto file = OpenRegularFile::open_at(fd_, name.c_str(), false);
  if (!file) return std::unexpected(ReadFailure{std::move(file.error())});
  return file->read(limit);
}

SystemResult<> Folder::replace(const std::string& name, std::string_view bytes) const {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  struct stat old {};
  const bool existed = ::fstatat(fd_, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  return replace_in(fd_, name, bytes, existed ? &old : nullptr);
}

SystemResult<FileLock> FileLock::take(const fs::path& path, std::chrono::milliseconds patience) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileLock lock(fd);
  // Polling rather than a blocking flock, so a lock that is never let go ends
  // in an error instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(os_error(errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(os_error(EWOULDBLOCK));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool lock_busy(const SystemError& failure) { return failure.error_number == EWOULDBLOCK; }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), shared_(std::exchange(other.shared_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    shared_ = std::exchange(other.shared_, false);
  }
  return *this;
}

void FileLock::share_with_children() {
  if (fd_ < 0 || shared_) return;
  inherit_in_children(fd_);
  shared_ = true;
}

void FileLock::release() {
  if (shared_) stop_inheriting_in_children(fd_);
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  fd_ = -1;
  shared_ = false;
}

FileLock::~FileLock() { release(); }

}  // namespace zelk::platform
