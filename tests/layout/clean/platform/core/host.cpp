#include "module/abi/host_records.h"
#include "platform/core/host.h"
