#include "platform/data/library.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "module/abi/thread_count.h"
#include "platform/core/processors.h"
#include "platform/core/safe_files.h"
#include "platform/core/step_state.h"

namespace kov {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool quoted(std::string_view s) {
  return s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

fs::path meta_path_for(const fs::path& csv) {
  fs::path m = csv;
  m.replace_extension(".meta.json");
  return m;
}

// Lets go of the pages the file at `path` (the data set the new rows will
// replace) holds in memory; the file itself stays as it is until the
// rename. Its rows are on disk (it was synced when saved), so the pages are
// clean: the new rows take pages just freed rather than fresh ones, and the
// old and new files never stand in memory together. A spool worker does it
// while the first rows are formatted: for a file of some hundred megabytes
// it takes tens of milliseconds, which the step's thread does not wait for.
void release_cached_pages(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The lock of a folder of data sets (".kov.lock" in it, made by writers):
// a writer holds it exclusively while it puts a data set and its
// description in place, a reader shared while it reads the two, so neither
// ever meets the file of one save beside the description of another.
class FolderLock {
 public:
  FolderLock(const fs::path& folder, bool exclusive) {
    const fs::path file = (folder.empty() ? fs::path(".") : folder) / ".kov.lock";
    fd_ = exclusive ? ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)
                    : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return;
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0)
      if (errno != EINTR) break;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// A temporary file's name, the file removed when the name goes out of scope
// (also when an exception passes) unless it was released: put in place, or
// never made.
struct TemporaryFile {
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  void release() { path.clear(); }
  fs::path path;
};

// Puts a data set (`csv_tmp` as `csv`) and its description (`meta_tmp` as
// `meta`) in place together: when the second rename fails the first is
// undone from a link to the previous file. The temporaries are gone
// afterwards either way; false and `why` (naming the file that failed).
bool install_pair(const fs::path& csv, const fs::path& csv_tmp, const fs::path& meta, const fs::path& meta_tmp,
                  std::string& why) {
  FolderLock lock(csv.parent_path(), true);
  TemporaryFile previous;
  previous.path = csv_tmp;
  previous.path += ".prev";
  const bool kept = ::link(csv.c_str(), previous.path.c_str()) == 0;
  const bool was_there = kept || errno != ENOENT;  // a file the link could not keep stays replaced
  if (!kept) previous.release();
  bool ok = ::rename(csv_tmp.c_str(), csv.c_str()) == 0;
  if (!ok) {
    const int error = errno;
    why = csv.string() + ": " + std::strerror(error);
  } else if (::rename(meta_tmp.c_str(), meta.c_str()) != 0) {
    const int error = errno;
    ok = false;
    if (kept) ::rename(previous.path.c_str(), csv.c_str());
    else if (!was_there) ::unlink(csv.c_str());
    why = meta.string() + ": " + std::strerror(error);
  }
  if (!ok) {
    ::unlink(csv_tmp.c_str());
    ::unlink(meta_tmp.c_str());
  }
  return ok;
}

// Empties a value of the JSON library from its leaves up. The library's
// destructor takes memory for a value that holds others (it moves them onto
// a stack of its own first) and ends the process when it cannot have it;
// emptied first, a value is freed without taking any.
template <class Json>
void empty_json(Json& j) noexcept {
  if (!j.is_array() && !j.is_object()) return;
  for (Json& child : j) empty_json(child);
  j.clear();
}

// Empties `j` as it goes out of scope (declared after it), also when
// memory ran out while it was made.
template <class Json>
class EmptiedJson {
 public:
  explicit EmptiedJson(Json& j) : j_(j) {}
  ~EmptiedJson() { empty_json(j_); }
  EmptiedJson(const EmptiedJson&) = delete;
  EmptiedJson& operator=(const EmptiedJson&) = delete;

 private:
  Json& j_;
};

}  // namespace

namespace {

// `text` as a JSON string: quoted and escaped by the JSON library, with text
// that is not UTF-8 given U+FFFD (labels and names come from the user's files
// and programs), as in the reports. A string value holds no other value.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Written member by member, in the layout of the JSON library's dump with an
// indent of two: the library's objects and arrays are not used here, since a
// value it turns into one of them before the memory for it is had is left
// without it when that memory is not available, and is then neither walked
// nor destroyed safely.
std::string format_meta(const Table& table) {
  std::string out = "{\n";
  out += "  \"name\": " + json_string(table.name) + ",\n";
  out += "  \"type\": " + json_string(table.type) + ",\n";
  out += "  \"label\": " + json_string(table.label) + ",\n";
  out += "  \"observations\": " + std::to_string(table.nobs) + ",\n";
  // How the CSV file writes a missing numeric value: an empty field.
  out += "  \"numeric_missing\": \"\",\n";
  out += "  \"variables\": ";
  if (table.vars.empty()) {
    out += "[]\n";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < table.vars.size(); ++i) {
      const Variable& v = table.vars[i];
      out += "    {\n";
      out += "      \"name\": " + json_string(v.name) + ",\n";
      out += std::string("      \"type\": ") + (v.type == VarType::numeric ? "\"numeric\"" : "\"character\"") + ",\n";
      out += "      \"length\": " + std::to_string(v.length) + ",\n";
      out += "      \"label\": " + json_string(v.label);
      if (!v.format.empty() || v.format_width != 0) {
        out += ",\n      \"format\": " + json_string(v.format) + ",\n";
        out += "      \"format_width\": " + std::to_string(v.format_width) + ",\n";
        out += "      \"format_decimals\": " + std::to_string(v.format_decimals);
      }
      out += i + 1 < table.vars.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]\n";
  }
  out += "}\n";
  return out;
}

DataSetMeta parse_meta(std::string_view json_text, const std::string& file) {
  DataSetMeta m;
  try {
    auto j = nlohmann::json::parse(json_text.begin(), json_text.end());
    const EmptiedJson emptied(j);
    m.name = j.value("name", "");
    m.type = j.value("type", "");
    m.label = j.value("label", "");
    m.observations = j.value("observations", std::int64_t{-1});
    for (const auto& jv : j.at("variables")) {
      Variable v;
      v.name = jv.at("name").get<std::string>();
      std::string type = jv.value("type", "numeric");
      if (type != "numeric" && type != "character")
        throw DataError(file + ": variable " + v.name + " has unknown type '" + type + "'.");
      v.type = type == "numeric" ? VarType::numeric : VarType::character;
      v.length = jv.value("length", v.type == VarType::numeric ? 8 : 1);
      v.label = jv.value("label", "");
      v.format = jv.value("format", "");
      v.format_width = jv.value("format_width", std::int16_t{0});
      v.format_decimals = jv.value("format_decimals", std::int16_t{0});
      m.vars.push_back(std::move(v));
    }
  } catch (const nlohmann::json::exception& e) {
    throw DataError(file + ": not a valid data-set description: " + e.what());
  }
  return m;
}

namespace {
DataLibrary* g_current = nullptr;
}  // namespace

DataLibrary* DataLibrary::current() { return g_current; }
void DataLibrary::set_current(DataLibrary* library) { g_current = library; }

DataLibrary::DataLibrary(DataLibraryOptions options, DataReporter& reporter)
    : options_(std::move(options)), reporter_(reporter) {}

DataLibrary::~DataLibrary() {
  if (g_current == this) g_current = nullptr;
}

fs::path DataLibrary::input_path(std::string_view spec) const {
  spec = trim(spec);
  if (quoted(spec)) {
    fs::path p(std::string(spec.substr(1, spec.size() - 2)));
    return p.is_relative() ? options_.data_dir / p : p;
  }
  if (!is_valid_name(spec)) throw DataError("'" + std::string(spec) + "' is not a valid data-set name.");
  for (const auto& [name, path] : options_.data_files)
    if (same_name(name, spec)) return path;
  fs::path exact = options_.data_dir / (std::string(spec) + ".csv");
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact;
  fs::path low = options_.data_dir / (lower(spec) + ".csv");
  if (fs::exists(low, ec)) return low;
  // Names do not depend on case; file names may.
  const std::string want = lower(spec) + ".csv";
  fs::path found;
  errno = 0;
  if (!for_each_folder_entry(options_.data_dir,
                             [&](const char* name) {
                               if (lower(name) != want) return true;
                               found = options_.data_dir / name;
                               return false;
                             }) &&
      errno == ENOMEM)
    throw std::bad_alloc();  // the folder not read: the file may be there under another case
  return found.empty() ? exact : found;
}

DataSet* DataLibrary::open_input(std::string_view spec) {
  const fs::path path = input_path(spec);
  std::string name = quoted(trim(spec)) ? path.stem().string() : std::string(trim(spec));
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec && ec.value() == ELOOP)
    throw DataError("Data set " + name + " cannot be read: " + path.string() + " is a loop of symbolic links.");
  if (status.type() == fs::file_type::not_found || (ec && status.type() != fs::file_type::directory))
    throw DataError("Data set " + name + " was not found: there is no file " + path.string() + ".");
  if (status.type() != fs::file_type::regular) {
    const char* kind = status.type() == fs::file_type::directory ? "a folder"
                       : status.type() == fs::file_type::fifo    ? "a named pipe (FIFO)"
                       : status.type() == fs::file_type::socket  ? "a socket"
                       : status.type() == fs::file_type::block || status.type() == fs::file_type::character
                           ? "a device"
                           : "something other than a regular file";
    throw DataError("Data set " + name + " cannot be read: " + path.string() + " is " + kind + ", not a data file.");
  }
  const fs::path key = fs::weakly_canonical(path, ec);
  std::shared_ptr<Table> table;
  for (const auto& [p, t] : loaded_)
    if (p == key) table = t;
  if (!table) try {
      CsvHints hints;
      const fs::path meta = meta_path_for(path);
      // Not while a writer puts a new file and description in place.
      FolderLock lock(path.parent_path(), false);
      if (fs::is_regular_file(meta, ec)) {
        std::ifstream in(meta, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        DataSetMeta m = parse_meta(ss.str(), meta.string());
        hints.declared = std::move(m.vars);
        table = std::make_shared<Table>(read_csv_file(path, hints));
        if (m.observations >= 0 && static_cast<std::size_t>(m.observations) != table->nobs) {
          // The description was saved with another version of the file: its
          // types and labels may not fit.
          reporter_.warning("The description " + meta.string() + " of data set " + name + " counts " +
                            std::to_string(m.observations) + " observations, but " + path.string() + " has " +
                            std::to_string(table->nobs) + "; the description is not used.");
          table = std::make_shared<Table>(read_csv_file(path, CsvHints{}));
        } else {
          table->type = m.type;
          table->label = m.label;
        }
      } else {
        table = std::make_shared<Table>(read_csv_file(path, hints));
      }
      table->name = name;
      loaded_.emplace_back(key, table);
    } catch (const DataMemoryError& e) {
      throw DataMemoryError("Data set " + name + " cannot be read: " + e.what() + ".");
    } catch (const std::bad_alloc&) {
      throw DataMemoryError("Data set " + name + " cannot be read: memory is not available to hold " + path.string() +
                            ".");
    }
  sets_.push_back(std::make_unique<DataSet>(this, name, DataSet::Role::input));
  sets_.back()->attach(table);
  return sets_.back().get();
}

DataSet* DataLibrary::create_output(std::string_view spec) {
  spec = trim(spec);
  fs::path path;
  std::string name;
  if (quoted(spec)) {
    path = fs::path(std::string(spec.substr(1, spec.size() - 2)));
    if (path.is_relative()) path = options_.out_dir / path;
    name = path.stem().string();
  } else {
    if (!is_valid_name(spec)) throw DataError("'" + std::string(spec) + "' is not a valid data-set name.");
    name = std::string(spec);
    path = options_.out_dir / (name + ".csv");
  }
  // The folder must take the file: found now, before the step runs, rather
  // than when the data set is saved after the fit (a probe file made and
  // removed at once).
  {
    std::string why;
    fs::path probe;
    int fd = -1;
    if (!make_parent_folder(path, why) || (fd = open_temporary(path, probe, why)) < 0)
      throw DataError("Data set " + name + " cannot be written to " + path.string() + ": " + why + ".");
    ::close(fd);
    ::unlink(probe.c_str());
  }
  // Temporaries that a killed run left in the folder go before new ones come.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (std::find(swept_.begin(), swept_.end(), folder) == swept_.end()) {
    remove_stale_temporaries(folder);
    swept_.push_back(folder);
  }
  sets_.push_back(std::make_unique<DataSet>(this, name, DataSet::Role::output));
  Table& t = sets_.back()->table();
  t.name = name;
  t.path = path.string();
  return sets_.back().get();
}

std::int32_t DataLibrary::save(const Table& table) {
  // A data set without rows waits for the step's end: only a step that ran
  // to its end writes it (close_all).
  if (table.nobs == 0) {
    held_.push_back(&table);
    return 0;
  }
  OutputSpool none;
  return write(table, none);
}

std::int32_t DataLibrary::save(Table& table, OutputSpool& spool) {
  if (!spool.started()) return save(table);
  // The rows still in memory follow the ones in the file.
  spill(table, spool);
  return write(table, spool);
}

bool DataLibrary::spill(Table& table, OutputSpool& spool) {
  if (spool.failed) return false;
  try {
    return spill_rows(table, spool);
  } catch (const std::bad_alloc&) {
    spool.why = "memory is not available";
  } catch (const std::exception& e) {
    spool.why = e.what();
  }
  // The file goes with the spool (save or discard).
  spool.failed = true;
  return false;
}

bool DataLibrary::spill_rows(Table& table, OutputSpool& spool) {
  if (spool.fd < 0) {
    const fs::path path(table.path);
    if (!make_parent_folder(path, spool.why) || (spool.fd = open_temporary(path, spool.tmp, spool.why)) < 0) {
      spool.failed = true;
      return false;
    }
    const std::string header = csv_header(table);
    if (!write_all(spool.fd, header.data(), header.size())) {
      spool.why = std::strerror(errno != 0 ? errno : EIO);
      spool.failed = true;
      return false;
    }
    // A pool beside the step's own thread, of the one size rule
    // (module/abi/thread_count.h) on the processors the host serves; none
    // when no writer is asked for.
    const unsigned cores = options_.processors != 0 ? options_.processors : static_cast<unsigned>(machine_processors());
    const auto workers = options_.spool_workers == 0
                             ? 0u
                             : static_cast<unsigned>(kovdorv::helpers_within(options_.spool_workers, cores));
    spool.writer = std::make_unique<SpoolWriter>(spool.fd, header.size(), table, workers);
    spool.writer->alongside([path] { release_cached_pages(path); });
  }
  const std::size_t rows = table.nobs;
  if (!spool.writer->put(table, spool.why)) {
    spool.failed = true;
    return false;
  }
  spool.rows += rows;
  return true;
}

void OutputSpool::discard() {
  writer.reset();
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!tmp.empty()) ::unlink(tmp.c_str());
  tmp.clear();
}

