// Trim and parent walk of looked-up host names.
#include "driver/domain_name.h"

#include "driver/include/qvwarden_device.h"

namespace {

// Only space and TAB count as blanks, so a trailing newline or other white space stays part of the
// name.
bool IsBlank(UCHAR c) { return c == ' ' || c == '\t'; }

// One FNV-1a round: XOR the already folded byte into the hash, then multiply by the FNV prime.
FORCEINLINE ULONG64 FnvStep(ULONG64 value, UCHAR folded) { return (value ^ folded) * QVWARDEN_FNV_PRIME; }

}  // namespace

BOOLEAN NormalizeDomainName(const UCHAR* name, SIZE_T length, const UCHAR** start, SIZE_T* normalizedLength) {
    *start = name;
    *normalizedLength = 0;
    // A null or empty input leaves *start at name and the length at 0.
    if (name == NULL || length == 0) return FALSE;
    SIZE_T begin = 0;
    while (begin < length && IsBlank(name[begin])) ++begin;
    SIZE_T end = length;
    while (end > begin && IsBlank(name[end - 1])) --end;
    // Only one dot is dropped, so "c.d.." keeps "c.d."; the blanks are trimmed again so that "c.d
    // . " ends as "c.d".
    if (end > begin && name[end - 1] == '.') --end;
    while (end > begin && IsBlank(name[end - 1])) --end;
    // The length limit is tested after trimming, so " " plus 253 letters plus ". " still passes as
    // 253 bytes.
    if (end == begin || end - begin > QVWARDEN_MAX_DOMAIN_LENGTH) return FALSE;
    *start = name + begin;
    *normalizedLength = end - begin;
    return TRUE;
}

ULONG DomainWalkOffsets(const UCHAR* name, SIZE_T length, USHORT offsets[DOMAIN_WALK_MAX_TESTS]) {
    ULONG dots = 0;
    // The dots of the whole name are counted once; each step below drops one, so `dots` always
    // counts the dots at or after `current`.
    for (SIZE_T i = 0; i < length; ++i) dots += name[i] == '.';
    ULONG count = 0;
    SIZE_T current = 0;
    while (count < DOMAIN_WALK_MAX_TESTS) {
        // The cast cannot truncate, because `length` is at most 253.
        offsets[count++] = static_cast<USHORT>(current);
        // With one dot or none left, the next name would be a single label, which is never tested.
        if (dots < 2) break;
        SIZE_T dot = current;
        while (name[dot] != '.') ++dot;  // exists: the current name holds at least two dots
        // A dot at the last byte would start an empty name, so the walk ends there instead.
        if (dot == length - 1) break;
        current = dot + 1;
        --dots;
    }
    return count;
}

// Trace for "a.b.c.d" with offsets {0,2,4} and count 3: start1=2, start2=4, start3=7. Bytes 0-1
// feed a, bytes 2-3 feed a and b, bytes 4-6 feed a, b and c, and the last loop runs zero times.
VOID DomainWalkH1(const UCHAR* name, SIZE_T length, const USHORT* offsets, ULONG count, ULONG64* h1) {
    // Chains that are not asked for start at the end and so never run.
    const SIZE_T start1 = count > 1 ? offsets[1] : length;
    const SIZE_T start2 = count > 2 ? offsets[2] : length;
    const SIZE_T start3 = count > 3 ? offsets[3] : length;
    ULONG64 a = QVWARDEN_FNV_OFFSET_BASIS, b = a, c = a, d = a;
    // The offsets must be ascending, so each later chain starts inside the span of the earlier
    // ones.
    SIZE_T i = offsets[0];
    for (; i < start1; ++i) a = FnvStep(a, QvWardenFoldAscii(name[i]));
    for (; i < start2; ++i) {
        const UCHAR folded = QvWardenFoldAscii(name[i]);
        a = FnvStep(a, folded);
        b = FnvStep(b, folded);
    }
    for (; i < start3; ++i) {
        const UCHAR folded = QvWardenFoldAscii(name[i]);
        a = FnvStep(a, folded);
        b = FnvStep(b, folded);
        c = FnvStep(c, folded);
    }
    for (; i < length; ++i) {
        const UCHAR folded = QvWardenFoldAscii(name[i]);
        a = FnvStep(a, folded);
        b = FnvStep(b, folded);
        c = FnvStep(c, folded);
        d = FnvStep(d, folded);
    }
    const ULONG64 results[DOMAIN_WALK_GROUP] = {a, b, c, d};
    // Only the first `count` entries of h1 are written.
    for (ULONG j = 0; j < count; ++j) h1[j] = results[j];
}
