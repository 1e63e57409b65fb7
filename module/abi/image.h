// The records the host reads from the module at load, and the two exports.
//
// The host calls mcn_main once with its context; mcn_main keeps the context
// and the kernel-service table in the module-wide globals and returns the
// image-information record, through which the host finds the procedure
// descriptor and so the procedure entry. qzsalbk1 answers the version query.
// These records keep their byte layouts: the host reads them as laid out here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/abi/host_records.h"

namespace kovdorv {

// The procedure entry that the host calls once per procedure step. The
// procedure driver defines it; until it is linked in, a stand-in reports that
// the procedure is not built and returns 1012.
int32_t run_procedure();
using ProcedureEntry = int32_t (*)();

struct ProcedureDescriptor {
  uint32_t marker;  // 0xFFFF0000
  uint32_t size_a;  // 1024
  uint32_t size_b;  // 1024
  char name[8];     // "kovdorv ", blank-padded, no NUL
  uint32_t zero;
  ProcedureEntry entry;
  uint32_t three;      // 3
  uint32_t host_id32;  // identification values assigned by the host
  uint64_t host_id64;
};
static_assert(sizeof(ProcedureDescriptor) == 48);
static_assert(offsetof(ProcedureDescriptor, name) == 12);
static_assert(offsetof(ProcedureDescriptor, zero) == 20);
static_assert(offsetof(ProcedureDescriptor, entry) == 24);
static_assert(offsetof(ProcedureDescriptor, three) == 32);
static_assert(offsetof(ProcedureDescriptor, host_id32) == 36);
static_assert(offsetof(ProcedureDescriptor, host_id64) == 40);

inline constexpr uint32_t IMAGE_RECORD_TAG = 0xB0BDEBEDu;

struct ImageInformation {
  char marker[24];         // "KOV_Image_Information=", NUL-padded
  uint32_t tag;            // IMAGE_RECORD_TAG
  uint32_t eight;          // 8
  char release_number[6];  // NUL-padded texts
  char release_id[20];
  char build_date[30];                      // month abbreviation, day, year
  ProcedureDescriptor* const* descriptors;  // null-terminated list: `list` below
  const char* notice;                       // NUL-terminated
  char level[8];                            // "001", NUL-padded
  ProcedureDescriptor* list[2];
};
static_assert(sizeof(ImageInformation) == 128);
static_assert(offsetof(ImageInformation, tag) == 24);
static_assert(offsetof(ImageInformation, eight) == 28);
static_assert(offsetof(ImageInformation, release_number) == 32);
static_assert(offsetof(ImageInformation, release_id) == 38);
static_assert(offsetof(ImageInformation, build_date) == 58);
static_assert(offsetof(ImageInformation, descriptors) == 88);
static_assert(offsetof(ImageInformation, notice) == 96);
static_assert(offsetof(ImageInformation, level) == 104);
static_assert(offsetof(ImageInformation, list) == 112);

struct VersionRecord {
  const char* release_id;    // 18 characters
  const char* build_branch;  // 30 characters
  const char* empty1;
  uint64_t build_attributes;
  const char* vendor1;       // "mekt"
  const char* build_label4;  // 4 characters
  const char* vendor2;       // "mekt"
  const char* build_id;      // 20 characters
  const char* empty2;
  const char* version_word;  // "version"
  const char* separator;     // "::"
  const char* empty3;
  const char* hotfix;             // 65-character marker field
  const char* build_label9;       // 9 characters
  const char* image_description;  // 65-character marker field
  const char* platform;           // 5 characters
  const char* time_stamp;         // 28 characters: weekday, month, day, time, zone, year
  uint8_t zero[72];
};
static_assert(sizeof(VersionRecord) == 208);
static_assert(offsetof(VersionRecord, build_attributes) == 24);
static_assert(offsetof(VersionRecord, vendor1) == 32);
static_assert(offsetof(VersionRecord, hotfix) == 96);
static_assert(offsetof(VersionRecord, image_description) == 112);
static_assert(offsetof(VersionRecord, time_stamp) == 128);
static_assert(offsetof(VersionRecord, zero) == 136);

// The module's records (writable data, never changed by the module).
extern ImageInformation image_information;
extern ProcedureDescriptor procedure_descriptor;
extern VersionRecord version_record;

}  // namespace kovdorv

extern "C" {
__attribute__((visibility("default"))) kovdorv::ImageInformation* mcn_main(kovdorv::HostContext* context, void* data);
__attribute__((visibility("default"))) int32_t qzsalbk1(void* buffer);
}
