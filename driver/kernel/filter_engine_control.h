// What the driver host and the tests steer in the user-space filtering engine: the base filtering
// engine's state (whose changes reach the subscribers on the calling thread), failures injected into
// its routines, the objects it holds, and classify calls dispatched to the registered callouts. Hosted
// code only; the driver never includes this.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/kernel/kernel.h"

namespace qvsky::kernel {

enum class FilteringCall {
    EngineOpen,
    EngineClose,
    TransactionBegin,
    TransactionCommit,
    ProviderAdd,
    SubLayerAdd,
    CalloutAdd,
    FilterAdd,
    CalloutRegister,
    CalloutUnregister,
    BfeSubscribe,
    BfeUnsubscribe,
};

// After `skip` more calls of `call` succeed as usual, the next `times` fail with `status` and change
// nothing.
void FailFilteringCall(FilteringCall call, NTSTATUS status, unsigned times = 1, unsigned skip = 0);
// Calls of `call` since the last reset, failed ones included.
unsigned FilteringCallCount(FilteringCall call);

// Sets the engine's state and tells every subscriber, on this thread at PASSIVE_LEVEL. Any state but
// running ends every session: their objects go and their handles become stale (closing one answers
// STATUS_INVALID_HANDLE); while the engine is not running, opening a session fails with
// STATUS_DEVICE_NOT_READY. Run-time callout registrations survive, as they live in the kernel.
void SetBfeState(FWPM_SERVICE_STATE state);

struct ProviderRecord {
    GUID key{};
    std::string name;
    std::string description;
    UINT32 flags = 0;
    UINT32 dataSize = 0;
    bool hasServiceName = false;
};
struct SubLayerRecord {
    GUID key{};
    std::string name;
    std::string description;
    UINT32 flags = 0;
    std::optional<GUID> provider;
    UINT16 weight = 0;
};
struct CalloutRecord {
    GUID key{};
    std::string name;
    std::string description;
    UINT32 flags = 0;
    std::optional<GUID> provider;
    GUID layer{};
};
struct ConditionRecord {
    GUID field{};
    FWP_MATCH_TYPE match = FWP_MATCH_EQUAL;
    FWP_DATA_TYPE type = FWP_EMPTY;
    UINT64 value = 0;  // the integer types only
};
struct FilterRecord {
    UINT64 id = 0;
    GUID key{};
    std::string name;
    std::string description;
    UINT32 flags = 0;
    std::optional<GUID> provider;
    GUID layer{};
    GUID subLayer{};
    FWP_DATA_TYPE weightType = FWP_EMPTY;
    UINT64 weight = 0;
    std::vector<ConditionRecord> conditions;
    FWP_ACTION_TYPE action = 0;
    GUID calloutKey{};
};
// The committed objects of every session, in the order they were added.
struct EngineContents {
    std::vector<ProviderRecord> providers;
    std::vector<SubLayerRecord> subLayers;
    std::vector<CalloutRecord> callouts;
    std::vector<FilterRecord> filters;
    size_t openSessions = 0;
    size_t subscriptions = 0;
};
EngineContents FilteringEngineContents();

struct RegisteredCallout {
    GUID key{};
    UINT32 id = 0;
    UINT32 flags = 0;
    int version = 0;  // 1 or 2: the registration routine used
    bool hasNotify = false;
    bool hasFlowDelete = false;
};
std::vector<RegisteredCallout> RegisteredCallouts();

// The engine's decision for one classify at `values.layerId`, a simplified arbitration: the committed
// filters of that layer whose conditions the values meet are visited by sublayer weight and then filter
// weight, highest first. A callout action calls the registered callout (one that is not registered is
// skipped) with the filter's run-time record; a permit or block action sets itself while the write
// right is held. The output starts as `initial` (what higher-priority filters left); the walk ends at
// the first filter that leaves a permit or block, or once the write right is gone. Runs the callouts
// on this thread at its IRQL.
FWPS_CLASSIFY_OUT0 ClassifyAtLayer(const FWPS_INCOMING_VALUES0& values, const FWPS_CLASSIFY_OUT0& initial,
                                   const FWPS_INCOMING_METADATA_VALUES0* metadata = nullptr, PVOID layerData = nullptr);

}  // namespace qvsky::kernel