std::int32_t DataLibrary::write(const Table& table, OutputSpool& spool) {
  std::string why;
  bool ok = false;
  try {
    ok = write_pair(table, spool, why);
  } catch (const std::bad_alloc&) {
    why = "memory is not available";
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!ok) {
    spool.discard();
    reporter_.error("Could not save data set " + table.name + " to " + table.path + ": " + why + ".");
    return 1;
  }
  return 0;
}

bool DataLibrary::write_pair(const Table& table, OutputSpool& spool, std::string& why) {
  const fs::path path(table.path);
  const fs::path meta = meta_path_for(path);
  // Each temporary goes on every way out but the one that puts it in place.
  TemporaryFile csv_tmp, meta_tmp;
  std::string meta_text;
  if (spool.started()) {
    // The rows are in the spool's file; the description counts them.
    if (spool.failed) {
      why = spool.why;
      return false;
    }
    const bool finished = spool.writer == nullptr || spool.writer->finish(why);
    spool.writer.reset();
    csv_tmp.path = std::exchange(spool.tmp, fs::path());
    if (!finish_temporary(std::exchange(spool.fd, -1), csv_tmp.path, finished, why)) return false;
    Table described;
    described.name = table.name;
    described.type = table.type;
    described.label = table.label;
    described.vars = table.vars;
    described.nobs = spool.rows;
    meta_text = format_meta(described);
  } else {
    meta_text = format_meta(table);
    if (!make_parent_folder(path, why) || !write_temporary(path, format_csv(table), csv_tmp.path, why)) return false;
  }
  if (!write_temporary(meta, meta_text, meta_tmp.path, why)) return false;
  const bool ok = install_pair(path, csv_tmp.path, meta, meta_tmp.path, why);
  // Renamed into place, or removed by install_pair.
  csv_tmp.release();
  meta_tmp.release();
  return ok;
}

