// Stream and datagram classify entries that permit everything, so the four inspection callouts and
// their filters are in place before their inspection is.
#include "driver/classify_functions.h"

VOID NTAPI ClassifyStream(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, PVOID, const VOID*,
                          const FWPS_FILTER1*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyPermit(classifyOut);
}

VOID NTAPI ClassifyStream(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, PVOID, const VOID*,
                          const FWPS_FILTER2*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyPermit(classifyOut);
}

VOID NTAPI ClassifyDatagram(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, PVOID, const VOID*,
                            const FWPS_FILTER1*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyPermit(classifyOut);
}

VOID NTAPI ClassifyDatagram(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, PVOID, const VOID*,
                            const FWPS_FILTER2*, UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
    ClassifyPermit(classifyOut);
}
