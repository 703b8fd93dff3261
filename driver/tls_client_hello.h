// The server names of a TLS ClientHello (RFC 6066 server_name), read by a strict walk of the message
// and looked up in the domain set. Used by the stream callout (TLS over TCP) and QUIC Initial
// decryption. Reads only; every length is checked against the end of the body.
#pragma once

#include "driver/kernel/kernel.h"

// `body` is the ClientHello after its 4-byte handshake header. TRUE when a host name is in the domain
// set (its block event has been queued by the lookup). *clean (cleared on entry) is set only on a FALSE
// return after a strict walk in which at least one name was looked up and nothing odd was seen (a
// single server_name extension, one host_name entry, no "_", no address, list length matching the
// extension); after a block it carries the clean state reached so far.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    ParseClientHello(_In_reads_bytes_(length) const UCHAR* body, SIZE_T length, ULONG direction, _Out_ BOOLEAN* clean);
