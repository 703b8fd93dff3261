// The two verdict operations of every classify function. A verdict never overrides a stronger one:
// permit leaves an existing block alone, and block takes the write right away so that lower filters
// cannot turn it back into a permit.
#include "driver/classify_functions.h"

VOID ClassifyPermit(FWPS_CLASSIFY_OUT0* classifyOut) {
    if (classifyOut == NULL || classifyOut->actionType == FWP_ACTION_BLOCK) return;
    if ((classifyOut->rights & FWPS_RIGHT_ACTION_WRITE) == 0) return;
    classifyOut->actionType = FWP_ACTION_PERMIT;
}

VOID ClassifyBlock(FWPS_CLASSIFY_OUT0* classifyOut) {
    if (classifyOut == NULL) return;
    if ((classifyOut->rights & FWPS_RIGHT_ACTION_WRITE) != 0) {
        classifyOut->actionType = FWP_ACTION_BLOCK;
        classifyOut->rights &= ~(UINT32)FWPS_RIGHT_ACTION_WRITE;
    } else if (classifyOut->actionType == FWP_ACTION_PERMIT) {
        classifyOut->actionType = FWP_ACTION_BLOCK;
    }
}
