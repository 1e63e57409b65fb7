// The host's record-store extension ("qzoul") as the module sees it.
//
// A store keeps fixed-size records in the order they were appended and
// copies any of them back by its 0-based append index. The module appends on
// the procedure's thread and reads from the refit engine's serial provider
// callback and from its own passes; nothing mutates a store concurrently.
//
// Every operation takes the service and a zero first, like the host's other
// extension objects. A store belongs to one BY group: GroupRecordStore closes
// it when the group's resampling is done, whatever way that ends.
#pragma once

#include <cstdint>

#include "module/abi/host_records.h"

namespace kovdorv {

// Flag bit 0 of a store description: records are kept in memory.
inline constexpr std::uint32_t kRecordStoreInMemory = 1u;

struct RecordStoreDescription {
  std::uint64_t record_size = 0;        // bytes per record; 0 keeps only the count
  std::uint64_t records_per_chunk = 0;  // records per allocation; 0 is taken as 1
  std::uint32_t flags = kRecordStoreInMemory;
};

// Query code of RecordStore::query: the number of records appended.
inline constexpr std::int32_t kRecordStoreCount = 1;

struct RecordStore {
  // Sets *value for the query code (kRecordStoreCount); 0 when answered.
  std::int32_t (*query)(RecordStore* self, std::int32_t code, std::uint64_t* value, std::int64_t zero) = nullptr;
};

struct RecordStoreService {
  // A new empty store, or null when it cannot be made.
  RecordStore* (*create_store)(RecordStoreService* self, std::int64_t zero,
                               const RecordStoreDescription* description) = nullptr;
  // Copies one record of the store's size onto its end; 0 when stored.
  std::int32_t (*append)(RecordStoreService* self, std::int64_t zero, RecordStore* store, const void* record) = nullptr;
  // Copies record `index` into buffer; 0 when it exists and was copied.
  std::int32_t (*read)(RecordStoreService* self, std::int64_t zero, RecordStore* store, std::uint64_t index,
                       void* buffer) = nullptr;
  // Frees the store and its records.
  void (*close_store)(RecordStoreService* self, std::int64_t zero, RecordStore* store) = nullptr;
  // Frees the service (its stores must be closed first).
  void (*release)(RecordStoreService* self) = nullptr;
};

struct RecordStoreExtension : HostExtension {
  // A new service, or null.
  RecordStoreService* (*create_service)(RecordStoreExtension* self, std::int64_t zero) = nullptr;
};

// The store of one BY group: made on demand, closed when the group's scope
// ends (or earlier with close()), so a later group never reads it.
class GroupRecordStore {
 public:
  explicit GroupRecordStore(RecordStoreService* service) : service_(service) {}
  ~GroupRecordStore() { close(); }
  GroupRecordStore(const GroupRecordStore&) = delete;
  GroupRecordStore& operator=(const GroupRecordStore&) = delete;

  // Makes the store; false when the service refuses (or there is none).
  bool open(const RecordStoreDescription& description) {
    close();
    if (service_ == nullptr || service_->create_store == nullptr) return false;
    store_ = service_->create_store(service_, 0, &description);
    return store_ != nullptr;
  }
  bool append(const void* record) { return store_ != nullptr && service_->append(service_, 0, store_, record) == 0; }
  bool read(std::uint64_t index, void* buffer) const {
    return store_ != nullptr && service_->read(service_, 0, store_, index, buffer) == 0;
  }
  std::uint64_t count() const {
    std::uint64_t n = 0;
    if (store_ != nullptr && store_->query(store_, kRecordStoreCount, &n, 0) != 0) n = 0;
    return n;
  }
  bool is_open() const { return store_ != nullptr; }
  RecordStore* get() const { return store_; }
  void close() {
    if (store_ != nullptr) service_->close_store(service_, 0, store_);
    store_ = nullptr;
  }

 private:
  RecordStoreService* service_;
  RecordStore* store_ = nullptr;
};

}  // namespace kovdorv
