// The user-space filtering engine: sessions with their transactions and objects, the base filtering
// engine's state and its subscribers, run-time callout registrations, and classify dispatch. It checks
// what the platform checks where a driver's mistake would show (missing provider, sublayer or callout
// object, duplicate keys, conditions a layer does not have, routines called above PASSIVE_LEVEL).
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "driver/kernel/filter_engine_control.h"
#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {
namespace {

// Arrays indexed by FilteringCall get one slot per call, treating BfeUnsubscribe as the highest
// value.
constexpr size_t kCallCount = static_cast<size_t>(FilteringCall::BfeUnsubscribe) + 1;
// Accepted by FwpmEngineOpen0 as the authentication service alongside RPC_C_AUTHN_WINNT; any other
// value is refused.
constexpr UINT32 kAuthnDefault = 0xFFFFFFFF;

// Objects carry their session and whether their transaction has committed; a session sees its own
// uncommitted objects, classify and other sessions only committed ones.
struct Owned {
    // Id of the session that added the object; dynamic objects are removed with their session even
    // when committed, and committed stays false while the adding transaction is open.
    UINT64 session = 0;
    bool dynamic = false;
    bool committed = false;
};

struct Provider : Owned {
    ProviderRecord record;
};
struct SubLayer : Owned {
    SubLayerRecord record;
};
struct Callout : Owned {
    CalloutRecord record;
};

// A filter keeps its run-time records (both versions share the layout) alive while a classify that
// found it still runs, after the filter itself may have gone.
struct FilterRuntime {
    // Record reported by FilteringEngineContents; the run-time structures below are derived from
    // it once, at add time.
    FilterRecord record;
    // Run-time layer id that ClassifyAtLayer compares with the incoming values' layerId.
    UINT16 layerId = 0;
    // Run-time conditions with layer field indexes; filter2.filterCondition points into this
    // vector, so it must not change after filter2 is built.
    std::vector<FWPS_FILTER_CONDITION0> conditions;
    FWPS_FILTER2 filter2{};
    // Byte copy of filter2, handed to version-1 callouts.
    FWPS_FILTER1 filter1{};
    // Backing store for filter2.weight.uint64, which points here for as long as the runtime lives.
    UINT64 weightStorage = 0;
};
struct Filter : Owned {
    std::shared_ptr<FilterRuntime> runtime;
    // Weight of the filter's sublayer when the filter was added; the primary sort key in
    // ClassifyAtLayer.
    UINT16 subLayerWeight = 0;
};

struct Registration {
    RegisteredCallout info;
    // Only the classify and notify pair of the version the callout registered with is set.
    FWPS_CALLOUT_CLASSIFY_FN1 classify1 = nullptr;
    FWPS_CALLOUT_CLASSIFY_FN2 classify2 = nullptr;
    FWPS_CALLOUT_NOTIFY_FN1 notify1 = nullptr;
    FWPS_CALLOUT_NOTIFY_FN2 notify2 = nullptr;
    // Classifies currently holding this registration; FwpsCalloutUnregisterById0 answers
    // STATUS_DEVICE_BUSY while it is above zero.
    int runningClassifies = 0;
};

struct Session {
    bool dynamic = false;
    // While true, objects this session adds stay uncommitted until commit or abort.
    bool inTransaction = false;
};

struct Subscription {
    FWPM_SERVICE_STATE_CHANGE_CALLBACK0 callback = nullptr;
    PVOID context = nullptr;
};

struct EngineState {
    // Guards every field except callbackLock; all Fwpm and Fwps entry points take it.
    std::mutex lock;
    FWPM_SERVICE_STATE bfeState = FWPM_SERVICE_RUNNING;
    // calls counts every entry per call; the next three arrays drive the injected failures in
    // Enter.
    std::array<unsigned, kCallCount> calls{};
    std::array<unsigned, kCallCount> skipsLeft{};
    std::array<unsigned, kCallCount> failuresLeft{};
    std::array<NTSTATUS, kCallCount> failureStatus{};
    // Ids start at 1, and a session or subscription handle is its id as a pointer value, so a NULL
    // handle never names one.
    UINT64 nextSession = 1;
    UINT64 nextFilterId = 1;
    UINT32 nextCalloutId = 1;
    UINT64 nextSubscription = 1;
    std::map<UINT64, Session> sessions;
    std::vector<Provider> providers;
    std::vector<SubLayer> subLayers;
    std::vector<Callout> callouts;
    std::vector<Filter> filters;
    // Shared pointers, so a classify can keep a registration alive after it is unregistered.
    std::vector<std::shared_ptr<Registration>> registrations;
    std::map<UINT64, Subscription> subscriptions;
    // Held while a subscriber's callback runs, so that unsubscribing waits for it.
    std::recursive_mutex callbackLock;
};

EngineState& TheEngine() {
    // Function-local static: one engine per process, built on first use.
    static EngineState engine;
    return engine;
}

struct LayerInfo {
    const GUID* key;
    UINT16 id;
    // Field index of the direction and protocol conditions; -1 when the layer has no such field.
    int directionField;
    int protocolField;
};

// The only layers accepted for callouts and filters; FindLayer returns nullptr for any other key,
// which the add calls answer with STATUS_FWP_LAYER_NOT_FOUND.
constexpr LayerInfo kLayers[] = {
    {&FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4, -1,
     FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_PROTOCOL},
    {&FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6, -1,
     FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_PROTOCOL},
    {&FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPS_LAYER_ALE_AUTH_CONNECT_V4, -1, FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL},
    {&FWPM_LAYER_ALE_AUTH_CONNECT_V6, FWPS_LAYER_ALE_AUTH_CONNECT_V6, -1, FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_PROTOCOL},
    {&FWPM_LAYER_STREAM_V4, FWPS_LAYER_STREAM_V4, FWPS_FIELD_STREAM_V4_DIRECTION, -1},
    {&FWPM_LAYER_STREAM_V6, FWPS_LAYER_STREAM_V6, FWPS_FIELD_STREAM_V4_DIRECTION, -1},
    {&FWPM_LAYER_DATAGRAM_DATA_V4, FWPS_LAYER_DATAGRAM_DATA_V4, FWPS_FIELD_DATAGRAM_DATA_V4_DIRECTION,
     FWPS_FIELD_DATAGRAM_DATA_V4_IP_PROTOCOL},
    {&FWPM_LAYER_DATAGRAM_DATA_V6, FWPS_LAYER_DATAGRAM_DATA_V6, FWPS_FIELD_DATAGRAM_DATA_V4_DIRECTION,
     FWPS_FIELD_DATAGRAM_DATA_V4_IP_PROTOCOL},
};

const LayerInfo* FindLayer(const GUID& key) {
    for (const LayerInfo& layer : kLayers) {
        if (*layer.key == key) return &layer;
    }
    return nullptr;
}

// Only direction and IP protocol conditions are supported; any other field key, or a field the
// layer lacks, gives -1, which FwpmFilterAdd0 rejects.
int FieldIndex(const LayerInfo& layer, const GUID& field) {
    if (field == FWPM_CONDITION_DIRECTION) return layer.directionField;
    if (field == FWPM_CONDITION_IP_PROTOCOL) return layer.protocolField;
    return -1;
}

// Counts the call and answers an injected failure, if one is due. Caller holds the engine lock.
std::optional<NTSTATUS> Enter(EngineState& engine, FilteringCall call) {
    const size_t index = static_cast<size_t>(call);
    // Counted before any check, so failed and injected calls are counted too.
    ++engine.calls[index];
    // With no failure pending, skips are left untouched.
    if (engine.failuresLeft[index] == 0) return std::nullopt;
    // E.g. skip 2, times 1: calls one and two pass, call three fails with the set status, call
    // four passes again.
    if (engine.skipsLeft[index] > 0) {
        --engine.skipsLeft[index];
        return std::nullopt;
    }
    --engine.failuresLeft[index];
    return engine.failureStatus[index];
}

std::string Utf8Of(const WCHAR* text) {
    UNICODE_STRING counted;
    // Counts characters up to the terminator; TextOf then turns the counted string into a
    // std::string.
    RtlInitUnicodeString(&counted, text);
    return TextOf(&counted);
}

UINT64 SessionOf(HANDLE handle) { return static_cast<UINT64>(reinterpret_cast<uintptr_t>(handle)); }

// An object is visible to every session once committed, and before that only to the session that
// added it.
bool Visible(const Owned& object, UINT64 session) { return object.committed || object.session == session; }

template <typename Object, typename Key>
bool ExistsWithKey(const std::vector<Object>& objects, const Key& key, UINT64 session) {
    // Duplicates are judged among visible objects only, so another session's uncommitted object
    // does not block a key.
    return std::any_of(objects.begin(), objects.end(),
                       [&](const Object& object) { return Visible(object, session) && object.record.key == key; });
}

std::optional<GUID> OptionalKey(const GUID* key) { return key != nullptr ? std::optional<GUID>(*key) : std::nullopt; }

// The session of a valid handle while the engine runs, or the failure to answer.
std::optional<NTSTATUS> CheckSession(EngineState& engine, HANDLE handle, Session** session) {
    // Engine state is checked first, so a stopped engine answers STATUS_DEVICE_NOT_READY even for
    // an unknown handle.
    if (engine.bfeState != FWPM_SERVICE_RUNNING) return STATUS_DEVICE_NOT_READY;
    const auto found = engine.sessions.find(SessionOf(handle));
    if (found == engine.sessions.end()) return STATUS_INVALID_HANDLE;
    *session = &found->second;
    return std::nullopt;
}

Owned NewOwned(UINT64 sessionId, const Session& session) {
    Owned owned;
    owned.session = sessionId;
    owned.dynamic = session.dynamic;
    // Outside a transaction an object is committed as soon as it is added.
    owned.committed = !session.inTransaction;
    return owned;
}

std::shared_ptr<Registration> FindRegistration(EngineState& engine, const GUID& key) {
    for (const auto& registration : engine.registrations) {
        if (registration->info.key == key) return registration;
    }
    // nullptr when no callout with this key is registered.
    return nullptr;
}

// Tells the callout of a callout filter about the filter's arrival or departure.
NTSTATUS NotifyCallout(EngineState& engine, FilterRuntime& runtime, FWPS_CALLOUT_NOTIFY_TYPE type) {
    // Filters without the callout flag have no callout to tell.
    if ((runtime.record.action & FWP_ACTION_FLAG_CALLOUT) == 0) return STATUS_SUCCESS;
    const auto registration = FindRegistration(engine, runtime.record.calloutKey);
    // A callout filter whose callout is not registered yet is added or removed without notice.
    if (registration == nullptr) return STATUS_SUCCESS;
    // A version-2 registration gets filter2, a version-1 registration gets filter1.
    if (registration->notify2 != nullptr) return registration->notify2(type, &runtime.record.key, &runtime.filter2);
    if (registration->notify1 != nullptr) return registration->notify1(type, &runtime.record.key, &runtime.filter1);
    return STATUS_SUCCESS;
}

// Removes the objects that `remove` selects, filters first so that none outlives what it refers to.
template <typename Predicate>
void RemoveObjects(EngineState& engine, Predicate remove) {
    // Each removed filter gets a delete notification before it is erased; the callout's returned
    // status is ignored.
    for (auto it = engine.filters.begin(); it != engine.filters.end();) {
        if (remove(*it)) {
            NotifyCallout(engine, *it->runtime, FWPS_CALLOUT_NOTIFY_DELETE_FILTER);
            // Erasing drops only the engine's reference; a classify that already collected the
            // runtime keeps it alive.
            it = engine.filters.erase(it);
        } else {
            ++it;
        }
    }
    // Every object type derives from Owned, so the same predicate serves each list.
    std::erase_if(engine.callouts, remove);
    std::erase_if(engine.subLayers, remove);
    std::erase_if(engine.providers, remove);
}

void EndSession(EngineState& engine, UINT64 session) {
    RemoveObjects(engine, [session](const Owned& object) {
        // Removes the session's dynamic objects and anything left uncommitted by an open
        // transaction; committed non-dynamic objects outlive the session.
        return object.session == session && (object.dynamic || !object.committed);
    });
    engine.sessions.erase(session);
}

template <typename Record, typename Object>
std::vector<Record> CommittedRecords(const std::vector<Object>& objects) {
    std::vector<Record> records;
    for (const Object& object : objects) {
        if (object.committed) records.push_back(object.record);
    }
    return records;
}

// Conditions are ANDed; a filter without conditions matches everything at its layer.
bool ConditionsMet(const FilterRuntime& runtime, const FWPS_INCOMING_VALUES0& values) {
    for (const FWPS_FILTER_CONDITION0& condition : runtime.conditions) {
        // A field index beyond the supplied values, or no values at all, counts as a miss.
        if (condition.fieldId >= values.valueCount || values.incomingValue == nullptr) return false;
        const FWP_VALUE0& value = values.incomingValue[condition.fieldId].value;
        // Types must agree exactly: a UINT8 condition never matches a UINT16 value of the same
        // number.
        if (value.type != condition.conditionValue.type) return false;
        switch (value.type) {
            case FWP_UINT8:
                if (value.uint8 != condition.conditionValue.uint8) return false;
                break;
            case FWP_UINT16:
                if (value.uint16 != condition.conditionValue.uint16) return false;
                break;
            case FWP_UINT32:
                if (value.uint32 != condition.conditionValue.uint32) return false;
                break;
            // Other types never match; FwpmFilterAdd0 accepts none of them anyway.
            default:
                return false;
        }
    }
    return true;
}

UINT64 IntegerOf(const FWP_VALUE0& value) {
    switch (value.type) {
        case FWP_UINT8:
            return value.uint8;
        case FWP_UINT16:
            return value.uint16;
        case FWP_UINT32:
            return value.uint32;
        case FWP_UINT64:
            // A UINT64 value is held by pointer; a null pointer reads as 0.
            return value.uint64 != nullptr ? *value.uint64 : 0;
        default:
            // FWP_EMPTY and any other type read as 0, e.g. an empty filter weight.
            return 0;
    }
}

}  // namespace

