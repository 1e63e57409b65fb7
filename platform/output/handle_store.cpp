#include "platform/output/handle_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace kov {

namespace {

constexpr std::size_t kPagesPerRun = 256;

}  // namespace

HandleStore::HandleStore() {
  const long page = sysconf(_SC_PAGESIZE);
  page_bytes_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
  per_page_ = page_bytes_ / sizeof(Handle);
  per_run_ = per_page_ * kPagesPerRun;
}

HandleStore::~HandleStore() {
  for (char* run : runs_) munmap(run, page_bytes_ * kPagesPerRun);
}

HandleStore::Handle* HandleStore::make(kovdorv::ObjectClass* cls, void* object) {
  const std::size_t run = made_ / per_run_, at = made_ % per_run_;
  if (run == runs_.size()) {
    // Address space only: a page takes memory when its first handle is
    // written.
    void* p = mmap(nullptr, page_bytes_ * kPagesPerRun, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    runs_.push_back(static_cast<char*>(p));
  }
  if (made_ % per_page_ == 0) dead_.push_back(0);
  auto* h = new (runs_[run] + at * sizeof(Handle)) Handle;
  h->cls = cls;
  h->object = object;
  ++made_;
  return h;
}

void HandleStore::kill(Handle* h) {
  h->cls = nullptr;
  h->object = nullptr;
  const char* at = reinterpret_cast<const char*>(h);
  const std::size_t run_bytes = page_bytes_ * kPagesPerRun;
  for (std::size_t r = runs_.size(); r-- > 0;) {
    if (at < runs_[r] || at >= runs_[r] + run_bytes) continue;
    const std::size_t in_run = static_cast<std::size_t>(at - runs_[r]) / page_bytes_;
    const std::size_t page = r * kPagesPerRun + in_run;
    // Each handle dies once; a page whose every handle is dead reads as
    // zeros once given back, as its handles do now.
    if (++dead_[page] == per_page_ && madvise(runs_[r] + in_run * page_bytes_, page_bytes_, MADV_DONTNEED) == 0)
      ++pages_given_back_;
    return;
  }
}

}  // namespace kov
