// Reading the incoming values a classify call is given: a field of the expected type, and the local
// and remote addresses in network byte order. Shared by the authorization and datagram callouts.
#pragma once

#include "driver/kernel/kernel.h"

// The value at `index` when the layer has that field and it holds `type`, else NULL.
_IRQL_requires_max_(DISPATCH_LEVEL) inline const FWP_VALUE0* ValueOf(const FWPS_INCOMING_VALUES0* values, UINT32 index,
                                                                     FWP_DATA_TYPE type) {
    if (values == NULL || values->incomingValue == NULL || values->valueCount <= index) return NULL;
    const FWP_VALUE0* value = &values->incomingValue[index].value;
    return value->type == type ? value : NULL;
}

// An IPv4 address field (a host-order UINT32) as its four bytes, most significant first.
_IRQL_requires_max_(DISPATCH_LEVEL) inline BOOLEAN
    CopyAddressV4(const FWPS_INCOMING_VALUES0* values, UINT32 index, _Out_writes_bytes_(4) UCHAR* address) {
    const FWP_VALUE0* value = ValueOf(values, index, FWP_UINT32);
    if (value == NULL) return FALSE;
    for (ULONG i = 0; i < 4; ++i) address[i] = (UCHAR)(value->uint32 >> (24 - 8 * i));
    return TRUE;
}

// An IPv6 address field as its sixteen bytes.
_IRQL_requires_max_(DISPATCH_LEVEL) inline BOOLEAN
    CopyAddressV6(const FWPS_INCOMING_VALUES0* values, UINT32 index, _Out_writes_bytes_(16) UCHAR* address) {
    const FWP_VALUE0* value = ValueOf(values, index, FWP_BYTE_ARRAY16_TYPE);
    if (value == NULL || value->byteArray16 == NULL) return FALSE;
    RtlCopyMemory(address, value->byteArray16->byteArray16, 16);
    return TRUE;
}

// The address of either family: 16 bytes for IPv6, else 4.
_IRQL_requires_max_(DISPATCH_LEVEL) inline BOOLEAN
    CopyAddress(const FWPS_INCOMING_VALUES0* values, UINT32 index, BOOLEAN isV6,
                _Out_writes_bytes_(isV6 ? 16 : 4) UCHAR* address) {
    return isV6 ? CopyAddressV6(values, index, address) : CopyAddressV4(values, index, address);
}

_IRQL_requires_max_(DISPATCH_LEVEL) inline BOOLEAN
    IsZeroAddress(_In_reads_bytes_(length) const UCHAR* address, SIZE_T length) {
    for (SIZE_T i = 0; i < length; ++i) {
        if (address[i] != 0) return FALSE;
    }
    return TRUE;
}