// Replaces earlier settings for this call; times of 0 turns its injection off.
void FailFilteringCall(FilteringCall call, NTSTATUS status, unsigned times, unsigned skip) {
    Locked(TheEngine(), [&](EngineState& engine) {
        engine.skipsLeft[static_cast<size_t>(call)] = skip;
        engine.failuresLeft[static_cast<size_t>(call)] = times;
        engine.failureStatus[static_cast<size_t>(call)] = status;
    });
}

unsigned FilteringCallCount(FilteringCall call) {
    return Locked(TheEngine(), [&](EngineState& engine) { return engine.calls[static_cast<size_t>(call)]; });
}

void SetBfeState(FWPM_SERVICE_STATE state) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "SetBfeState");
    EngineState& engine = TheEngine();
    std::vector<UINT64> subscribers;
    {
        std::lock_guard guard(engine.lock);
        // The state changes before sessions end, so new opens are already refused.
        engine.bfeState = state;
        if (state != FWPM_SERVICE_RUNNING) {
            while (!engine.sessions.empty()) EndSession(engine, engine.sessions.begin()->first);
        }
        // Ids are snapshotted under the lock; callbacks then run without engine.lock, so they may
        // call back into the engine.
        for (const auto& [id, subscription] : engine.subscriptions) subscribers.push_back(id);
    }
    // Held across every callback, so an unsubscribe on another thread waits for them to finish; it
    // is recursive, so a callback may unsubscribe on this thread.
    std::lock_guard callbacks(engine.callbackLock);
    for (UINT64 id : subscribers) {
        Subscription subscription;
        {
            std::lock_guard guard(engine.lock);
            const auto found = engine.subscriptions.find(id);
            if (found == engine.subscriptions.end()) continue;  // unsubscribed meanwhile
            subscription = found->second;
        }
        // Runs without engine.lock held.
        subscription.callback(subscription.context, state);
    }
}

