// Connection authorization: the helpers that read a connect or recv-accept layer's values into the
// rule table's tuple and the IP set's key. A value counts only when the layer supplies it (more values
// than its index) with the expected type.
#pragma once

#include "driver/policy_store.h"
#include "driver/rule_table.h"

// The remote address of an IPv4 authorization as the IP set's key: its host-order value. FALSE at
// another layer, or for a missing, mistyped or unspecified (0.0.0.0) address.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    GetRemoteIpKeyV4(_In_opt_ const FWPS_INCOMING_VALUES0* values, _Out_ IP_KEY* key);
// The same for IPv6 (the 16 bytes; the unspecified address :: gives FALSE).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    GetRemoteIpKeyV6(_In_opt_ const FWPS_INCOMING_VALUES0* values, _Out_ IP_KEY* key);

// The connection as the rule table matches it (IPv4 addresses first octet first). TRUE only when the
// remote address is present.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    GetConnectionTupleV4(_In_opt_ const FWPS_INCOMING_VALUES0* values, ULONG direction, _Out_ CONNECTION_TUPLE* tuple);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    GetConnectionTupleV6(_In_opt_ const FWPS_INCOMING_VALUES0* values, ULONG direction, _Out_ CONNECTION_TUPLE* tuple);
