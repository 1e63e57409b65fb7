#include "platform/data/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/data/csv.h"

namespace kov {

namespace {

// The variables and the record length of `table`, without its rows.
Table shape_of(const Table& table) {
  Table shape;
  shape.name = table.name;
  shape.vars = table.vars;
  shape.record_length = table.record_length;
  return shape;
}

}  // namespace

SpoolWriter::SpoolWriter(int fd, std::uint64_t offset, const Table& shape, unsigned workers, SpoolSync ahead)
    : fd_(fd),
      shape_(shape_of(shape)),
      row_room_(csv_row_room(shape)),
      offset_(offset),
      ahead_(ahead),
      sync_asked_at_(offset) {
  // Each worker formats one chunk and may hold the next; one more waits.
  max_pending_ = 2 * static_cast<std::size_t>(workers) + 1;
  // Why the file failed, said without taking memory then.
  why_.reserve(128);
  // The workers that can be started do the work, or the caller's thread
  // when none could.
  if (workers_.start(workers, [this] { work(); }) == 0) max_pending_ = 1;
  syncs_stopped_ = workers_.empty() || ahead_.sync == nullptr || ahead_.every == 0;
}

SpoolWriter::~SpoolWriter() { stop(); }

void SpoolWriter::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  turn_.notify_all();
  sync_ready_.notify_all();
  workers_.join();
  // A sync under way ends first: its failure is the writer's.
  syncer_.join();
}

void SpoolWriter::sync_when_due() {
  if (syncs_stopped_ || failed_ || offset_ - sync_asked_at_ < ahead_.every) return;
  sync_asked_at_ = offset_;
  sync_wanted_ = true;
  if (syncer_.empty() && syncer_.start(1, [this] { sync_work(); }) == 0) {
    syncs_stopped_ = true;  // the save's fsync does it all
    return;
  }
  sync_ready_.notify_one();
}

void SpoolWriter::sync_work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    sync_ready_.wait(lock, [&] { return stopping_ || sync_wanted_; });
    if (stopping_) return;
    sync_wanted_ = false;
    lock.unlock();
    const int error = ahead_.sync(fd_) == 0 ? 0 : errno != 0 ? errno : EIO;
    lock.lock();
    // A file that takes no sync is left to the save, and so is a sync a
    // signal cut short; any other failure is the file's: the kernel reports
    // a lost write once, and the save's fsync would then find nothing wrong.
    if (error == EINVAL || error == EROFS) {
      syncs_stopped_ = true;
    } else if (error != 0 && error != EINTR && !failed_) {
      failed_ = true;
      why_ = std::strerror(error);
      turn_.notify_all();
    }
  }
}

bool SpoolWriter::put(Table& table, std::string& why) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Rather than wait for the workers, format one of the chunks they have
  // not reached.
  while (!failed_ && !stopping_ && queued_ - written_ >= max_pending_)
    if (!write_waiting_chunk(lock)) turn_.wait(lock);
  if (failed_ || stopping_) {
    why = failed_ ? why_ : "the writer has stopped";
    return false;
  }
  ByteBuffer next;
  if (!spare_.empty()) {
    next = std::move(spare_.back());
    spare_.pop_back();
  } else {
    next.reserve(table.data.capacity());
  }
  Chunk chunk{queued_++, std::move(table.data), table.nobs};
  table.data = std::move(next);
  table.data.clear();
  table.nobs = 0;
  // A chunk counted is always written (or failed): without room in the
  // queue, the caller's thread writes it in its turn.
  bool queued = false;
  if (!workers_.empty()) try {
      queue_.push_back(std::move(chunk));
      queued = true;
      work_ready_.notify_one();
    } catch (const std::bad_alloc&) {}
  if (!queued) write_chunk(chunk, caller_rows_, caller_text_, lock);
  if (failed_) why = why_;
  return !failed_;
}

bool SpoolWriter::finish(std::string& why) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (written_ != queued_ && !stopping_)
      if (!write_waiting_chunk(lock)) turn_.wait(lock);
  }
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) why = why_;
  return !failed_ && written_ == queued_;
}

bool SpoolWriter::write_waiting_chunk(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  // The first chunk waiting: every one before it is with a worker, so its
  // turn comes.
  Chunk chunk = std::move(queue_.front());
  queue_.pop_front();
  write_chunk(chunk, caller_rows_, caller_text_, lock);
  return true;
}

void SpoolWriter::alongside(std::function<void()> job) {
  if (workers_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    side_job_ = std::move(job);
  }
  work_ready_.notify_one();
}

void SpoolWriter::work() {
  // The thread's entry: nothing leaves it. Memory that runs out here fails
  // the file, and the thread goes on taking its turns, so that the chunks
  // after it still end.
  Table rows;
  Text text;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || side_job_ || !queue_.empty(); });
    if (stopping_) return;
    if (side_job_) {
      const std::function<void()> job = std::move(side_job_);
      side_job_ = nullptr;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job beside the rows; the file does not depend on it.
      }
      lock.lock();
      continue;
    }
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    write_chunk(chunk, rows, text, lock);
  }
}

void SpoolWriter::write_chunk(Chunk& chunk, Table& rows, Text& text, std::unique_lock<std::mutex>& lock) {
  // Formatting needs no lock; the chunks before this one are written first.
  lock.unlock();
  std::size_t length = 0;
  int error = 0;
  try {
    if (rows.vars.empty()) {
      Table shaped = shape_;
      rows = std::move(shaped);
    }
    rows.data.swap(chunk.data);
    rows.nobs = chunk.nobs;
    text.resize(std::max<std::size_t>(chunk.nobs * row_room_, 1));
    length = static_cast<std::size_t>(format_csv_rows(rows, 0, rows.nobs, text.data()) - text.data());
    rows.data.swap(chunk.data);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  lock.lock();
  turn_.wait(lock, [&] { return stopping_ || written_ == chunk.sequence; });
  if (stopping_) return;
  if (!failed_ && error == 0) {
    // Only the chunk whose turn it is writes; the others wait or format.
    const std::uint64_t at = offset_;
    lock.unlock();
    if (!write_all(fd_, text.data(), length)) error = errno != 0 ? errno : EIO;
#ifdef __linux__
    // The disk starts on the chunk now; the syncs ahead (sync_work) then
    // wait only for the device to flush what it has taken.
    else if (length > 0)
      ::sync_file_range(fd_, static_cast<off64_t>(at), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#endif
    lock.lock();
  }
  if (error != 0 && !failed_) {
    failed_ = true;
    why_ = std::strerror(error);
  }
  offset_ += length;
  ++written_;
  sync_when_due();
  chunk.data.clear();
  try {
    spare_.push_back(std::move(chunk.data));
  } catch (const std::bad_alloc&) {
    // Not kept for a later chunk: it goes.
  }
  turn_.notify_all();
}

}  // namespace kov