EngineContents FilteringEngineContents() {
    return Locked(TheEngine(), [](EngineState& engine) {
        EngineContents contents;
        contents.providers = CommittedRecords<ProviderRecord>(engine.providers);
        contents.subLayers = CommittedRecords<SubLayerRecord>(engine.subLayers);
        contents.callouts = CommittedRecords<CalloutRecord>(engine.callouts);
        for (const Filter& filter : engine.filters) {
            // Uncommitted objects are left out; open sessions and subscriptions are counted
            // whatever they hold.
            if (filter.committed) contents.filters.push_back(filter.runtime->record);
        }
        contents.openSessions = engine.sessions.size();
        contents.subscriptions = engine.subscriptions.size();
        return contents;
    });
}

std::vector<RegisteredCallout> RegisteredCallouts() {
    return Locked(TheEngine(), [](EngineState& engine) {
        std::vector<RegisteredCallout> callouts;
        for (const auto& registration : engine.registrations) callouts.push_back(registration->info);
        return callouts;
    });
}

FWPS_CLASSIFY_OUT0 ClassifyAtLayer(const FWPS_INCOMING_VALUES0& values, const FWPS_CLASSIFY_OUT0& initial,
                                   const FWPS_INCOMING_METADATA_VALUES0* metadata, PVOID layerData) {
    EngineState& engine = TheEngine();
    // A matched filter, its pinned registration (null for plain filters) and its sort key.
    struct Step {
        std::shared_ptr<FilterRuntime> filter;
        std::shared_ptr<Registration> callout;
        UINT16 subLayerWeight;
    };
    std::vector<Step> steps;
    {
        std::lock_guard guard(engine.lock);
        for (const Filter& filter : engine.filters) {
            // Only committed filters at the incoming layer take part.
            if (!filter.committed || filter.runtime->layerId != values.layerId) continue;
            if (!ConditionsMet(*filter.runtime, values)) continue;
            std::shared_ptr<Registration> callout;
            if ((filter.runtime->record.action & FWP_ACTION_FLAG_CALLOUT) != 0) {
                callout = FindRegistration(engine, filter.runtime->record.calloutKey);
                // A callout filter whose callout is not registered is skipped.
                if (callout == nullptr) continue;
                // Pins the registration until the classify ends, so unregistering it answers busy
                // meanwhile.
                ++callout->runningClassifies;
            }
            // The shared runtime copy keeps the filter's records valid even if the filter is
            // deleted during the classify.
            steps.push_back({filter.runtime, callout, filter.subLayerWeight});
        }
    }
    // Higher sublayer weight first, then higher filter weight; ties keep engine order, e.g.
    // sublayer 10 weight 1 runs before sublayer 5 weight 100.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
        if (a.subLayerWeight != b.subLayerWeight) return a.subLayerWeight > b.subLayerWeight;
        return a.filter->record.weight > b.filter->record.weight;
    });

    // Starts from the caller's result and rights; callouts receive no classify context (nullptr)
    // and no flow context (0).
    FWPS_CLASSIFY_OUT0 out = initial;
    bool ended = false;
    for (const Step& step : steps) {
        // Steps after the end are skipped but stay in the list, so they are unpinned below.
        if (!ended) {
            if (step.callout != nullptr) {
                if (step.callout->classify2 != nullptr) {
                    step.callout->classify2(&values, metadata, layerData, nullptr, &step.filter->filter2, 0, &out);
                } else {
                    step.callout->classify1(&values, metadata, layerData, nullptr, &step.filter->filter1, 0, &out);
                }
            } else if ((out.rights & FWPS_RIGHT_ACTION_WRITE) != 0) {
                out.actionType = step.filter->record.action;
            }
            // Ends on a final block or permit, or once the write right is gone; e.g. a callout
            // that answers continue with the right kept lets lower filters run.
            ended = out.actionType == FWP_ACTION_BLOCK || out.actionType == FWP_ACTION_PERMIT ||
                    (out.rights & FWPS_RIGHT_ACTION_WRITE) == 0;
        }
    }
    // Unpins every collected callout, even those skipped after the end.
    std::lock_guard guard(engine.lock);
    for (const Step& step : steps) {
        if (step.callout != nullptr) --step.callout->runningClassifies;
    }
    return out;
}

