// Library utilities (stand-in until the utilities branch is merged).
#ifndef VESK_COMMON_BASE_H
#define VESK_COMMON_BASE_H

#include <cstdint>

#include "vesk.h"

void vesk_log(vesk_encoder_t *h, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void vesk_log_default(void *priv, int level, const char *fmt, va_list arg);
void *vesk_malloc(int size);
void vesk_free(void *p);
char *vesk_read_file(const char *path);
int vesk_cpu_count(void);
void vesk_fraction_reduce(uint32_t *n, uint32_t *d);

#endif