void DataLibrary::close_all(std::int32_t step_rc, bool interrupted) {
  for (auto& ds : sets_)
    if (ds->role() == DataSet::Role::output && !ds->closed() && ds->writer()) ds->close();
  // A step that ran to its end (also with warnings, an analysis skipped)
  // writes every data set it was asked for, with no rows if it made none;
  // only one that failed or was cut short leaves the previous file alone.
  const bool ran = !interrupted && step_rc >= 0 && step_rc <= kWarningRc;
  const std::string why =
      interrupted ? "the step was interrupted" : "the step ended with return code " + std::to_string(step_rc);
  auto kept = [](const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
  };
  for (const Table* t : held_) {
    OutputSpool none;
    if (ran) write(*t, none);
    else if (kept(t->path))
      reporter_.note("Data set " + t->name + " has no observations and " + why + ": the previous file " + t->path +
                     " is kept.");
    else
      reporter_.note("Data set " + t->name + " has no observations and " + why + ": no file " + t->path +
                     " is written.");
  }
  held_.clear();
  if (ran) return;
  // A step that failed or was cut short before it made an output data set
  // (at its set-up, say) leaves that file alone too, and says so once per file.
  auto unmade = [](const std::unique_ptr<DataSet>& ds) {
    return ds->role() == DataSet::Role::output && ds->writer() == nullptr;
  };
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    const auto& ds = *it;
    if (!unmade(ds)) continue;
    const std::string& path = ds->table().path;
    if (std::any_of(sets_.begin(), it, [&](const auto& e) { return unmade(e) && e->table().path == path; })) continue;
    reporter_.note("Data set " + ds->name() + " was not made (" + why + " before it): " +
                   (kept(path) ? "the previous file " + path + " is kept." : "no file " + path + " is written."));
  }
}

