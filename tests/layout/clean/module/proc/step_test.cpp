#include "platform/runtime/step_test_support.h"
