// Processor hints. PreFetchCacheLine asks for the cache line holding an address ahead of its use;
// it never faults, so any address may be given.
#pragma once

#include "driver/kernel/nt_types.h"

// Levels as the compiler's prefetch builtin takes them: keep in every cache level, or stream past.
#define PF_TEMPORAL_LEVEL_1 3
#define PF_NON_TEMPORAL_LEVEL_ALL 0

#define PreFetchCacheLine(level, address) __builtin_prefetch((const void*)(address), 0, (level))
