// The classify entry points of the eight callouts, one per registration version (the filter record's
// type differs), and the two verdict operations every classify function uses. They run at up to
// DISPATCH_LEVEL on any processor.
#pragma once

#include "driver/kernel/kernel.h"

#define QVWARDEN_CLASSIFY_ENTRY(name)                                                                               \
    VOID NTAPI name(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, \
                    PVOID layerData, const VOID* classifyContext, const FWPS_FILTER1* filter, UINT64 flowContext,   \
                    FWPS_CLASSIFY_OUT0* classifyOut);                                                               \
    VOID NTAPI name(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, \
                    PVOID layerData, const VOID* classifyContext, const FWPS_FILTER2* filter, UINT64 flowContext,   \
                    FWPS_CLASSIFY_OUT0* classifyOut)

// Connection authorization (classify_auth.cpp).
_IRQL_requires_max_(DISPATCH_LEVEL) QVWARDEN_CLASSIFY_ENTRY(ClassifyAuthV4);
_IRQL_requires_max_(DISPATCH_LEVEL) QVWARDEN_CLASSIFY_ENTRY(ClassifyAuthV6);
// Stream and datagram inspection (both families each).
_IRQL_requires_max_(DISPATCH_LEVEL) QVWARDEN_CLASSIFY_ENTRY(ClassifyStream);
_IRQL_requires_max_(DISPATCH_LEVEL) QVWARDEN_CLASSIFY_ENTRY(ClassifyDatagram);

// Permits unless a block is already set or the write right is missing, so a stronger verdict stays.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID ClassifyPermit(_Inout_opt_ FWPS_CLASSIFY_OUT0* classifyOut);

// With the write right: a hard block that lower filters cannot override (the right is cleared).
// Without it: turns an existing permit into a block (a veto).
_IRQL_requires_max_(DISPATCH_LEVEL) VOID ClassifyBlock(_Inout_opt_ FWPS_CLASSIFY_OUT0* classifyOut);
