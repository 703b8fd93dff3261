// The question names of a DNS query, read from a UDP datagram or a message of DNS over TCP and looked
// up in the domain set. Compression pointers are followed only backwards, to positions read earlier as
// length bytes, a few times per name, so no crafted message can loop or read outside itself.
#pragma once

#include "driver/kernel/kernel.h"

// A DNS header plus the shortest question.
inline constexpr SIZE_T DNS_MIN_QUERY_LENGTH = 17;

// TRUE when a question name of the standard query `message` is in the domain set (the lookup queued its
// block event). *nameSeen (cleared on entry) tells that at least one valid name was looked up.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    ExtractDnsQueryNames(_In_reads_bytes_(length) const UCHAR* message, SIZE_T length, ULONG direction,
                         _Out_ BOOLEAN* nameSeen);
