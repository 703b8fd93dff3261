// Connection authorization at the connect and recv-accept layers: a matching allow rule permits, a
// matching block rule blocks (no block event), and otherwise a remote address in the IP set blocks
// and queues a block event. Everything else is permitted, as is everything while filtering is off.
// The two counters are read first, so that an empty rule table and IP set cost two atomic reads.
#include "driver/classify_auth.h"

#include "driver/classify_functions.h"
#include "driver/classify_values.h"
#include "driver/driver_state.h"
#include "driver/in_flight_callbacks.h"

namespace {

// The connect and recv-accept layers of both families share these indexes.
constexpr UINT32 kLocalAddress = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS;
constexpr UINT32 kLocalPort = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_PORT;
constexpr UINT32 kProtocol = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL;
constexpr UINT32 kRemoteAddress = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS;
constexpr UINT32 kRemotePort = FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT;
// Protocol values wider than a byte count only up to 255; a larger 16- or 32-bit value leaves
// HasProtocol FALSE instead of being cut down, so 0x106 is never read as 6.
constexpr UINT32 kMaxProtocol = 255;

// These two getters let one ClassifyAuthorization serve both families. The V4 and V6 wrappers each
// pass their own pair.
typedef BOOLEAN (*REMOTE_KEY_GETTER)(const FWPS_INCOMING_VALUES0* values, IP_KEY* key);
typedef BOOLEAN (*TUPLE_GETTER)(const FWPS_INCOMING_VALUES0* values, ULONG direction, CONNECTION_TUPLE* tuple);

// An address of the tuple: present and not all zero (an unspecified address matches no rule).
BOOLEAN CopyTupleAddress(const FWPS_INCOMING_VALUES0* values, UINT32 index, BOOLEAN isV6, UCHAR* address) {
    // Four bytes are checked for IPv4 and sixteen for IPv6. A missing, mistyped or all-zero
    // address gives FALSE, which clears the tuple's HasLocalAddress or HasRemoteAddress flag.
    return CopyAddress(values, index, isV6, address) && !IsZeroAddress(address, isV6 ? 16 : 4);
}

// Ports and protocol, the same for both families.
VOID FillPortsAndProtocol(const FWPS_INCOMING_VALUES0* values, CONNECTION_TUPLE* tuple) {
    // Each field is set only when the layer supplies it with the expected type. Otherwise its Has
    // flag keeps the FALSE left by the getter's RtlZeroMemory, and the rule table can ignore it.
    // The protocol is tried as UINT8, then UINT16, then UINT32.
    if (const FWP_VALUE0* port = ValueOf(values, kLocalPort, FWP_UINT16)) {
        tuple->HasLocalPort = TRUE;
        tuple->LocalPort = port->uint16;
    }
    if (const FWP_VALUE0* port = ValueOf(values, kRemotePort, FWP_UINT16)) {
        tuple->HasRemotePort = TRUE;
        tuple->RemotePort = port->uint16;
    }
    if (const FWP_VALUE0* protocol = ValueOf(values, kProtocol, FWP_UINT8)) {
        tuple->HasProtocol = TRUE;
        tuple->Protocol = protocol->uint8;
    } else if (const FWP_VALUE0* protocol16 = ValueOf(values, kProtocol, FWP_UINT16)) {
        if (protocol16->uint16 <= kMaxProtocol) {
            tuple->HasProtocol = TRUE;
            tuple->Protocol = (UCHAR)protocol16->uint16;
        }
    } else if (const FWP_VALUE0* protocol32 = ValueOf(values, kProtocol, FWP_UINT32)) {
        if (protocol32->uint32 <= kMaxProtocol) {
            tuple->HasProtocol = TRUE;
            tuple->Protocol = (UCHAR)protocol32->uint32;
        }
    }
}

// Rules are consulted before the IP set. Only an ALLOW or BLOCK verdict from a match ends the
// decision. No match, a tuple that cannot be built, or any other verdict falls through to the IP
// set lookup.
VOID DecideAuthorization(PDRIVER_STATE state, const FWPS_INCOMING_VALUES0* values, FWPS_CLASSIFY_OUT0* classifyOut,
                         ULONG direction, REMOTE_KEY_GETTER getKey, TUPLE_GETTER getTuple) {
    if (ReadNoFence(&state->LiveRules) > 0) {
        CONNECTION_TUPLE tuple;
        ULONG verdict = 0;
        // getTuple is FALSE when the remote address is missing or unspecified, so such connections
        // never reach RuleTableMatch. verdict starts at 0 so it equals neither verdict constant
        // unless a match sets it.
        if (getTuple(values, direction, &tuple) && RuleTableMatch(&tuple, &verdict)) {
            if (verdict == RULE_VERDICT_ALLOW) {
                ClassifyPermit(classifyOut);
                return;
            }
            if (verdict == RULE_VERDICT_BLOCK) {
                ClassifyBlock(classifyOut);
                return;
            }
        }
    }
    if (ReadNoFence(&state->IpItems) > 0) {
        IP_KEY key;
        if (getKey(values, &key) && IsBlockedIpAddress(&key, direction)) ClassifyBlock(classifyOut);
    }
    ClassifyPermit(classifyOut);
}

VOID ClassifyAuthorization(const FWPS_INCOMING_VALUES0* values, FWPS_CLASSIFY_OUT0* classifyOut,
                           FWPS_BUILTIN_LAYERS recvAcceptLayer, REMOTE_KEY_GETTER getKey, TUPLE_GETTER getTuple) {
    // Every path, including the NULL-state one, pairs EnterCallback with LeaveCallback before
    // returning.
    EnterCallback();
    PDRIVER_STATE state = g_DriverState;
    if (state == NULL) {
        LeaveCallback();
        ClassifyPermit(classifyOut);
        return;
    }
    if (classifyOut != NULL) {
        // Only the recv-accept layer given by the wrapper counts as inbound. The connect layer,
        // any other layer and NULL values all count as outbound.
        const ULONG direction = values != NULL && values->layerId == recvAcceptLayer ? IP_RULE_DIRECTION_INBOUND
                                                                                     : IP_RULE_DIRECTION_OUTBOUND;
        // An earlier BLOCK is passed to ClassifyPermit rather than re-decided; the
        // ExistingBlockIsKept test expects the final action to stay BLOCK.
        if (ReadNoFence(&state->FilteringActive) == 0 || ReadNoFence(&state->Unloading) != 0 ||
            classifyOut->actionType == FWP_ACTION_BLOCK) {
            ClassifyPermit(classifyOut);
        } else if (ReadNoFence(&state->IpItems) <= 0 && ReadNoFence(&state->LiveRules) <= 0) {
            ClassifyPermit(classifyOut);
        } else {
            DecideAuthorization(state, values, classifyOut, direction, getKey, getTuple);
        }
    }
    LeaveCallback();
}

VOID ClassifyAuthV4(const FWPS_INCOMING_VALUES0* values, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyAuthorization(values, classifyOut, FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4, GetRemoteIpKeyV4,
                          GetConnectionTupleV4);
}

VOID ClassifyAuthV6(const FWPS_INCOMING_VALUES0* values, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyAuthorization(values, classifyOut, FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6, GetRemoteIpKeyV6,
                          GetConnectionTupleV6);
}

}  // namespace

