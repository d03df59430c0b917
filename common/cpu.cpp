// Processor capability detection.
#include "common/common.h"
