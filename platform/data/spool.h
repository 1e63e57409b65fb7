// The rows of a large output data set written ahead, as CSV text, to a
// temporary file beside the data set's file: the rows never stand whole in
// memory, and the file takes its final name only when the data set is saved
// whole (DataLibrary::save); a spool that is not saved removes its file.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/safe_files.h"
#include "platform/core/thread_group.h"
#include "platform/data/table.h"

namespace kov {

// How a spool's text is made durable as it goes: `sync` (fdatasync, or a
// stand-in) runs on a thread of its own each time `every` more bytes are in
// the file, so that the fsync of the save finds little left to flush. A
// writer with no workers syncs nothing ahead.
struct SpoolSync {
  int (*sync)(int fd) = ::fdatasync;
  std::uint64_t every = std::uint64_t{16} << 20;
};

// Formats rows as CSV and writes them to an open file in the order they were
// handed over, on worker threads: the thread that makes the rows goes on with
// the next ones meanwhile. Rows come in chunks (the record buffer of a table,
// exchanged for an empty one); workers format chunks side by side and take
// turns at the file. A caller that would wait for them (put with many chunks
// on their way, finish) formats a waiting chunk itself; with no workers, put
// formats and writes every chunk on the caller's thread.
class SpoolWriter {
 public:
  // `shape` gives the variables and the record length (not its rows);
  // `offset` is where the rows start in the file.
  SpoolWriter(int fd, std::uint64_t offset, const Table& shape, unsigned workers, SpoolSync ahead = {});
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;
  // Stops the workers; rows not yet written are dropped.
  ~SpoolWriter();

  // Takes the rows of `table` and leaves it empty (with a buffer of the
  // same capacity). Waits while a few chunks are already on their way, so
  // the memory stays bounded. False and `why` once a write has failed.
  bool put(Table& table, std::string& why);
  // Waits until every row handed over is in the file: false and `why` when
  // a write failed. The workers end.
  bool finish(std::string& why);
  // The threads that format and write (0: the caller's thread does it).
  std::size_t workers() const { return workers_.size(); }
  // Runs `job` on a worker beside the chunks (at once on the caller's
  // thread when there is none); a job no worker has started when the
  // writer stops is dropped.
  void alongside(std::function<void()> job);

 private:
  using Text = std::vector<char, UninitAllocator<char>>;
  struct Chunk {
    std::uint64_t sequence = 0;
    ByteBuffer data;
    std::size_t nobs = 0;
  };

  void work();
  // Formats the chunk into `text` (`rows`, shaped as the table the first
  // time) and writes it at its turn; memory that runs out fails the file,
  // and the chunk still counts as written.
  void write_chunk(Chunk& chunk, Table& rows, Text& text, std::unique_lock<std::mutex>& lock);
  // The caller's thread formats and writes the first chunk no worker has
  // taken: false when there is none.
  bool write_waiting_chunk(std::unique_lock<std::mutex>& lock);
  void stop();
  // After a chunk went to the file: asks the sync thread (started the first
  // time) for a sync when `ahead_.every` bytes were written since the last.
  void sync_when_due();
  void sync_work();

  const int fd_;
  const Table shape_;
  const std::size_t row_room_;
  std::size_t max_pending_;

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a chunk or a side job is queued, or stop
  std::condition_variable turn_;        // a chunk was written, or stop
  std::deque<Chunk> queue_;
  std::function<void()> side_job_;  // taken by the first worker free
  std::vector<ByteBuffer> spare_;   // emptied buffers for the next chunks
  std::uint64_t queued_ = 0;        // chunks handed over
  std::uint64_t written_ = 0;       // chunks through the file (also when a write failed)
  std::uint64_t offset_;
  bool stopping_ = false;
  bool failed_ = false;
  std::string why_;
  ThreadGroup workers_{kWriterStackBytes};
  const SpoolSync ahead_;
  std::uint64_t sync_asked_at_;  // offset_ when a sync was last asked for
  bool sync_wanted_ = false;     // a sync was asked for and has not started
  bool syncs_stopped_ = false;   // the file takes no sync (or no thread was had)
  std::condition_variable sync_ready_;
  ThreadGroup syncer_{kWriterStackBytes};
  Table caller_rows_;  // the rows and the text of a chunk the caller's thread writes
  Text caller_text_;
};

struct OutputSpool {
  OutputSpool() = default;
  OutputSpool(const OutputSpool&) = delete;
  OutputSpool& operator=(const OutputSpool&) = delete;
  ~OutputSpool() { discard(); }

  // Stops the writer, closes and removes the temporary file, if any.
  void discard();
  bool started() const { return fd >= 0 || failed; }

  int fd = -1;                          // the temporary file while it is written
  std::filesystem::path tmp;            // its name (empty: none, or renamed)
  std::size_t rows = 0;                 // rows handed to the writer
  bool failed = false;                  // a write failed: the data set cannot be saved
  std::string why;                      // the first failure
  std::unique_ptr<SpoolWriter> writer;  // formats and writes the rows
};

}  // namespace kov
