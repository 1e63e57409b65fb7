#include "platform/core/safe_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kov {

namespace fs = std::filesystem;

namespace {

// The permissions a new file gets from the process's file-mode mask.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The pid in a temporary's name, or 0 when the name is not a temporary's.
pid_t temporary_owner(const std::string& name) {
  if (name.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) != 0) return 0;
  const char* digits = name.c_str() + kTemporaryPrefix.size();
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(digits, &end, 10);
  if (end == digits || *end != '-' || errno != 0 || pid <= 0 || pid > 0x3FFFFFFF) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

bool write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int open_temporary(const fs::path& target, fs::path& tmp, std::string& why) {
  const fs::path folder = target.parent_path();
  const std::string name =
      std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + target.filename().string() + ".XXXXXX";
  std::string pattern = (folder.empty() ? fs::path(name) : folder / name).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  tmp = pattern;
  if (::fchmod(fd, new_file_mode()) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    tmp.clear();
    return -1;
  }
  return fd;
}

bool finish_temporary(int fd, const fs::path& tmp, bool ok, std::string& why) {
  if (ok && ::fsync(fd) != 0) ok = false;
  if (!ok && why.empty()) why = std::strerror(errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && ok) {
    why = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool write_temporary(const fs::path& target, std::string_view text, fs::path& tmp, std::string& why) {
  const int fd = open_temporary(target, tmp, why);
  if (fd < 0) return false;
  const bool ok = finish_temporary(fd, tmp, write_all(fd, text.data(), text.size()), why);
  if (!ok) tmp.clear();
  return ok;
}

bool replace_file(const fs::path& target, std::string_view text, std::string& why) {
  fs::path tmp;
  if (!write_temporary(target, text, tmp, why)) return false;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool make_parent_folder(const fs::path& path, std::string& why) {
  std::error_code ec;
  const fs::path folder = path.parent_path();
  if (folder.empty() || fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  if (ec) {
    why = ec.message();
    return false;
  }
  return true;
}

int remove_stale_temporaries(const fs::path& folder) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const pid_t owner = temporary_owner(it->path().filename().string());
    if (owner == 0 || owner == ::getpid()) continue;
    // Only a process that is gone: kill(0) fails with ESRCH. (EPERM means it
    // runs under another user.)
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code rec;
    if (it->is_regular_file(rec) && fs::remove(it->path(), rec)) ++removed;
  }
  return removed;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ea), ea);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, eb), eb);
  return !ea && !eb && ca == cb;
}

}  // namespace kov
