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
#include <string>
#include <string_view>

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

// Replaces `target` by a file holding `text`, whole: the previous file stays
// as it was when anything fails (false and `why`).
bool replace_file(const std::filesystem::path& target, std::string_view text, std::string& why);

// Makes the folder that will hold `path` when it is missing; false and `why`.
bool make_parent_folder(const std::filesystem::path& path, std::string& why);

// Removes from `folder` the temporaries of processes that no longer run;
// those of a running process (this one too) are left alone. Returns how many
// were removed.
int remove_stale_temporaries(const std::filesystem::path& folder);

// True when `a` and `b` name the same file: the same device and inode when
// both exist, else the same normalised absolute path.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kov
