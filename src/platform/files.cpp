#include "platform/files.hpp"

#include "platform/system.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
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

std::string temp_name(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + path.filename().string() + ".zelk-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random() % 1000000000);
}

}  // namespace

bool replace_file(const fs::path& path, std::string_view bytes, std::string& error_text) {
  struct stat old {};
  const bool existed = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path.parent_path() / temp_name(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error_text = std::strerror(errno);
    return false;
  }

  auto give_up = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    error_text = std::strerror(error);
    return false;
  };
  if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) return give_up(errno);
  if (!write_all(fd, bytes)) return give_up(errno != 0 ? errno : EIO);
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    error_text = std::strerror(error);
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    error_text = std::strerror(error);
    return false;
  }
  return true;
}

OpenRegularFile::OpenRegularFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error_text_ = std::strerror(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_text_ = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return;
  }
  fd_ = fd;
  identity_ = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  size_ = static_cast<std::uint64_t>(st.st_size);
}

OpenRegularFile::~OpenRegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

RegularFile OpenRegularFile::read(std::uint64_t limit) {
  RegularFile out;
  if (fd_ < 0) {
    out.error_text = error_text_;
    return out;
  }
  out.size = size_;
  if (size_ > limit) {
    out.too_big = true;
    return out;
  }
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    out.error_text = std::strerror(errno);
    return out;
  }
  std::string bytes(static_cast<std::size_t>(size_), '\0');
  std::size_t have = 0;
  // Up to the size seen, straight into the buffer; then on in small pieces,
  // since files such as those of /proc tell a size of 0 and still hold bytes.
  char piece[65536];
  while (have <= limit) {
    const bool into_buffer = have < bytes.size();
    const ssize_t n =
        into_buffer ? ::read(fd_, bytes.data() + have, bytes.size() - have) : ::read(fd_, piece, sizeof piece);
    if (n > 0) {
      if (!into_buffer) bytes.append(piece, static_cast<std::size_t>(n));
      have += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.error_text = std::strerror(errno);
      return out;
    }
  }
  if (have > limit) {
    out.too_big = true;
    out.size = have;
    return out;
  }
  bytes.resize(have);
  out.size = have;
  out.bytes = std::move(bytes);
  return out;
}

bool append_to_regular_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write_all(fd, bytes);
  ::close(fd);
  return written;
}

RegularFile read_regular_file(const fs::path& path, std::uint64_t limit) { return OpenRegularFile(path).read(limit); }

FileLock::FileLock(const fs::path& path, std::chrono::milliseconds patience) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) {
    error_text_ = std::strerror(errno);
    return;
  }
  // Polling rather than a blocking flock, so a lock that is never let go ends
  // in an error instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  error_text_ = std::strerror(errno);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace zelk::platform
