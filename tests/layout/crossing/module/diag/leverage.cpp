#include "module/proc/step.h"