std::string DataLibrary::replaced_input(const DataSet& output) const {
  std::error_code ec;
  const fs::path out = fs::weakly_canonical(fs::path(output.table().path), ec);
  if (ec) return {};
  for (const auto& ds : sets_) {
    if (ds->role() != DataSet::Role::input) continue;
    const fs::path in = fs::weakly_canonical(fs::path(ds->table().path), ec);
    if (!ec && (in == out || meta_path_for(in) == out))
      return "the output data set " + output.name() + " would replace the data set " + ds->name() +
             " that the step reads (" + out.string() + "); name another output data set";
  }
  for (const auto& [what, file] : options_.reserved)
    if (same_file(out, file) || same_file(meta_path_for(out), file))
      return "the output data set " + output.name() + " would replace the " + what + " " + file.string() +
             "; name another output data set";
  return {};
}

std::string DataLibrary::shared_output(const DataSet& output, const DataSet& earlier) const {
  std::error_code ec;
  const fs::path out = fs::weakly_canonical(fs::path(output.table().path), ec);
  if (ec) return {};
  const fs::path other = fs::weakly_canonical(fs::path(earlier.table().path), ec);
  if (ec || out != other) return {};
  return "the output data set " + output.name() + " would replace the output data set " + earlier.name() +
         " of the same step (" + out.string() + "); name another output data set";
}

}  // namespace kov
