#include "platform/files.hpp"

#include "platform/process.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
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

// The copies of staged files not yet in place, where a signal handler finds
// them. A slot is claimed by its writer (free -> filling -> armed) and given
// back (armed -> free), or taken by the handler (armed -> taken) and then
// never touched by the writer again; so the handler reads only slots no one
// changes under it.
enum : int { kSlotFree, kSlotFilling, kSlotArmed, kSlotTaken };
struct CopySlot {
  std::atomic<int> state{kSlotFree};
  pid_t owner = 0;  // a child forked meanwhile does not remove its parent's copies
  int dir = -1;
  char name[512] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);
CopySlot g_copy_slots[32];

// The slot that now holds the copy `name` in `dir`, or -1 when none is free
// (the copy is then only removed by its StagedFile).
int arm_copy_slot(int dir, const std::string& name) {
  if (name.size() >= sizeof CopySlot::name) return -1;
  for (int i = 0; i < static_cast<int>(std::size(g_copy_slots)); ++i) {
    CopySlot& slot = g_copy_slots[i];
    int expected = kSlotFree;
    if (!slot.state.compare_exchange_strong(expected, kSlotFilling)) continue;
    slot.owner = ::getpid();
    slot.dir = dir;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.state.store(kSlotArmed);
    return i;
  }
  return -1;
}

void disarm_copy_slot(int index) {
  if (index < 0) return;
  int expected = kSlotArmed;
  // One taken by a signal handler stays so: the process is ending.
  g_copy_slots[index].state.compare_exchange_strong(expected, kSlotFree);
}

// Blocks the signals that remove unfinished copies on this thread while a
// copy is made and armed, so the handler never runs between the two here.
class CopySignalsHeld {
 public:
  CopySignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~CopySignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  CopySignalsHeld(const CopySignalsHeld&) = delete;
  CopySignalsHeld& operator=(const CopySignalsHeld&) = delete;

 private:
  sigset_t before_;
};