// Only the state and the injection controls reset; sessions, objects, registrations and
// subscriptions stay.
void ResetFilteringControls() {
    Locked(TheEngine(), [](EngineState& engine) {
        engine.bfeState = FWPM_SERVICE_RUNNING;
        engine.calls = {};
        engine.skipsLeft = {};
        engine.failuresLeft = {};
        engine.failureStatus = {};
    });
}

}  // namespace qvsky::kernel

using namespace qvsky::kernel;

extern "C" {

NTSTATUS NTAPI FwpmEngineOpen0(const WCHAR* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                               const FWPM_SESSION0* session, HANDLE* engineHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmEngineOpen0");
    UNREFERENCED_PARAMETER(authIdentity);
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        // The injected failure is answered before any argument check.
        if (const auto failure = Enter(engine, FilteringCall::EngineOpen)) return *failure;
        // Only the local engine (no server name) is supported, and a handle pointer is required.
        if (engineHandle == NULL || serverName != NULL) return STATUS_INVALID_PARAMETER;
        if (authnService != RPC_C_AUTHN_WINNT && authnService != kAuthnDefault) return STATUS_INVALID_PARAMETER;
        if (engine.bfeState != FWPM_SERVICE_RUNNING) return STATUS_DEVICE_NOT_READY;
        // Session ids start at 1, so the returned handle is never NULL.
        const UINT64 id = engine.nextSession++;
        // operator[] creates the session, outside any transaction.
        engine.sessions[id].dynamic = session != NULL && (session->flags & FWPM_SESSION_FLAG_DYNAMIC) != 0;
        *engineHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI FwpmEngineClose0(HANDLE engineHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmEngineClose0");
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        if (const auto failure = Enter(engine, FilteringCall::EngineClose)) return *failure;
        // Unknown handles are refused before EndSession removes the session's objects.
        if (engine.sessions.count(SessionOf(engineHandle)) == 0) return STATUS_INVALID_HANDLE;
        EndSession(engine, SessionOf(engineHandle));
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmTransactionBegin0");
    UNREFERENCED_PARAMETER(flags);
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        if (const auto failure = Enter(engine, FilteringCall::TransactionBegin)) return *failure;
        Session* session = nullptr;
        if (const auto refused = CheckSession(engine, engineHandle, &session)) return *refused;
        // Transactions do not nest.
        if (session->inTransaction) return STATUS_FWP_TXN_IN_PROGRESS;
        session->inTransaction = true;
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI FwpmTransactionCommit0(HANDLE engineHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmTransactionCommit0");
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        if (const auto failure = Enter(engine, FilteringCall::TransactionCommit)) return *failure;
        Session* session = nullptr;
        if (const auto refused = CheckSession(engine, engineHandle, &session)) return *refused;
        if (!session->inTransaction) return STATUS_FWP_NO_TXN_IN_PROGRESS;
        session->inTransaction = false;
        const UINT64 id = SessionOf(engineHandle);
        // Generic lambda over each object list; everything the session added while the transaction
        // was open becomes visible to classify and to other sessions.
        auto commit = [id](auto& objects) {
            for (auto& object : objects) {
                if (object.session == id) object.committed = true;
            }
        };
        commit(engine.providers);
        commit(engine.subLayers);
        commit(engine.callouts);
        commit(engine.filters);
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI FwpmTransactionAbort0(HANDLE engineHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmTransactionAbort0");
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        Session* session = nullptr;
        if (const auto refused = CheckSession(engine, engineHandle, &session)) return *refused;
        if (!session->inTransaction) return STATUS_FWP_NO_TXN_IN_PROGRESS;
        session->inTransaction = false;
        const UINT64 id = SessionOf(engineHandle);
        // Removes only the session's uncommitted objects, filters first with delete notifications;
        // objects committed earlier stay.
        RemoveObjects(engine, [id](const Owned& object) { return object.session == id && !object.committed; });
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PVOID sd) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmProviderAdd0");
    UNREFERENCED_PARAMETER(sd);
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        if (const auto failure = Enter(engine, FilteringCall::ProviderAdd)) return *failure;
        Session* session = nullptr;
        if (const auto refused = CheckSession(engine, engineHandle, &session)) return *refused;
        if (provider == NULL) return STATUS_INVALID_PARAMETER;
        // A key already visible to this session is a duplicate.
        if (ExistsWithKey(engine.providers, provider->providerKey, SessionOf(engineHandle))) {
            return STATUS_FWP_ALREADY_EXISTS;
        }
        Provider added;
        static_cast<Owned&>(added) = NewOwned(SessionOf(engineHandle), *session);
        added.record.key = provider->providerKey;
        added.record.name = Utf8Of(provider->displayData.name);
        added.record.description = Utf8Of(provider->displayData.description);
        added.record.flags = provider->flags;
        // Only the size of the provider data is kept, and only whether a service name is present.
        added.record.dataSize = provider->providerData.size;
        added.record.hasServiceName = provider->serviceName != NULL;
        engine.providers.push_back(added);
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PVOID sd) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmSubLayerAdd0");
    UNREFERENCED_PARAMETER(sd);
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        if (const auto failure = Enter(engine, FilteringCall::SubLayerAdd)) return *failure;
        Session* session = nullptr;
        if (const auto refused = CheckSession(engine, engineHandle, &session)) return *refused;
        const UINT64 id = SessionOf(engineHandle);
        if (subLayer == NULL) return STATUS_INVALID_PARAMETER;
        // An optional provider must exist and be visible to this session.
        if (subLayer->providerKey != NULL && !ExistsWithKey(engine.providers, *subLayer->providerKey, id)) {
            return STATUS_FWP_PROVIDER_NOT_FOUND;
        }
        if (ExistsWithKey(engine.subLayers, subLayer->subLayerKey, id)) return STATUS_FWP_ALREADY_EXISTS;
        SubLayer added;
        static_cast<Owned&>(added) = NewOwned(id, *session);
        added.record.key = subLayer->subLayerKey;
        added.record.name = Utf8Of(subLayer->displayData.name);
        added.record.description = Utf8Of(subLayer->displayData.description);
        added.record.flags = subLayer->flags;
        added.record.provider = OptionalKey(subLayer->providerKey);
        // Copied later into each filter of this sublayer as its sort weight.
        added.record.weight = subLayer->weight;
        engine.subLayers.push_back(added);
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PVOID sd, UINT32* id) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmCalloutAdd0");
    UNREFERENCED_PARAMETER(sd);
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        if (const auto failure = Enter(engine, FilteringCall::CalloutAdd)) return *failure;
        Session* session = nullptr;
        if (const auto refused = CheckSession(engine, engineHandle, &session)) return *refused;
        const UINT64 sessionId = SessionOf(engineHandle);
        if (callout == NULL) return STATUS_INVALID_PARAMETER;
        if (callout->providerKey != NULL && !ExistsWithKey(engine.providers, *callout->providerKey, sessionId)) {
            return STATUS_FWP_PROVIDER_NOT_FOUND;
        }
        // The applicable layer must be one of kLayers.
        if (FindLayer(callout->applicableLayer) == nullptr) return STATUS_FWP_LAYER_NOT_FOUND;
        if (ExistsWithKey(engine.callouts, callout->calloutKey, sessionId)) return STATUS_FWP_ALREADY_EXISTS;
        Callout added;
        static_cast<Owned&>(added) = NewOwned(sessionId, *session);
        added.record.key = callout->calloutKey;
        added.record.name = Utf8Of(callout->displayData.name);
        added.record.description = Utf8Of(callout->displayData.description);
        added.record.flags = callout->flags;
        added.record.provider = OptionalKey(callout->providerKey);
        added.record.layer = callout->applicableLayer;
        engine.callouts.push_back(added);
        // Writes 0 when the callout is not yet registered.
        if (id != NULL) {
            // The management id is the run-time id once the callout is registered.
            const auto registration = FindRegistration(engine, callout->calloutKey);
            *id = registration != nullptr ? registration->info.id : 0;
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PVOID sd, UINT64* id) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmFilterAdd0");
    UNREFERENCED_PARAMETER(sd);
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        if (const auto failure = Enter(engine, FilteringCall::FilterAdd)) return *failure;
        Session* session = nullptr;
        if (const auto refused = CheckSession(engine, engineHandle, &session)) return *refused;
        const UINT64 sessionId = SessionOf(engineHandle);
        if (filter == NULL) return STATUS_INVALID_PARAMETER;
        const LayerInfo* layer = FindLayer(filter->layerKey);
        if (layer == nullptr) return STATUS_FWP_LAYER_NOT_FOUND;
        if (filter->providerKey != NULL && !ExistsWithKey(engine.providers, *filter->providerKey, sessionId)) {
            return STATUS_FWP_PROVIDER_NOT_FOUND;
        }
        // The sublayer is required and must be visible to this session.
        const auto subLayer = std::find_if(engine.subLayers.begin(), engine.subLayers.end(), [&](const SubLayer& s) {
            return Visible(s, sessionId) && s.record.key == filter->subLayerKey;
        });
        if (subLayer == engine.subLayers.end()) return STATUS_FWP_SUBLAYER_NOT_FOUND;

        const FWP_ACTION_TYPE action = filter->action.type;
        // A callout action needs a visible callout with that key declared for the filter's layer.
        if ((action & FWP_ACTION_FLAG_CALLOUT) != 0) {
            const bool found = std::any_of(engine.callouts.begin(), engine.callouts.end(), [&](const Callout& c) {
                return Visible(c, sessionId) && c.record.key == filter->action.calloutKey &&
                       c.record.layer == filter->layerKey;
            });
            if (!found) return STATUS_FWP_CALLOUT_NOT_FOUND;
        } else if (action != FWP_ACTION_BLOCK && action != FWP_ACTION_PERMIT) {
            return STATUS_FWP_INVALID_PARAMETER;
        }
        const FWP_DATA_TYPE weightType = filter->weight.type;
        if (weightType != FWP_EMPTY && weightType != FWP_UINT8 && weightType != FWP_UINT64) {
            return STATUS_FWP_INVALID_PARAMETER;
        }
        // A UINT64 weight must come with a value to read.
        if (weightType == FWP_UINT64 && filter->weight.uint64 == NULL) return STATUS_FWP_INVALID_PARAMETER;
        if (filter->numFilterConditions > 0 && filter->filterCondition == NULL) return STATUS_FWP_INVALID_PARAMETER;

        auto runtime = std::make_shared<FilterRuntime>();
        FilterRecord& record = runtime->record;
        // Conditions are checked while being converted; any rejected one returns before anything
        // is stored, and the runtime is dropped.
        for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
            const FWPM_FILTER_CONDITION0& condition = filter->filterCondition[i];
            const int field = FieldIndex(*layer, condition.fieldKey);
            const FWP_DATA_TYPE type = condition.conditionValue.type;
            if (field < 0 || condition.matchType != FWP_MATCH_EQUAL ||
                (type != FWP_UINT8 && type != FWP_UINT16 && type != FWP_UINT32)) {
                return STATUS_FWP_INVALID_PARAMETER;
            }
            // The record keeps the condition value widened to an integer for reporting.
            record.conditions.push_back(
                {condition.fieldKey, condition.matchType, type, IntegerOf(condition.conditionValue)});
            FWPS_FILTER_CONDITION0 runtimeCondition{};
            // The layer's field index, which ConditionsMet uses to index the incoming values.
            runtimeCondition.fieldId = static_cast<UINT16>(field);
            runtimeCondition.matchType = condition.matchType;
            runtimeCondition.conditionValue = condition.conditionValue;
            runtime->conditions.push_back(runtimeCondition);
        }

        // A value-initialized key asks the engine for one built from the next filter id; any other
        // key must not already be visible to this session.
        static const GUID kZeroKey{};
        record.key = filter->filterKey;
        if (record.key == kZeroKey) {
            record.key.Data1 = static_cast<ULONG>(engine.nextFilterId);
            record.key.Data4[7] = 0x5A;  // engine-assigned
        } else if (std::any_of(engine.filters.begin(), engine.filters.end(), [&](const Filter& f) {
                       return Visible(f, sessionId) && f.runtime->record.key == filter->filterKey;
                   })) {
            return STATUS_FWP_ALREADY_EXISTS;
        }
        // Equals nextFilterId, which moves only after a successful add, so failed adds use up no
        // ids.
        record.id = engine.nextFilterId;
        record.name = Utf8Of(filter->displayData.name);
        record.description = Utf8Of(filter->displayData.description);
        record.flags = filter->flags;
        record.provider = OptionalKey(filter->providerKey);
        record.layer = filter->layerKey;
        record.subLayer = filter->subLayerKey;
        record.weightType = weightType;
        record.weight = IntegerOf(filter->weight);
        record.action = action;
        if ((action & FWP_ACTION_FLAG_CALLOUT) != 0) record.calloutKey = filter->action.calloutKey;
        runtime->layerId = layer->id;
        // Callouts always see the weight as UINT64 through weightStorage, whatever type was
        // supplied; an empty weight becomes 0.
        runtime->weightStorage = record.weight;

        FWPS_FILTER2& filter2 = runtime->filter2;
        filter2.filterId = record.id;
        filter2.weight.type = FWP_UINT64;
        filter2.weight.uint64 = &runtime->weightStorage;
        // Sublayer weight as it was at add time.
        filter2.subLayerWeight = subLayer->record.weight;
        filter2.numFilterConditions = static_cast<UINT32>(runtime->conditions.size());
        // NULL when the filter has no conditions.
        filter2.filterCondition = runtime->conditions.empty() ? NULL : runtime->conditions.data();
        filter2.action.type = action;
        const auto registration = FindRegistration(engine, record.calloutKey);
        // 0 when the action's callout is not registered yet.
        filter2.action.calloutId = registration != nullptr ? registration->info.id : 0;
        filter2.context = filter->rawContext;
        // The two filter versions share their layout, so a byte copy gives the version-1 view.
        __builtin_memcpy(&runtime->filter1, &filter2, sizeof(filter2));

        // Notified before storing; a failing notify rejects the filter, leaving nothing stored and
        // the id unused.
        const NTSTATUS notified = NotifyCallout(engine, *runtime, FWPS_CALLOUT_NOTIFY_ADD_FILTER);
        if (!NT_SUCCESS(notified)) return notified;

        Filter added;
        // Committed now unless the session is in a transaction.
        static_cast<Owned&>(added) = NewOwned(sessionId, *session);
        added.runtime = runtime;
        added.subLayerWeight = subLayer->record.weight;
        engine.filters.push_back(added);
        ++engine.nextFilterId;
        if (id != NULL) *id = record.id;
        return STATUS_SUCCESS;
    });
}

