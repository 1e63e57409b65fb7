#include "platform/core/log.h"

#include <cerrno>
#include <iostream>
#include <new>

namespace kov {
namespace {

// Writes with `write` to `out` and keeps in `error` why the stream failed,
// when it failed now: the errno of the write that failed.
template <class Write>
void write_keeping_error(std::ostream& out, int& error, Write write) {
  const bool was_good = out.good();
  errno = 0;
  write(out);
  if (was_good && !out.good() && error == 0) error = errno != 0 ? errno : EIO;
}

int slot(LogKind k) {
  switch (k) {
    case LogKind::Note: return 0;
    case LogKind::Warning: return 1;
    case LogKind::Error: return 2;
    case LogKind::Info: return 3;
    case LogKind::Plain: return 4;
    case LogKind::Internal: return 5;
  }
  return 4;
}
}  // namespace

Log::Log() : log_stream_(&std::cerr), listing_stream_(&std::cout) {}

std::string Log::prefix(LogKind kind) {
  switch (kind) {
    case LogKind::Note: return "NOTE: ";
    case LogKind::Warning: return "WARNING: ";
    case LogKind::Error: return "ERROR: ";
    case LogKind::Info: return "INFO: ";
    case LogKind::Plain: return "";
    case LogKind::Internal: return "INTERNAL ERROR: ";
  }
  return "";
}

void Log::write(LogKind kind, std::string_view text) { write(kind, text, 0, 0); }

void Log::write(LogKind kind, std::string_view text, int32_t catalogue, int32_t number) {
  std::lock_guard lock(mutex_);
  ++counts_[slot(kind)];
  // A line that cannot be kept for want of memory is still written, and
  // counted among those the journal left out.
  try {
    if (kind == LogKind::Note || kind == LogKind::Warning || kind == LogKind::Error || kind == LogKind::Internal) {
      if (journal_.size() < kJournalLimit) journal_.push_back({kind, std::string(text), catalogue, number});
      else ++journal_dropped_;
    }
    if (capture_) lines_.push_back({kind, std::string(text)});
  } catch (const std::bad_alloc&) {
    ++journal_dropped_;
    ++lines_not_kept_;
  }
  // A log stream tied to the listing's (the standard error to the standard
  // output) flushes the listing first: a failure there is the listing's.
  if (log_stream_ && listing_stream_ && log_stream_->tie() == listing_stream_)
    write_keeping_error(*listing_stream_, listing_write_error_, [](std::ostream& out) { out.flush(); });
  if (log_stream_)
    write_keeping_error(*log_stream_, log_write_error_, [&](std::ostream& out) {
      out << prefix(kind) << text << '\n';
      out.flush();
    });
}

void Log::start_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
  journal_dropped_ = 0;
}

std::vector<JournalEntry> Log::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

int64_t Log::lines_not_kept() const {
  std::lock_guard lock(mutex_);
  return lines_not_kept_;
}

int64_t Log::journal_dropped() const {
  std::lock_guard lock(mutex_);
  return journal_dropped_;
}

void Log::listing(std::string_view text, bool end_line) {
  ListingWriter w;
  {
    std::lock_guard lock(mutex_);
    w = listing_writer_;
    if (!w) {
      // With a writer the text comes back here as the engine's rendered
      // lines (and is kept then); keeping it now too would keep it twice.
      if (capture_) {
        listing_text_.append(text);
        if (end_line) listing_text_.push_back('\n');
      }
      if (listing_stream_)
        write_keeping_error(*listing_stream_, listing_write_error_, [&](std::ostream& out) {
          out << text;
          if (end_line) out << '\n';
        });
      return;
    }
  }
  w(text, end_line);
}

void Log::set_log_stream(std::ostream* s) {
  std::lock_guard lock(mutex_);
  log_stream_ = s;
  log_write_error_ = 0;
}
void Log::set_listing_stream(std::ostream* s) {
  std::lock_guard lock(mutex_);
  listing_stream_ = s;
  listing_write_error_ = 0;
}
void Log::set_listing_writer(ListingWriter w) {
  std::lock_guard lock(mutex_);
  listing_writer_ = std::move(w);
}
int Log::log_write_error() const {
  std::lock_guard lock(mutex_);
  return log_write_error_;
}
int Log::listing_write_error() const {
  std::lock_guard lock(mutex_);
  return listing_write_error_;
}
void Log::set_capture(bool on) {
  std::lock_guard lock(mutex_);
  capture_ = on;
}
std::vector<LogLine> Log::captured() const {
  std::lock_guard lock(mutex_);
  return lines_;
}
std::string Log::captured_listing() const {
  std::lock_guard lock(mutex_);
  return listing_text_;
}
void Log::clear_captured() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  listing_text_.clear();
}
int64_t Log::count(LogKind kind) const {
  std::lock_guard lock(mutex_);
  return counts_[slot(kind)];
}

}  // namespace kov
