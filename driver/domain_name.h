// Host names as the domain set keys them: the trim every looked-up name goes through, and the walk
// from a name to the parent domains that are tested after it. Pure byte work, callable at any IRQL.
#pragma once

#include "driver/kernel/kernel.h"

// Bounds the walk over names made mostly of dots (a 253-byte name has at most 126 parents).
inline constexpr ULONG DOMAIN_WALK_MAX_TESTS = 127;

// Skips leading blanks (space, TAB), drops trailing blanks, one trailing dot, and trailing blanks again.
// FALSE when nothing remains or more than 253 bytes remain; the name is then no lookup candidate.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    NormalizeDomainName(_In_reads_bytes_(length) const UCHAR* name, SIZE_T length, _Out_ const UCHAR** start,
                        _Out_ SIZE_T* normalizedLength);

// Start offsets, in test order, of the names a lookup of `name` tests: the name itself, then the text
// after its first dot, and so on while the current name holds at least two dots and its first dot is
// not its last byte. So a.b.c.d gives a.b.c.d, b.c.d, c.d and never the single label d. Returns the
// count (1 to DOMAIN_WALK_MAX_TESTS); `length` is at most 253.
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG DomainWalkOffsets(_In_reads_bytes_(length) const UCHAR* name, SIZE_T length,
                                                            _Out_ USHORT offsets[DOMAIN_WALK_MAX_TESTS]);

// Names of the walk hashed together by DomainWalkH1.
inline constexpr ULONG DOMAIN_WALK_GROUP = 4;

// h1 (FNV-1a 64, A-Z folded) of the names starting at `offsets[0..count)` (ascending, count 1 to
// DOMAIN_WALK_GROUP) of name[0..length). One pass over the bytes advances the names' independent
// chains side by side, so the serial multiply chain costs the longest name rather than their sum.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID DomainWalkH1(_In_reads_bytes_(length) const UCHAR* name, SIZE_T length,
                                                      const USHORT* offsets, ULONG count, _Out_ ULONG64* h1);