FWPM_SERVICE_STATE NTAPI FwpmBfeStateGet0(VOID) {
    // No IRQL check and no injection or counting: only the state is read.
    return Locked(TheEngine(), [](EngineState& engine) { return engine.bfeState; });
}

NTSTATUS NTAPI FwpmBfeStateSubscribeChanges0(PVOID deviceObject, FWPM_SERVICE_STATE_CHANGE_CALLBACK0 callback,
                                             PVOID context, HANDLE* changeHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmBfeStateSubscribeChanges0");
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        if (const auto failure = Enter(engine, FilteringCall::BfeSubscribe)) return *failure;
        // A device object, a callback and a handle pointer are all required.
        if (deviceObject == NULL || callback == NULL || changeHandle == NULL) return STATUS_INVALID_PARAMETER;
        // Subscription ids start at 1, so the handle is never NULL.
        const UINT64 id = engine.nextSubscription++;
        engine.subscriptions[id] = {callback, context};
        *changeHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
        return STATUS_SUCCESS;
    });
}

NTSTATUS NTAPI FwpmBfeStateUnsubscribeChanges0(HANDLE changeHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpmBfeStateUnsubscribeChanges0");
    EngineState& engine = TheEngine();
    // A callback running on another thread finishes first; one running on this thread (a subscriber
    // that unsubscribes from its own callback) does not wait for itself.
    std::lock_guard callbacks(engine.callbackLock);
    // callbackLock is always taken before engine.lock, here and in SetBfeState, so the two cannot
    // deadlock each other.
    return Locked(engine, [&](EngineState& locked) -> NTSTATUS {
        if (const auto failure = Enter(locked, FilteringCall::BfeUnsubscribe)) return *failure;
        // The handle is read as a subscription id; an unknown or already removed one answers
        // STATUS_INVALID_HANDLE.
        return locked.subscriptions.erase(SessionOf(changeHandle)) == 1 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    });
}

}  // extern "C"

