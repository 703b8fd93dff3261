// The address rule table: up to 4096 allow/block rules by direction, family, addresses, ports and
// protocol, each with an optional expiry. The most specific matching rule decides a connection; allow
// wins a tie. Everything, including matching at DISPATCH_LEVEL, runs under the state's rule lock; the
// counters are written atomically so the classify can skip the table while it is empty.
#pragma once

#include "driver/include/qvwarden_device.h"
#include "driver/kernel/kernel.h"

#pragma pack(push, 1)
typedef struct _RULE_SLOT {
    UCHAR InUse;  // 0: free, and the whole slot is zero
    _IP_RULE Rule;
} RULE_SLOT, *PRULE_SLOT;
#pragma pack(pop)
static_assert(sizeof(_RULE_SLOT) == 81);

// What the match needs of a connection. Addresses as in _IP_RULE (IPv4 in the first four bytes).
typedef struct _CONNECTION_TUPLE {
    ULONG Direction;  // IP_RULE_DIRECTION_INBOUND or _OUTBOUND
    ULONG Family;     // IP_RULE_FAMILY_IPV4 or _IPV6
    BOOLEAN HasProtocol;
    UCHAR Protocol;
    BOOLEAN HasLocalPort;
    USHORT LocalPort;
    BOOLEAN HasRemotePort;
    USHORT RemotePort;
    BOOLEAN HasLocalAddress;
    UCHAR LocalAddress[16];
    BOOLEAN HasRemoteAddress;
    UCHAR RemoteAddress[16];
} CONNECTION_TUPLE, *PCONNECTION_TUPLE;

// The verdicts of RuleTableMatch, the same values as the rule actions.
inline constexpr ULONG RULE_VERDICT_BLOCK = IP_RULE_ACTION_BLOCK;
inline constexpr ULONG RULE_VERDICT_ALLOW = IP_RULE_ACTION_ALLOW;

// At load: the rule lock, 4096 zeroed slots, counters 0. On failure the capacity is 0 and
// STATUS_INSUFFICIENT_RESOURCES is returned.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RuleTableInitialize(VOID);

// At unload: frees the slots; capacity and counters 0.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID RuleTableFree(VOID);

// IOCTL_ADD_IP_RULES: an _IP_RULE_REQUEST. Adds new rules in the lowest free slots and replaces rules
// whose id is present; a refused request changes nothing.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    RuleTableAdd(_In_reads_bytes_opt_(inputLength) const VOID* buffer, ULONG inputLength);

// IOCTL_REMOVE_IP_RULES: an _IP_RULE_REMOVE_REQUEST; unknown ids are ignored.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    RuleTableRemove(_In_reads_bytes_opt_(inputLength) const VOID* buffer, ULONG inputLength);

// IOCTL_GET_IP_RULE_COUNTS: an _IP_RULE_COUNTS whose last field is what this request purged;
// *bytesReturned is 16 on success, else 0.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS RuleTableGetCounts(_Out_writes_bytes_opt_(outputLength) PVOID output,
                                                                ULONG outputLength, _Out_ ULONG* bytesReturned);

// IOCTL_CLEAR_IP_RULES: every slot zeroed, counters 0.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS RuleTableClear(VOID);

// TRUE with *verdict RULE_VERDICT_BLOCK or RULE_VERDICT_ALLOW when some live rule matches.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN RuleTableMatch(_In_ const CONNECTION_TUPLE* tuple, _Out_ ULONG* verdict);

_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN RuleMatches(_In_ const IP_RULE* rule, _In_ const CONNECTION_TUPLE* tuple);

// `now`: system time, 100-ns units since 1601.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN ValidateIpRule(_In_ const IP_RULE* rule, LONG64 now);

// Zero-fills every live slot whose expiry is above 0 and not later than `now`; returns how many.
// Caller holds the rule lock.
_Requires_lock_held_(g_DriverState->RuleLock) ULONG PurgeExpiredRules(LONG64 now);

// Recomputes the live, block and allow counters (and copies them into `counts` when given; its last
// field is left alone). Caller holds the rule lock.
_Requires_lock_held_(g_DriverState->RuleLock) VOID RecountRules(_Out_opt_ IP_RULE_COUNTS* counts);