bool in_user_groups(gid_t gid) {
  if (gid == ::getgid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::unexpected<ReadFailure> read_failed(std::string_view call, int error) {
  return std::unexpected(ReadFailure{os_error(call, error)});
}
std::unexpected<ReadFailure> read_too_big(std::uint64_t size) { return std::unexpected(ReadFailure{{}, true, size}); }

// Reads the open regular file `fd` whole from its start; `size` is its size as seen.
ReadResult read_regular(int fd, std::uint64_t size, std::uint64_t limit) {
  if (size > limit) return read_too_big(size);
  if (::lseek(fd, 0, SEEK_SET) < 0) return read_failed("lseek", errno);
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
      return read_failed("read", errno);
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

// Waits in poll() until the named pipe `fd`, opened while no process had it
// open for writing, is written to, or a writer opened and closed it without
// writing, or until `deadline`. Whether a writer came before it. (A writer
// that opens the pipe and writes nothing yet does not end the wait.)
SystemResult<bool> wait_for_writer(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Rounded up, so that the last wait does not end just short of the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    struct pollfd entry {fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return std::unexpected(os_error("poll", errno));
  }
}

// Reads the open pipe or device `fd`, opened without blocking, to its end.
// A named pipe that gives its end at once has no writer yet: one is waited
// for until `writer_wait` has passed; if none came, nothing was going to, and
// saying so beats an empty body.
ReadResult read_stream(int fd, bool named_pipe, std::uint64_t limit, std::chrono::milliseconds writer_wait) {
  const auto deadline = std::chrono::steady_clock::now() + writer_wait;
  std::string bytes;
  bool writer_came = !named_pipe;
  bool wait_over = false;
  char piece[65536];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n > 0) {
      writer_came = true;
      const std::uint64_t have = bytes.size() + static_cast<std::size_t>(n);
      if (have > limit) return read_too_big(have);
      bytes.append(piece, static_cast<std::size_t>(n));
    } else if (n == 0) {
      if (writer_came) return bytes;
      if (wait_over) return std::unexpected(ReadFailure{{0, "no process writes to it"}});
      // When the wait ends without a sign, the read after it still tells a
      // writer that holds the pipe open without writing (EAGAIN) from none.
      auto came = wait_for_writer(fd, deadline);
      if (!came) return std::unexpected(ReadFailure{std::move(came.error())});
      if (*came) writer_came = true;
      else wait_over = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A writer holds it open and has not written yet: wait for its bytes, or
      // its end. A blocking read sees that end; a wait in poll() on a pipe
      // opened after its writer would not.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return read_failed("fcntl", errno);
      writer_came = true;
    } else if (errno != EINTR) {
      return read_failed("read", errno);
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

SystemResult<OpenRegularFile> OpenRegularFile::open(const fs::path& path) {
  return open_at(AT_FDCWD, path.c_str(), true);
}

SystemResult<OpenRegularFile> OpenRegularFile::open_at(int dir, const char* name, bool follow) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    SystemError failure = os_error("openat", errno);
    if (!follow && failure.error_number == ELOOP) failure.message = "it is a symbolic link";
    return std::unexpected(std::move(failure));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? os_error("openat", EISDIR) : SystemError{0, "not a regular file"});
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
  if (fd_ < 0) return std::unexpected(ReadFailure{os_error("read", EBADF)});
  return read_regular(fd_, size_, limit);
}

SystemResult<> append_to_regular_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(os_error("open", errno));
  struct stat st {};
  SystemResult<> written = ::fstat(fd, &st) != 0 ? std::unexpected(os_error("fstat", errno))
                           : !S_ISREG(st.st_mode) ? std::unexpected(SystemError{0, "not a regular file"})
                                                  : write_all(fd, bytes);
  ::close(fd);
  return written;
}

ReadResult read_file_or_stream(const fs::path& path, std::uint64_t limit, std::chrono::milliseconds writer_wait) {
  // Without blocking: opening a named pipe would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return read_failed("open", errno);
  struct stat st {};
  ReadResult read;
  if (::fstat(fd, &st) != 0)
    read = read_failed("fstat", errno);
  else if (S_ISDIR(st.st_mode))
    read = read_failed("read", EISDIR);
  else if (S_ISREG(st.st_mode))
    read = read_regular(fd, static_cast<std::uint64_t>(st.st_size), limit);
  else
    read = read_stream(fd, S_ISFIFO(st.st_mode) && !unnamed_pipe(fd), limit, writer_wait);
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
  if (fd < 0) return std::unexpected(os_error("open", errno));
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
  if (fd_ < 0) return std::unexpected(os_error("openat", EBADF));
  if (create && ::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(os_error("mkdirat", errno));
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Folder(fd);
  SystemError failure = os_error("openat", errno);
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    failure.message = "it is a symbolic link";
  return std::unexpected(std::move(failure));
}

SystemResult<Entry> Folder::entry(const std::string& name) const {
  if (fd_ < 0) return std::unexpected(os_error("fstatat", EBADF));
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    Entry out = entry_of(st);
    if (out.kind == Entry::Kind::file && ::faccessat(fd_, name.c_str(), W_OK, AT_EACCESS) != 0)
      out.write_denied = errno == EACCES;
    return out;
  }
  if (errno == ENOENT) return Entry{};
  return std::unexpected(os_error("fstatat", errno));
}

ReadResult Folder::read(const std::string& name, std::uint64_t limit) const {
  if (fd_ < 0) return std::unexpected(ReadFailure{os_error("read", EBADF)});
  auto file = OpenRegularFile::open_at(fd_, name.c_str(), false);
  if (!file) return std::unexpected(ReadFailure{std::move(file.error())});
  return file->read(limit);
}

SystemResult<> Folder::replace(const std::string& name, std::string_view bytes) const {
  auto staged = stage(name, bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit();
}

SystemResult<StagedFile> Folder::stage(const std::string& name, std::string_view bytes) const {
  if (fd_ < 0) return std::unexpected(os_error("openat", EBADF));
  const int dir = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return std::unexpected(os_error("fcntl", errno));
  StagedFile staged(dir, name);
  struct stat old {};
  const bool existed = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  int fd = -1;
  {
    CopySignalsHeld held;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::string copy = temp_name(name);
      fd = ::openat(dir, copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) {
        staged.copy_ = std::move(copy);
        staged.slot_ = arm_copy_slot(dir, staged.copy_);
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (fd < 0) return std::unexpected(os_error("openat", errno));
  }
  // From here a failure leaves the copy for `staged` to remove.
  auto give_up = [&](std::string_view call, int error) -> SystemResult<StagedFile> {
    if (fd >= 0) ::close(fd);
    return std::unexpected(os_error(call, error));
  };
  if (existed) {
    struct stat made {};
    // Another owner or group is kept where the user may set it (as root, or a
    // group the user is in); the mode is set after, as a change of owner
    // clears the set-id bits.
    if (::fstat(fd, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return give_up("fchmod", errno);
  }
  if (auto written = write_all(fd, bytes); !written)
    return give_up(written.error().call, written.error().error_number);
  if (::fsync(fd) != 0) return give_up("fsync", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up("close", errno);
  return staged;
}

SystemResult<> Folder::may_write() const {
  if (fd_ < 0) return std::unexpected(os_error("faccessat", EBADF));
  if (::faccessat(fd_, ".", W_OK | X_OK, AT_EACCESS) != 0) return std::unexpected(os_error("faccessat", errno));
  return {};
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      name_(std::move(other.name_)),
      copy_(std::exchange(other.copy_, {})),
      slot_(std::exchange(other.slot_, -1)) {}

StagedFile::~StagedFile() {
  drop();
  if (dir_ >= 0) ::close(dir_);
}

void StagedFile::drop() {
  if (copy_.empty()) return;
  // Removed before the slot is given back, so a signal meanwhile finds it or nothing.
  ::unlinkat(dir_, copy_.c_str(), 0);
  disarm_copy_slot(std::exchange(slot_, -1));
  copy_.clear();
}

SystemResult<> StagedFile::commit() {
  if (dir_ < 0 || copy_.empty()) return std::unexpected(os_error("renameat", EBADF));
  if (::renameat(dir_, copy_.c_str(), dir_, name_.c_str()) != 0) return std::unexpected(os_error("renameat", errno));
  // A signal before the slot is given back finds the copy's name gone.
  disarm_copy_slot(std::exchange(slot_, -1));
  copy_.clear();
  return {};
}

void remove_unfinished_copies() noexcept {
  const pid_t self = ::getpid();
  for (CopySlot& slot : g_copy_slots) {
    int expected = kSlotArmed;
    if (!slot.state.compare_exchange_strong(expected, kSlotTaken)) continue;
    if (slot.owner == self) ::unlinkat(slot.dir, slot.name, 0);
  }
}

SystemResult<FileLock> FileLock::take(const fs::path& path, std::chrono::milliseconds patience) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(os_error("open", errno));
  FileLock lock(fd);
  // Polling rather than a blocking flock, so a lock that is never let go ends
  // in an error instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(os_error("flock", errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(os_error("flock", EWOULDBLOCK));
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

namespace {

// The names in a folder, "." and ".." left out; none when it cannot be read.
std::vector<std::string> folder_names(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<LockHolder> lock_holders(const fs::path& path) {
  std::vector<LockHolder> holders;
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return holders;
  constexpr std::uint64_t limit = 1 << 16;
  // A descriptor of the file whose open file took the lock shows it in its
  // fdinfo ("lock:" lines); /proc/locks names only the process that took it,
  // which may be gone while a child it passed the lock to still holds it.
  for (const auto& pid : folder_names("/proc")) {
    if (!all_digits(pid)) continue;
    const std::string process = "/proc/" + pid;
    for (const auto& fd : folder_names(process + "/fd")) {
      struct stat st {};
      if (::stat((process + "/fd/" + fd).c_str(), &st) != 0 || st.st_dev != target.st_dev ||
          st.st_ino != target.st_ino)
        continue;
      auto info = read_regular_file(process + "/fdinfo/" + fd, limit);
      if (!info || (!info->starts_with("lock:") && info->find("\nlock:") == std::string::npos)) continue;
      std::string name;
      if (auto comm = read_regular_file(process + "/comm", limit)) {
        name = std::move(*comm);
        while (!name.empty() && name.back() == '\n') name.pop_back();
      }
      holders.push_back(LockHolder{std::stoi(pid), std::move(name)});
      break;
    }
  }
  return holders;
}

}  // namespace zelk::platform