namespace {

template <typename Callout>
NTSTATUS RegisterCallout(PVOID deviceObject, const Callout* callout, UINT32* calloutId, int version) {
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        // Both versions count and fail as the one CalloutRegister call.
        if (const auto failure = Enter(engine, FilteringCall::CalloutRegister)) return *failure;
        // A classify function is required; notify and flow-delete are optional.
        if (deviceObject == NULL || callout == NULL || callout->classifyFn == NULL) return STATUS_INVALID_PARAMETER;
        // One registration per key, whichever version registered it.
        if (FindRegistration(engine, callout->calloutKey) != nullptr) return STATUS_FWP_ALREADY_EXISTS;
        auto registration = std::make_shared<Registration>();
        registration->info.key = callout->calloutKey;
        // Run-time ids start at 1; 0 is the value reported for callouts not registered.
        registration->info.id = engine.nextCalloutId++;
        registration->info.flags = callout->flags;
        registration->info.version = version;
        registration->info.hasNotify = callout->notifyFn != NULL;
        registration->info.hasFlowDelete = callout->flowDeleteFn != NULL;
        // Chosen at compile time: version-2 functions go into the 2 slots, everything else into
        // the 1 slots.
        if constexpr (std::is_same_v<Callout, FWPS_CALLOUT2>) {
            registration->classify2 = callout->classifyFn;
            registration->notify2 = callout->notifyFn;
        } else {
            registration->classify1 = callout->classifyFn;
            registration->notify1 = callout->notifyFn;
        }
        engine.registrations.push_back(registration);
        if (calloutId != NULL) *calloutId = registration->info.id;
        return STATUS_SUCCESS;
    });
}

}  // namespace

