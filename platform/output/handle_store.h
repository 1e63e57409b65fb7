// The handles the procedure holds of the host's output objects.
//
// A handle lives as long as its store: once its object is freed it still
// reads as a handle without class and without object, so that a late
// message through it finds no handler (the module's send_object_message
// then refuses it) instead of freed memory. Handles are laid out in pages of
// address space reserved in large runs and never used again; a page whose
// every handle is dead goes back to the system and reads as zeros from
// then on, which is what a dead handle holds. A long run thus keeps the
// pages of its live handles only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/abi/output_records.h"

namespace kov {

class HandleStore {
 public:
  struct Handle : kovdorv::OutputObject {
    void* object = nullptr;  // null once the object is freed
  };

  HandleStore();
  ~HandleStore();
  HandleStore(const HandleStore&) = delete;
  HandleStore& operator=(const HandleStore&) = delete;

  // A new handle of `object` (never null), of class `cls`.
  Handle* make(kovdorv::ObjectClass* cls, void* object);
  // The object of `h` is freed: the handle stays, without class or object.
  void kill(Handle* h);
  // Pages of handles that still hold memory.
  std::size_t pages_held() const { return pages_made() - pages_given_back_; }

 private:
  std::size_t pages_made() const { return (made_ + per_page_ - 1) / per_page_; }

  std::size_t page_bytes_ = 0, per_page_ = 0, per_run_ = 0;
  std::vector<char*> runs_;          // reserved runs of pages, in order
  std::vector<std::uint16_t> dead_;  // dead handles of each page made
  std::size_t made_ = 0;             // handles made
  std::size_t pages_given_back_ = 0;
};

}  // namespace kov
