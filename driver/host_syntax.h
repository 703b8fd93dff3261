// The syntax test every parser applies to a host name before it is looked up: dotted quads are
// addresses and never looked up, everything else must be labels of host characters. Pure byte work.
#pragma once

#include "driver/kernel/kernel.h"

typedef enum _HOST_SYNTAX {
    HostSyntaxInvalid = 0,
    HostSyntaxAddress = 1,  // four decimal numbers up to 255, 1 to 3 digits each
    HostSyntaxName = 2,     // 1 to 253 bytes of labels of 1 to 63 letters, digits, "-", "_", no "-" at an end
} HOST_SYNTAX;

// One trailing "." is ignored for the test (a lone "." is invalid).
_IRQL_requires_max_(DISPATCH_LEVEL) HOST_SYNTAX
    ClassifyHostSyntax(_In_reads_bytes_(length) const UCHAR* name, SIZE_T length);

// The same test without the 253-byte limit, for a DNS question name, which its wire form already
// bounds (at most 254 bytes as text).
_IRQL_requires_max_(DISPATCH_LEVEL) HOST_SYNTAX
    ClassifyHostLabels(_In_reads_bytes_(length) const UCHAR* name, SIZE_T length);