extern "C" {

NTSTATUS NTAPI FwpsCalloutRegister1(PVOID deviceObject, const FWPS_CALLOUT1* callout, UINT32* calloutId) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpsCalloutRegister1");
    return RegisterCallout(deviceObject, callout, calloutId, 1);
}

NTSTATUS NTAPI FwpsCalloutRegister2(PVOID deviceObject, const FWPS_CALLOUT2* callout, UINT32* calloutId) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpsCalloutRegister2");
    // Registering with version 2 on a system that reports no Windows 8 support is a kernel fault.
    if (!RtlIsNtDdiVersionAvailable(NTDDI_WIN8)) {
        KernelFault("FwpsCalloutRegister2 called on a system before Windows 8, which lacks it");
    }
    return RegisterCallout(deviceObject, callout, calloutId, 2);
}

NTSTATUS NTAPI FwpsCalloutUnregisterById0(const UINT32 calloutId) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "FwpsCalloutUnregisterById0");
    return Locked(TheEngine(), [&](EngineState& engine) -> NTSTATUS {
        if (const auto failure = Enter(engine, FilteringCall::CalloutUnregister)) return *failure;
        const auto found = std::find_if(engine.registrations.begin(), engine.registrations.end(),
                                        [&](const auto& registration) { return registration->info.id == calloutId; });
        if (found == engine.registrations.end()) return STATUS_FWP_CALLOUT_NOT_FOUND;
        // Refused while any classify still holds this registration.
        if ((*found)->runningClassifies > 0) return STATUS_DEVICE_BUSY;
        // Filters naming this callout remain, but classify skips them until the callout is
        // registered again.
        engine.registrations.erase(found);
        return STATUS_SUCCESS;
    });
}

}  // extern "C"
