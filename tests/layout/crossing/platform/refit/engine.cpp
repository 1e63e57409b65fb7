#include "module/abi/refit_engine.h"
#include "module/optim/optimizer.h"
