#include "module/optim/optimizer.h"
