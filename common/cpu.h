// Processor capability detection (stand-in until the CPU branch is merged).
#ifndef VESK_COMMON_CPU_H
#define VESK_COMMON_CPU_H

#include <cstdint>

uint32_t vesk_cpu_detect(void);

#endif
