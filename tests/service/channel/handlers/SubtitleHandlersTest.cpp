#include "HandlerBench.h"
