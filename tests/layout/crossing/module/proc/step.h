#include "platform/lang/program.h"
