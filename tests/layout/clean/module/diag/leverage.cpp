#include "module/numeric/packed.h"