BOOLEAN GetRemoteIpKeyV4(const FWPS_INCOMING_VALUES0* values, IP_KEY* key) {
    // The key is zeroed first, so bytes past the fourth and IsV6 are 0 whatever the outcome.
    RtlZeroMemory(key, sizeof(*key));
    if (values == NULL ||
        (values->layerId != FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 && values->layerId != FWPS_LAYER_ALE_AUTH_CONNECT_V4)) {
        return FALSE;
    }
    const FWP_VALUE0* remote = ValueOf(values, kRemoteAddress, FWP_UINT32);
    if (remote == NULL || remote->uint32 == 0) return FALSE;
    // The host-order value, stored little-endian: 1.2.3.4 becomes the bytes 4, 3, 2, 1.
    const UINT32 address = remote->uint32;
    // For 0x01020304, i = 0 takes the low byte 0x04, and i = 3 takes the high byte 0x01.
    for (ULONG i = 0; i < 4; ++i) key->Bytes[i] = (UCHAR)(address >> (8 * i));
    return TRUE;
}

BOOLEAN GetRemoteIpKeyV6(const FWPS_INCOMING_VALUES0* values, IP_KEY* key) {
    RtlZeroMemory(key, sizeof(*key));
    if (values == NULL ||
        (values->layerId != FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6 && values->layerId != FWPS_LAYER_ALE_AUTH_CONNECT_V6)) {
        return FALSE;
    }
    // CopyAddressV6 fills all 16 key bytes; the :: address is then refused.
    if (!CopyAddressV6(values, kRemoteAddress, key->Bytes) || IsZeroAddress(key->Bytes, 16)) return FALSE;
    key->IsV6 = 1;
    return TRUE;
}

// Direction and Family are set even when FALSE is returned. Unlike the IP key, the tuple's IPv4
// addresses are first octet first.
BOOLEAN GetConnectionTupleV4(const FWPS_INCOMING_VALUES0* values, ULONG direction, CONNECTION_TUPLE* tuple) {
    RtlZeroMemory(tuple, sizeof(*tuple));
    tuple->Direction = direction;
    tuple->Family = IP_RULE_FAMILY_IPV4;
    tuple->HasLocalAddress = CopyTupleAddress(values, kLocalAddress, FALSE, tuple->LocalAddress);
    tuple->HasRemoteAddress = CopyTupleAddress(values, kRemoteAddress, FALSE, tuple->RemoteAddress);
    FillPortsAndProtocol(values, tuple);
    // Only the remote address is required. A missing local address, port or protocol still lets
    // rules match on the fields that are present.
    return tuple->HasRemoteAddress;
}

BOOLEAN GetConnectionTupleV6(const FWPS_INCOMING_VALUES0* values, ULONG direction, CONNECTION_TUPLE* tuple) {
    RtlZeroMemory(tuple, sizeof(*tuple));
    tuple->Direction = direction;
    tuple->Family = IP_RULE_FAMILY_IPV6;
    tuple->HasLocalAddress = CopyTupleAddress(values, kLocalAddress, TRUE, tuple->LocalAddress);
    tuple->HasRemoteAddress = CopyTupleAddress(values, kRemoteAddress, TRUE, tuple->RemoteAddress);
    FillPortsAndProtocol(values, tuple);
    return tuple->HasRemoteAddress;
}

// The FWPS_FILTER1 and FWPS_FILTER2 classify signatures both drop metadata, layer data, context,
// filter and flow, and forward to the two-argument overload in the anonymous namespace.
VOID NTAPI ClassifyAuthV4(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0*, PVOID,
                          const VOID*, const FWPS_FILTER1*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyAuthV4(inFixedValues, classifyOut);
}

VOID NTAPI ClassifyAuthV4(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0*, PVOID,
                          const VOID*, const FWPS_FILTER2*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyAuthV4(inFixedValues, classifyOut);
}

VOID NTAPI ClassifyAuthV6(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0*, PVOID,
                          const VOID*, const FWPS_FILTER1*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyAuthV6(inFixedValues, classifyOut);
}

VOID NTAPI ClassifyAuthV6(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0*, PVOID,
                          const VOID*, const FWPS_FILTER2*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyAuthV6(inFixedValues, classifyOut);
}
