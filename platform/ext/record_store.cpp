/*
 * Keeps appended fixed-size records in heap chunks and copies them out again by index. The
 * extension makes services, a service makes stores, and each is reached through function pointers
 * filled in at creation. The service holds no state of its own: a store carries its sizes, count
 * and chunks, and its query pointer reports the count. Calls that can fail return 0 on success and
 * 1 on refusal.
 */
#include "platform/ext/record_store.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace kov {
namespace {

using kovdorv::RecordStoreDescription;

// Chunks larger than this many bytes are not asked for at once: a chunk is
// cut to what fits, and at least one record.
constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{1} << 26;

struct Store : kovdorv::RecordStore {
  std::uint64_t record_size = 0;
  std::uint64_t per_chunk = 1;
  std::uint64_t count = 0;
  std::vector<std::unique_ptr<unsigned char[]>> chunks;

  // With 7 records of 24 bytes per chunk, index 16 lies in chunk 2 at byte 48. The chunk must
  // already exist.
  unsigned char* at(std::uint64_t index) const {
    return chunks[index / per_chunk].get() + (index % per_chunk) * record_size;
  }
};

struct Service : kovdorv::RecordStoreService {};

int32_t store_query(kovdorv::RecordStore* self, int32_t code, std::uint64_t* value, int64_t) {
  if (self == nullptr || value == nullptr || code != kovdorv::kRecordStoreCount) return 1;
  *value = static_cast<Store*>(self)->count;
  return 0;
}

kovdorv::RecordStore* create_store(kovdorv::RecordStoreService*, int64_t, const RecordStoreDescription* d) {
  if (d == nullptr) return nullptr;
  auto* s = new (std::nothrow) Store();
  if (s == nullptr) return nullptr;
  s->query = &store_query;
  s->record_size = d->record_size;
  std::uint64_t per = d->records_per_chunk > 0 ? d->records_per_chunk : 1;
  // Dividing avoids overflow in the product: for 8-byte records a request of 2^62 is cut to 2^26 /
  // 8 = 8388608. A record above the limit gives 0 here, raised to 1 below.
  if (s->record_size > 0 && per > kMaxChunkBytes / s->record_size) per = kMaxChunkBytes / s->record_size;
  s->per_chunk = per > 0 ? per : 1;
  return s;
}

int32_t append(kovdorv::RecordStoreService*, int64_t, kovdorv::RecordStore* store, const void* record) {
  auto* s = static_cast<Store*>(store);
  if (s == nullptr) return 1;
  if (s->record_size > 0) {
    if (record == nullptr) return 1;
    // True just when the next record starts a new chunk: with 7 per chunk, count 7 gives 1 >= 1.
    if (s->count / s->per_chunk >= s->chunks.size()) {
      std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[s->per_chunk * s->record_size]);
      if (!chunk) return 1;
      try {
        s->chunks.push_back(std::move(chunk));
      } catch (const std::bad_alloc&) {
        return 1;
      }
    }
    std::memcpy(s->at(s->count), record, s->record_size);
  }
  // Counted only once the bytes are in place, so a failed append leaves the store as readable as
  // before.
  ++s->count;
  return 0;
}

int32_t read(kovdorv::RecordStoreService*, int64_t, kovdorv::RecordStore* store, std::uint64_t index, void* buffer) {
  auto* s = static_cast<Store*>(store);
  // Indexes below count always have their chunk, which at() relies on.
  if (s == nullptr || index >= s->count) return 1;
  if (s->record_size > 0) {
    if (buffer == nullptr) return 1;
    std::memcpy(buffer, s->at(index), s->record_size);
  }
  return 0;
}

void close_store(kovdorv::RecordStoreService*, int64_t, kovdorv::RecordStore* store) {
  delete static_cast<Store*>(store);
}

void release_service(kovdorv::RecordStoreService* self) { delete static_cast<Service*>(self); }

kovdorv::RecordStoreService* create_service(kovdorv::RecordStoreExtension*, int64_t) {
  auto* s = new (std::nothrow) Service();
  if (s == nullptr) return nullptr;
  s->create_store = &create_store;
  s->append = &append;
  s->read = &read;
  s->close_store = &close_store;
  s->release = &release_service;
  return s;
}

void release_extension(kovdorv::HostExtension* self) { delete static_cast<kovdorv::RecordStoreExtension*>(self); }

}  // namespace

kovdorv::HostExtension* make_record_store_extension() {
  // Plain new throws when memory runs out, so the result is never null.
  auto* ext = new kovdorv::RecordStoreExtension();
  ext->release = &release_extension;
  ext->name = u"qzoul";
  ext->create_service = &create_service;
  return ext;
}

}  // namespace kov
