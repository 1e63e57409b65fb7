// The module's side of the image: what mcn_main does with the host context.
// The records themselves and the two exports are in module/abi/image.h.
#pragma once

#include <cstdint>

#include "module/abi/image.h"

namespace kovdorv {

// Copies the processor-feature word of the host context into host_cpu_features.
HostContext* cache_host_context();

// The image's attach/detach notification: nothing to do, always 1.
int32_t kovdorv_image_entry(int32_t reason);

}  // namespace kovdorv
