/*
 * Writes results to wherever a path leads. A regular file is normally replaced whole, by way of a
 * temporary in its own folder that is synced and then renamed over it, so a failure before the
 * rename leaves the old file as it was. Standard streams, pipes and devices are written directly
 * through a descriptor. ResultFile::open settles which way applies and must come before write;
 * open_for_streaming gives up replacement and truncates the file in place. Temporaries carry the
 * pid of their process, so a later run can delete those left by processes that are gone.
 */
#include "platform/core/safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kov {

namespace fs = std::filesystem;

namespace {

// The permissions a new file gets from the process's file-mode mask.
mode_t new_file_mode() {
  // The mask can only be read by setting it, so it is changed and put back at once, and the answer
  // is kept to do this a single time. A mask of 027 gives 0640.
  static const mode_t mode = [] {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The pid in a temporary's name, or 0 when the name is not a temporary's.
pid_t temporary_owner(const char* name) {
  if (std::strncmp(name, kTemporaryPrefix.data(), kTemporaryPrefix.size()) != 0) return 0;
  const char* digits = name + kTemporaryPrefix.size();
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(digits, &end, 10);
  // After the prefix, "123-out.txt.Ab12Cd" gives 123. Zero and negative numbers are turned away
  // because kill would take them as process groups, not as one process.
  if (end == digits || *end != '-' || errno != 0 || pid <= 0 || pid > 0x3FFFFFFF) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

// Goes on after short writes and interrupted calls until all bytes are out. On failure errno holds
// the cause, which callers turn into their message; a write that takes nothing sets EIO so that
// the loop ends with a cause.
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
  // The temporary lies in the target's folder because rename cannot cross file systems. The pid
  // right after the prefix is what temporary_owner reads back.
  const std::string name =
      std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + target.filename().string() + ".XXXXXX";
  std::string pattern = (folder.empty() ? fs::path(name) : folder / name).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  try {
    tmp = pattern;
  } catch (...) {
    // No memory to name it: it goes, as it came.
    ::close(fd);
    ::unlink(pattern.c_str());
    throw;
  }
  // mkostemp creates the file with mode 0600; without this the finished result would be readable
  // by its owner alone.
  if (::fchmod(fd, new_file_mode()) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    tmp.clear();
    return -1;
  }
  return fd;
}

// Takes over `fd` and closes it in every case. `ok` tells whether the writing succeeded; when it
// did not, errno must still be that of the failed write, since `why` is made from it if empty. On
// failure the temporary is unlinked.
bool finish_temporary(int fd, const fs::path& tmp, bool ok, std::string& why) {
  // Synced before the caller renames it, so the new name does not come to stand for contents that
  // never reached the disk.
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
  return write_temporary(target, std::span<const std::string_view>(&text, 1), tmp, why);
}

bool write_temporary(const fs::path& target, std::span<const std::string_view> pieces, fs::path& tmp,
                     std::string& why) {
  const int fd = open_temporary(target, tmp, why);
  if (fd < 0) return false;
  bool written = true;
  for (std::string_view piece : pieces)
    if (written) written = write_all(fd, piece.data(), piece.size());
  const bool ok = finish_temporary(fd, tmp, written, why);
  if (!ok) tmp.clear();
  return ok;
}

bool replace_file(const fs::path& target, std::string_view text, std::string& why) {
  return replace_file(target, std::span<const std::string_view>(&text, 1), why);
}

bool replace_file(const fs::path& target, std::span<const std::string_view> pieces, std::string& why) {
  fs::path tmp;
  if (!write_temporary(target, pieces, tmp, why)) return false;
  // The rename swaps the file in one step: a reader opening the target gets the old contents or
  // the new, not a part of them.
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

bool for_each_folder_entry(const fs::path& folder, const std::function<bool(const char* name)>& visit) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  // Closes the folder even when `visit` throws.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!visit(e->d_name)) break;
  }
  return true;
}

int remove_stale_temporaries(const fs::path& folder) {
  int removed = 0;
  try {
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    for_each_folder_entry(where, [&](const char* name) {
      const pid_t owner = temporary_owner(name);
      if (owner == 0 || owner == ::getpid()) return true;
      // Only a process that is gone: kill(0) fails with ESRCH. (EPERM means
      // it runs under another user.)
      if (::kill(owner, 0) == 0 || errno != ESRCH) return true;
      const fs::path path = where / name;
      struct stat st {};
      // lstat does not follow links, so a link or folder that happens to bear such a name is left
      // alone.
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
      return true;
    });
  } catch (const std::bad_alloc&) {
    // What is left is removed by a later run.
  }
  return removed;
}

// Descriptors 1 and 2 are borrowed from the process and stay open.
ResultFile::~ResultFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

namespace {

// True when `path` names what descriptor `fd` is (a file or a pipe; a
// terminal or /dev/null is a device any number of writers share).
bool names_stream(const std::string& path, int fd) {
  struct stat named {
  }, open{};
  // Device and inode numbers are compared, not names: with output redirected to out.txt, both
  // "/dev/stdout" and "out.txt" match descriptor 1.
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino && !S_ISCHR(named.st_mode);
}

// Opens a named pipe or a device for writing without waiting; -1 with errno
// (ENXIO: a named pipe that no process reads).
int open_now(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  // Only the open must not wait. With the flag left on, a write to a full pipe would fail with
  // EAGAIN instead of waiting for the reader.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool names_standard_output(const std::string& path) { return path == "-" || names_stream(path, 1); }

bool names_standard_error(const std::string& path) { return path != "-" && names_stream(path, 2); }

// Must be called before open to have effect: with a callback set, a named pipe without a reader is
// waited for at the first write instead of being refused.
void ResultFile::wait_for_readers(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }

bool ResultFile::open_device(const std::string& path, bool fifo, std::string& why) {
  if (fifo && interrupted_) {
    // Only the path is noted here; connect opens the pipe when there is something to write.
    pipe_ = path;
    return true;
  }
  const int fd = open_now(path);
  if (fd < 0) {
    why = errno == ENXIO && fifo ? std::string("the named pipe has no reader") : std::strerror(errno);
    return false;
  }
  fd_ = fd;
  owned_ = true;
  return true;
}

bool ResultFile::connect(std::string& why) {
  if (pipe_.empty()) return true;
  // The open that would block until a reader comes is tried again and again
  // instead, so that an interrupt ends the wait at once and for certain (a
  // signal that came just before a blocking open would be lost in it).
  for (;;) {
    const int fd = open_now(pipe_);
    if (fd >= 0) {
      fd_ = fd;
      owned_ = true;
      // An empty `pipe_` marks the connection as made, so later writes go on with the same
      // descriptor.
      pipe_.clear();
      return true;
    }
    if (errno != ENXIO && errno != EINTR) {
      why = std::strerror(errno);
      return false;
    }
    if (interrupted_()) {
      why = "the run was interrupted while it waited for a reader of the named pipe";
      return false;
    }
    // 10 ms between tries; a signal cuts the sleep short, and the loop then comes round to
    // `interrupted_` again.
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

bool ResultFile::open(const std::string& path, std::string& why, Links links) {
  // Checked before anything else, so a file that standard output already goes to is written
  // through that stream and not replaced under it. When both streams lead to the same place,
  // standard output is chosen.
  const int standard = names_standard_output(path) ? 1 : names_standard_error(path) ? 2 : -1;
  if (standard >= 0) {
    fd_ = standard;
    owned_ = false;
    return true;
  }
  struct stat st {
  }, own{};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A missing file is fine, as the write creates it; other errors, such as a folder that may not
  // be searched, end here.
  if (!exists && errno != ENOENT) {
    why = std::strerror(errno);
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    why = "it is a folder";
    return false;
  }
  if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return open_device(path, S_ISFIFO(st.st_mode), why);
  if (exists && !S_ISREG(st.st_mode)) {
    why = std::string("it is ") +
          (S_ISBLK(st.st_mode)    ? "a block device"
           : S_ISSOCK(st.st_mode) ? "a socket"
                                  : "no file") +
          ", not a file, a character device or a named pipe";
    return false;
  }
  // A regular file or none: the file to replace is found by following the
  // links (a link to a file or nowhere is replaced itself with Links::Replace).
  fs::path at = path;
  if (links == Links::Follow)
    for (int hops = 0; ::lstat(at.c_str(), &own) == 0 && S_ISLNK(own.st_mode); ++hops) {
      std::error_code ec;
      const fs::path next = fs::read_symlink(at, ec);
      // Up to 40 links are followed; a 41st is reported as a loop.
      if (ec || hops == 40) {
        why = ec ? ec.message() : std::strerror(ELOOP);
        return false;
      }
      // A relative link counts from the folder it lies in: /data/out pointing to "new/res" leads
      // to /data/new/res. If the last link points to nothing, the missing file it names becomes
      // the target.
      at = next.is_absolute() ? next : at.parent_path() / next;
    }
  // A link whose text is no path (an open descriptor's) cannot be followed.
  struct stat end {};
  if (exists && (::stat(at.c_str(), &end) != 0 || end.st_dev != st.st_dev || end.st_ino != st.st_ino)) {
    why = "it leads to an open file, not to a path; name the file itself";
    return false;
  }
  file_ = at;
  return true;
}

bool ResultFile::open_for_streaming(std::string& why) {
  if (is_stream()) return true;
  // Opened in place, so readers see the file grow and a run that breaks off leaves a partial one;
  // the old contents are gone at this point.
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  fd_ = fd;
  owned_ = true;
  file_.clear();
  return true;
}

bool ResultFile::write(std::string_view text, std::string& why) {
  return write(std::span<const std::string_view>(&text, 1), why);
}

// For a regular file each call replaces the whole contents, so all pieces of a result belong in
// one call. On a stream, successive calls follow one another.
bool ResultFile::write(std::span<const std::string_view> pieces, std::string& why) {
  if (!is_stream()) return replace_file(file_, pieces, why);
  if (!connect(why)) return false;
  for (std::string_view piece : pieces)
    if (!write_all(fd_, piece.data(), piece.size())) {
      why = std::strerror(errno);
      return false;
    }
  return true;
}

bool write_result(const fs::path& path, std::string_view bytes, std::string& why, ResultFile::Links links) {
  ResultFile file;
  return file.open(path.string(), why, links) && file.write(bytes, why);
}

// Empties the buffer whether or not the write succeeded: part of the bytes may be out already, and
// a second try would send those twice.
bool DescriptorBuffer::drain() {
  const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  const bool ok = n == 0 || write_all(fd_, pbase(), n);
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return ok;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  // A call with eof asks only for a flush, and needs a value other than eof as the sign of
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  // The drain has made room, so the character that did not fit starts the next bufferful.
  pbump(1);
  return c;
}

int DescriptorBuffer::sync() { return drain() ? 0 : -1; }

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ea, eb;
  // Reached when at least one of the two cannot be examined, for instance an output not yet
  // written. The paths are then compared with links resolved as far as they exist and the rest
  // tidied, so "out/../a.txt" equals "a.txt" when out is a plain folder.
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ea), ea);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, eb), eb);
  return !ea && !eb && ca == cb;
}

}  // namespace kov
