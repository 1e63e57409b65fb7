// Files the run writes, made whole or not at all: temporaries beside their
// target under a name that says whose they are, the rename that puts one in
// place, the removal of those a killed run left, and whether two paths name
// one file.
//
// A temporary is named ".kovtmp-<pid>-<target name>.XXXXXX" in the target's
// folder: the pid of the process that writes it, so a later run can tell the
// temporaries of a process that is gone (killed, SIGKILL) from those of one
// still writing.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

// The fixed start of every temporary's name.
inline constexpr std::string_view kTemporaryPrefix = ".kovtmp-";

// Writes all `size` bytes at the file's position (again after an
// interruption); false with errno set when it cannot.
bool write_all(int fd, const char* data, std::size_t size);

// A new file of a unique temporary name beside `target`, created exclusively
// (a name already taken, also by a symbolic link, is never opened), with the
// permissions a new file gets from the file-mode mask: its descriptor and its
// name in `tmp`, or -1 and `why`.
int open_temporary(const std::filesystem::path& target, std::filesystem::path& tmp, std::string& why);

// Ends a temporary file: on disk and closed when `ok`, else (or when that
// fails) removed; false and `why` then.
bool finish_temporary(int fd, const std::filesystem::path& tmp, bool ok, std::string& why);

// Writes `text` to a new temporary file beside `target`: its name in `tmp`,
// or false and `why` (nothing is left then).
bool write_temporary(const std::filesystem::path& target, std::string_view text, std::filesystem::path& tmp,
                     std::string& why);
// The same with the text in pieces, written one after another.
bool write_temporary(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                     std::filesystem::path& tmp, std::string& why);

// Replaces `target` by a file holding `text`, whole: the previous file stays
// as it was when anything fails (false and `why`).
bool replace_file(const std::filesystem::path& target, std::string_view text, std::string& why);
bool replace_file(const std::filesystem::path& target, std::span<const std::string_view> pieces, std::string& why);

// Makes the folder that will hold `path` when it is missing; false and `why`.
bool make_parent_folder(const std::filesystem::path& path, std::string& why);

// Removes from `folder` the temporaries of processes that no longer run;
// those of a running process (this one too) are left alone. Returns how many
// were removed (those it could, when memory runs out on the way).
int remove_stale_temporaries(const std::filesystem::path& folder);

// Calls `visit` with the name of each entry of `folder` (not "." or "..")
// until it returns false; false when the folder cannot be read. Read with
// the system's calls: a step of the library's directory iterator takes
// memory where it may not fail, which would end the process. std::bad_alloc
// from `visit` passes (the folder is closed).
bool for_each_folder_entry(const std::filesystem::path& folder, const std::function<bool(const char* name)>& visit);

// Where a result the user names goes (a listing, a log, a report, a graph
// file). A regular file, or a missing one, is replaced whole: written to a
// temporary beside it and renamed into place; through a symbolic link, the
// file the link points to is replaced and the link stays. A character device
// or a named pipe (also through a link) is written through as a stream and
// never replaced; "-" is the standard output, and so is a path that names
// what the standard output is (/dev/stdout when it is a file or a pipe); a
// path that names what the standard error is (/dev/stderr, or the file the
// standard error goes to) is the standard error. Anything else (a folder, a
// socket, a block device) is refused.
//
// A named pipe that the user names is written as Unix tools write one (see
// wait_for_readers): opened when the result is first written, waiting for
// the pipe's reader. Otherwise (a graph file that nobody named one by one) a
// named pipe is opened at once and refused when no process reads it.
class ResultFile {
 public:
  enum class Links { Follow, Replace };  // Replace: a link to a regular file is itself replaced

  ResultFile() = default;
  ~ResultFile();
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  // Named pipes are opened when first written, waiting for their reader;
  // the wait ends (the write fails) once `interrupted` returns true. Set
  // before open().
  void wait_for_readers(std::function<bool()> interrupted);

  // Classifies `path` and opens a stream destination for writing; false and
  // `why` when the result cannot go there.
  bool open(const std::string& path, std::string& why, Links links = Links::Follow);
  // A file to replace is opened for writing as it goes instead (created or
  // emptied): the listing and the log grow while the run goes on.
  bool open_for_streaming(std::string& why);
  // Opens a named pipe that open() left for its first write, waiting for its
  // reader; true at once for any other stream. False and `why` when the
  // pipe cannot be opened or the wait was interrupted.
  bool connect(std::string& why);

  bool is_stream() const { return fd_ >= 0 || !pipe_.empty(); }
  bool is_standard_output() const { return fd_ == 1 && !owned_; }
  // The file to replace (links followed); empty for a stream.
  const std::filesystem::path& file() const { return file_; }
  // The stream's descriptor; -1 for a file to replace or a pipe not yet
  // connected.
  int fd() const { return fd_; }

  // Writes `text` whole: a file is replaced, a stream gets the bytes. False
  // and `why` (with the previous file kept) when it cannot.
  bool write(std::string_view text, std::string& why);
  // The same with the text in pieces (a report too large to copy into one).
  bool write(std::span<const std::string_view> pieces, std::string& why);

 private:
  bool open_device(const std::string& path, bool fifo, std::string& why);

  std::filesystem::path file_;
  std::string pipe_;  // a named pipe left for its first write
  std::function<bool()> interrupted_;
  int fd_ = -1;
  bool owned_ = false;
};

// True when `path` is "-" or names what the standard output is (a file or a
// pipe; a terminal or /dev/null is a device many may write).
bool names_standard_output(const std::string& path);
// True when `path` names what the standard error is, as above ("-" is not).
bool names_standard_error(const std::string& path);

// Opens `path` as a ResultFile and writes `bytes` to it.
bool write_result(const std::filesystem::path& path, std::string_view bytes, std::string& why,
                  ResultFile::Links links = ResultFile::Links::Follow);

// An output stream buffer over a descriptor that it does not own: bytes are
// kept in a buffer and written whole on flush; a failed write fails the
// stream (errno says why).
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(8192) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  ~DescriptorBuffer() override { sync(); }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool drain();
  int fd_;
  std::vector<char> buffer_;
};

// True when `a` and `b` name the same file: the same device and inode when
// both exist, else the same normalised absolute path.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kov
