// The filtering-platform subset the driver uses: the management side (engine sessions, transactions,
// providers, sublayers, callout and filter objects, the base filtering engine's state) and the run-time
// side (callout registration and the classify records). Spelled as the platform spells them; the
// user-space layer implements them with an in-process engine that tests steer (filter_engine_control.h).
#pragma once

#include "driver/kernel/io_manager.h"
#include "driver/kernel/net_buffer.h"
#include "driver/kernel/nt_status.h"

// NTSTATUS failures of the filtering routines; any of them can be passed to FailFilteringCall to
// make the next matching calls fail without changing the engine.
#define STATUS_FWP_CALLOUT_NOT_FOUND ((NTSTATUS)0xC0220001)
#define STATUS_FWP_FILTER_NOT_FOUND ((NTSTATUS)0xC0220003)
#define STATUS_FWP_LAYER_NOT_FOUND ((NTSTATUS)0xC0220004)
#define STATUS_FWP_PROVIDER_NOT_FOUND ((NTSTATUS)0xC0220005)
#define STATUS_FWP_SUBLAYER_NOT_FOUND ((NTSTATUS)0xC0220007)
#define STATUS_FWP_NOT_FOUND ((NTSTATUS)0xC0220008)
#define STATUS_FWP_ALREADY_EXISTS ((NTSTATUS)0xC0220009)
#define STATUS_FWP_IN_USE ((NTSTATUS)0xC022000A)
#define STATUS_FWP_NO_TXN_IN_PROGRESS ((NTSTATUS)0xC022000D)
#define STATUS_FWP_TXN_IN_PROGRESS ((NTSTATUS)0xC022000E)
#define STATUS_FWP_INVALID_PARAMETER ((NTSTATUS)0xC0220035)

// Passed as FwpmEngineOpen0's authnService argument.
#define RPC_C_AUTHN_WINNT 10

// ---- Values ----
typedef enum FWP_DATA_TYPE_ {
    // Tags which member of FWP_VALUE0's union is live. FWP_EMPTY carries no value and is the
    // default weight type of a FilterRecord, and a ConditionRecord keeps its value as a UINT64
    // only for the integer types.
    FWP_EMPTY = 0,
    FWP_UINT8 = 1,
    FWP_UINT16 = 2,
    FWP_UINT32 = 3,
    FWP_UINT64 = 4,
    FWP_INT8 = 5,
    FWP_INT16 = 6,
    FWP_INT32 = 7,
    FWP_INT64 = 8,
    FWP_FLOAT = 9,
    FWP_DOUBLE = 10,
    FWP_BYTE_ARRAY16_TYPE = 11,
    FWP_BYTE_BLOB_TYPE = 12,
} FWP_DATA_TYPE;

typedef struct FWP_BYTE_ARRAY16_ {
    UINT8 byteArray16[16];
} FWP_BYTE_ARRAY16;

typedef struct FWP_BYTE_BLOB_ {
    UINT32 size;
    UINT8* data;
} FWP_BYTE_BLOB;

// Values wider than a pointer (and the arrays) are held by pointer, so the record stays two words.
typedef struct FWP_VALUE0_ {
    // Selects the union member to read. For FWP_UINT64, FWP_INT64, FWP_BYTE_ARRAY16_TYPE and
    // FWP_BYTE_BLOB_TYPE the member is a pointer, so the pointee must stay alive for as long as
    // the value is read.
    FWP_DATA_TYPE type;
    union {
        UINT8 uint8;
        UINT16 uint16;
        UINT32 uint32;
        UINT64* uint64;
        INT8 int8;
        INT16 int16;
        INT32 int32;
        INT64* int64;
        FWP_BYTE_ARRAY16* byteArray16;
        FWP_BYTE_BLOB* byteBlob;
    };
} FWP_VALUE0;

// A condition value has the same layout and tagging as any other value.
typedef FWP_VALUE0 FWP_CONDITION_VALUE0;

// The operator a condition applies between the incoming value and its conditionValue;
// ConditionRecord defaults to FWP_MATCH_EQUAL.
typedef enum FWP_MATCH_TYPE_ {
    FWP_MATCH_EQUAL = 0,
    FWP_MATCH_GREATER = 1,
    FWP_MATCH_LESS = 2,
    FWP_MATCH_GREATER_OR_EQUAL = 3,
    FWP_MATCH_LESS_OR_EQUAL = 4,
} FWP_MATCH_TYPE;

// The values carried in the direction fields, such as FWPS_FIELD_STREAM_V4_DIRECTION and
// FWPS_FIELD_DATAGRAM_DATA_V4_DIRECTION.
typedef enum FWP_DIRECTION_ { FWP_DIRECTION_OUTBOUND = 0, FWP_DIRECTION_INBOUND = 1 } FWP_DIRECTION;

// ---- Actions and rights ----
typedef UINT32 FWP_ACTION_TYPE;
// An action type is a small number in the low bits plus these class flags. For example,
// FWP_ACTION_BLOCK is 0x1 | 0x1000 = 0x1001, and FWP_ACTION_CALLOUT_INSPECTION is 0x4 | 0x4000 |
// 0x2000 = 0x6004. Testing the FWP_ACTION_FLAG_CALLOUT bit therefore picks out exactly the three
// callout actions, which are the ones ClassifyAtLayer dispatches to a registered callout.
#define FWP_ACTION_FLAG_TERMINATING 0x00001000
#define FWP_ACTION_FLAG_NON_TERMINATING 0x00002000
#define FWP_ACTION_FLAG_CALLOUT 0x00004000
#define FWP_ACTION_BLOCK (0x00000001 | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_PERMIT (0x00000002 | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_TERMINATING (0x00000003 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_INSPECTION (0x00000004 | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_NON_TERMINATING)
// Carries only the callout flag (0x4005), neither terminating nor non-terminating.
#define FWP_ACTION_CALLOUT_UNKNOWN (0x00000005 | FWP_ACTION_FLAG_CALLOUT)
#define FWP_ACTION_CONTINUE (0x00000006 | FWP_ACTION_FLAG_NON_TERMINATING)
// Has no class flag at all, so a test of any of the three flags fails for it.
#define FWP_ACTION_NONE 0x00000007

// The right to change the action; a callout that clears it makes its block final for lower filters.
#define FWPS_RIGHT_ACTION_WRITE 0x00000001

// ---- Management objects ----
typedef struct FWPM_DISPLAY_DATA0_ {
    WCHAR* name;
    WCHAR* description;
} FWPM_DISPLAY_DATA0;

// Declared but never defined here, so only a pointer to it can be passed, as in FwpmEngineOpen0's
// authIdentity.
typedef struct _SEC_WINNT_AUTH_IDENTITY_W SEC_WINNT_AUTH_IDENTITY_W;

// A bit of FWPM_SESSION0::flags; the close routine's comment says what it changes.
#define FWPM_SESSION_FLAG_DYNAMIC 0x00000001

// Describes the session that FwpmEngineOpen0 opens; the engine handle it returns is the one the
// transaction and add routines take.
typedef struct FWPM_SESSION0_ {
    GUID sessionKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    UINT32 txnWaitTimeoutInMSec;
    ULONG processId;
    PVOID sid;
    WCHAR* username;
    INT kernelMode;
} FWPM_SESSION0;

typedef struct FWPM_PROVIDER0_ {
    GUID providerKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    FWP_BYTE_BLOB providerData;
    WCHAR* serviceName;
} FWPM_PROVIDER0;

typedef struct FWPM_SUBLAYER0_ {
    GUID subLayerKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    // With ClassifyAtLayer, sublayer weight is compared before filter weight. A filter of weight 1
    // in a sublayer of weight 10 is therefore visited before a filter of weight 100 in a sublayer
    // of weight 5.
    UINT16 weight;
} FWPM_SUBLAYER0;

typedef struct FWPM_CALLOUT0_ {
    GUID calloutKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    // A management-side key such as FWPM_LAYER_STREAM_V4, not a run-time FWPS_BUILTIN_LAYERS id.
    GUID applicableLayer;
    UINT32 calloutId;
} FWPM_CALLOUT0;

typedef struct FWPM_FILTER_CONDITION0_ {
    GUID fieldKey;
    FWP_MATCH_TYPE matchType;
    FWP_CONDITION_VALUE0 conditionValue;
} FWPM_FILTER_CONDITION0;

// The union shares storage, so only one member is meaningful. For a callout action, calloutKey
// names the callout that handles the classify.
typedef struct FWPM_ACTION0_ {
    FWP_ACTION_TYPE type;
    union {
        GUID filterType;
        GUID calloutKey;
    };
} FWPM_ACTION0;

typedef struct FWPM_FILTER0_ {
    GUID filterKey;  // all zero: the engine assigns one
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    // Management keys of the layer and sublayer; ClassifyAtLayer picks filters by layer and orders
    // them by this sublayer's weight.
    GUID layerKey;
    GUID subLayerKey;
    // Orders the filter within its sublayer, highest first. An FWP_UINT64 weight points at storage
    // the caller must keep valid through FwpmFilterAdd0.
    FWP_VALUE0 weight;
    // The count of entries that filterCondition points to. ClassifyAtLayer only visits the filter
    // when the incoming values meet its conditions.
    UINT32 numFilterConditions;
    FWPM_FILTER_CONDITION0* filterCondition;
    FWPM_ACTION0 action;
    // A second union: rawContext and providerContextKey overlay each other.
    union {
        UINT64 rawContext;
        GUID providerContextKey;
    };
    GUID* reserved;
    UINT64 filterId;
    FWP_VALUE0 effectiveWeight;
} FWPM_FILTER0;

// Only FWPM_SERVICE_RUNNING lets a session open in the hosted engine. Setting any other state
// through SetBfeState ends every open session.
typedef enum FWPM_SERVICE_STATE_ {
    FWPM_SERVICE_STOPPED = 0,
    FWPM_SERVICE_START_PENDING = 1,
    FWPM_SERVICE_STOP_PENDING = 2,
    FWPM_SERVICE_RUNNING = 3,
} FWPM_SERVICE_STATE;

// Receives the context given to FwpmBfeStateSubscribeChanges0 and the state just entered.
typedef VOID(NTAPI* FWPM_SERVICE_STATE_CHANGE_CALLBACK0)(PVOID context, FWPM_SERVICE_STATE newState);

// ---- Run-time records ----
typedef struct FWPS_INCOMING_VALUE0_ {
    FWP_VALUE0 value;
} FWPS_INCOMING_VALUE0;

// A layer supplies a fixed list of values, indexed by its FWPS_FIELD_ enumeration.
typedef struct FWPS_INCOMING_VALUES0_ {
    // The run-time id from FWPS_BUILTIN_LAYERS (for example 20 for the v4 stream layer).
    // ClassifyAtLayer uses it to pick the committed filters of that layer.
    UINT16 layerId;
    // Bounds incomingValue, which is indexed by the layer's field enumeration. Reading
    // FWPS_FIELD_STREAM_V4_DIRECTION (index 5) needs valueCount of at least 6.
    UINT32 valueCount;
    FWPS_INCOMING_VALUE0* incomingValue;
} FWPS_INCOMING_VALUES0;

typedef struct FWPS_DISCARD_METADATA0_ {
    UINT32 discardModule;
    UINT32 discardReason;
    UINT64 filterId;
} FWPS_DISCARD_METADATA0;

// The leading members; which are valid is told by currentMetadataValues.
typedef struct FWPS_INCOMING_METADATA_VALUES0_ {
    // Check a bit with FWPS_IS_METADATA_FIELD_PRESENT before reading the member it guards; the
    // other members may hold anything.
    UINT32 currentMetadataValues;
    UINT32 flags;
    UINT64 reserved;
    FWPS_DISCARD_METADATA0 discardMetadata;
    UINT64 flowHandle;
    UINT32 ipHeaderSize;
    UINT32 transportHeaderSize;
    FWP_BYTE_BLOB* processPath;
    UINT64 token;
    UINT64 processId;
} FWPS_INCOMING_METADATA_VALUES0;

// Bits of currentMetadataValues.
#define FWPS_METADATA_FIELD_DISCARD_REASON 0x00000001
#define FWPS_METADATA_FIELD_FLOW_HANDLE 0x00000002
#define FWPS_METADATA_FIELD_IP_HEADER_SIZE 0x00000004
#define FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE 0x00000008
// True only when every bit of `field` is set. With currentMetadataValues 0x2, asking for 0x2 | 0x4
// gives 0x2 & 0x6 = 0x2, which is not 0x6, so the result is false.
#define FWPS_IS_METADATA_FIELD_PRESENT(metadata, field) (((metadata)->currentMetadataValues & (field)) == (field))

// The engine's hints to a stream callout, in the classify output's flags: it will buffer no more, or
// the connection has ended, so asking for more data gets nothing.
#define FWPS_CLASSIFY_OUT_FLAG_ABSORB 0x00000001
#define FWPS_CLASSIFY_OUT_FLAG_BUFFER_LIMIT_REACHED 0x00000002
#define FWPS_CLASSIFY_OUT_FLAG_NO_MORE_DATA 0x00000004

// ClassifyAtLayer starts from its `initial` copy of this record, lets each visited callout or
// permit/block filter write into it, and returns the result.
typedef struct FWPS_CLASSIFY_OUT0_ {
    FWP_ACTION_TYPE actionType;
    UINT64 outContext;
    UINT64 filterId;
    // Holds FWPS_RIGHT_ACTION_WRITE while the action may still change. Once a callout clears it,
    // ClassifyAtLayer stops visiting lower filters and permit or block filters no longer set the
    // action.
    UINT32 rights;
    // Carries the FWPS_CLASSIFY_OUT_FLAG_ hints defined above.
    UINT32 flags;
    UINT32 reserved;
} FWPS_CLASSIFY_OUT0;

// ---- Stream layer data ----
// Which way the presented bytes go, and how the segment ended.
#define FWPS_STREAM_FLAG_RECEIVE 0x00000001
#define FWPS_STREAM_FLAG_RECEIVE_EXPEDITED 0x00000002
#define FWPS_STREAM_FLAG_RECEIVE_DISCONNECT 0x00000004
#define FWPS_STREAM_FLAG_RECEIVE_ABORT 0x00000008
#define FWPS_STREAM_FLAG_SEND 0x00010000
#define FWPS_STREAM_FLAG_SEND_EXPEDITED 0x00020000
#define FWPS_STREAM_FLAG_SEND_NODELAY 0x00040000
#define FWPS_STREAM_FLAG_SEND_DISCONNECT 0x00080000
#define FWPS_STREAM_FLAG_SEND_ABORT 0x00100000

// A position inside the presented chain.
typedef struct FWPS_STREAM_DATA_OFFSET0_ {
    // The list, buffer and MDL at the position, with the byte offset inside that MDL and the
    // offset from the start of the presented stream data.
    NET_BUFFER_LIST* netBufferList;
    NET_BUFFER* netBuffer;
    MDL* mdl;
    SIZE_T mdlOffset;
    SIZE_T streamDataOffset;
} FWPS_STREAM_DATA_OFFSET0;

// The bytes presented to a stream callout: `dataLength` bytes in the net buffer lists of the chain.
typedef struct FWPS_STREAM_DATA0_ {
    UINT32 flags;
    FWPS_STREAM_DATA_OFFSET0 dataOffset;
    // The number of bytes that follow dataOffset within netBufferListChain.
    SIZE_T dataLength;
    NET_BUFFER_LIST* netBufferListChain;
} FWPS_STREAM_DATA0;

typedef enum FWPS_STREAM_ACTION_TYPE_ {
    FWPS_STREAM_ACTION_NONE = 0,
    FWPS_STREAM_ACTION_ALLOW_CONNECTION = 1,  // no further data of the flow is presented
    FWPS_STREAM_ACTION_NEED_MORE_DATA = 2,    // present these bytes again with countBytesRequired more
    FWPS_STREAM_ACTION_DROP_CONNECTION = 3,
    FWPS_STREAM_ACTION_DEFER = 4,
} FWPS_STREAM_ACTION_TYPE;

// The stream layer's layer data: what the callout reads and the answer it writes back.
typedef struct FWPS_STREAM_CALLOUT_IO_PACKET0_ {
    // Points to the presented bytes; the members below are how the callout answers.
    FWPS_STREAM_DATA0* streamData;
    SIZE_T missedBytes;  // bytes of the flow that were never presented
    // Read together with FWPS_STREAM_ACTION_NEED_MORE_DATA. For example, if 100 bytes are
    // presented and the callout sets 50, it asks for those 100 again plus 50 more. When
    // FWPS_CLASSIFY_OUT_FLAG_NO_MORE_DATA is set, no more will come.
    UINT32 countBytesRequired;
    SIZE_T countBytesEnough;  // bytes of the presented data the callout is done with
    FWPS_STREAM_ACTION_TYPE streamAction;
} FWPS_STREAM_CALLOUT_IO_PACKET0;

// The run-time form of a condition: the field is a numeric index into the layer's incoming values
// instead of a management GUID key.
typedef struct FWPS_FILTER_CONDITION0_ {
    UINT16 fieldId;
    UINT16 reserved;
    FWP_MATCH_TYPE matchType;
    FWP_CONDITION_VALUE0 conditionValue;
} FWPS_FILTER_CONDITION0;

// Names the callout by the run-time id from registration rather than by its key.
typedef struct FWPS_ACTION0_ {
    FWP_ACTION_TYPE type;
    UINT32 calloutId;
} FWPS_ACTION0;

// The filter a version 1 classify or notify routine receives.
typedef struct FWPS_FILTER1_ {
    UINT64 filterId;
    FWP_VALUE0 weight;
    UINT16 subLayerWeight;
    UINT16 flags;
    UINT32 numFilterConditions;
    FWPS_FILTER_CONDITION0* filterCondition;
    FWPS_ACTION0 action;
    UINT64 context;
    PVOID providerContext;
} FWPS_FILTER1;

// Its layout matches FWPS_FILTER1 member for member. Which of the two a callout receives follows
// the registration routine used, recorded as RegisteredCallout::version 1 or 2.
typedef struct FWPS_FILTER2_ {
    UINT64 filterId;
    FWP_VALUE0 weight;
    UINT16 subLayerWeight;
    UINT16 flags;
    UINT32 numFilterConditions;
    FWPS_FILTER_CONDITION0* filterCondition;
    FWPS_ACTION0 action;
    UINT64 context;
    PVOID providerContext;
} FWPS_FILTER2;

// Passed to a callout's notify routine when a filter that uses it is added or deleted.
typedef enum FWPS_CALLOUT_NOTIFY_TYPE_ {
    FWPS_CALLOUT_NOTIFY_ADD_FILTER = 0,
    FWPS_CALLOUT_NOTIFY_DELETE_FILTER = 1,
} FWPS_CALLOUT_NOTIFY_TYPE;

// The routine ClassifyAtLayer calls for a callout action. It receives the matched filter's
// run-time record and writes its decision into classifyOut.
typedef VOID(NTAPI* FWPS_CALLOUT_CLASSIFY_FN1)(const FWPS_INCOMING_VALUES0* inFixedValues,
                                               const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, PVOID layerData,
                                               const VOID* classifyContext, const FWPS_FILTER1* filter,
                                               UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
typedef VOID(NTAPI* FWPS_CALLOUT_CLASSIFY_FN2)(const FWPS_INCOMING_VALUES0* inFixedValues,
                                               const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, PVOID layerData,
                                               const VOID* classifyContext, const FWPS_FILTER2* filter,
                                               UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
// A notify routine returns a status; the version 1 and 2 forms differ only in the filter record
// type.
typedef NTSTATUS(NTAPI* FWPS_CALLOUT_NOTIFY_FN1)(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                                 FWPS_FILTER1* filter);
typedef NTSTATUS(NTAPI* FWPS_CALLOUT_NOTIFY_FN2)(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                                 FWPS_FILTER2* filter);
// Called with the layer, the callout id and the flow context of a flow that is going away.
typedef VOID(NTAPI* FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0)(UINT16 layerId, UINT32 calloutId, UINT64 flowContext);

// Bits of the flags member of a callout's registration; RegisteredCallout keeps them as they were
// given.
#define FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW 0x00000001
#define FWP_CALLOUT_FLAG_ALLOW_OFFLOAD 0x00000002
#define FWP_CALLOUT_FLAG_ENABLE_COMMIT_ADD_NOTIFY 0x00000004
#define FWP_CALLOUT_FLAG_ALLOW_MID_STREAM_INSPECTION 0x00000008
#define FWP_CALLOUT_FLAG_ALLOW_RECLASSIFY 0x00000010
#define FWP_CALLOUT_FLAG_ALLOW_RSC 0x00000040

// Registered with FwpsCalloutRegister1; RegisteredCallout reports whether notifyFn and
// flowDeleteFn were provided.
typedef struct FWPS_CALLOUT1_ {
    GUID calloutKey;
    UINT32 flags;
    FWPS_CALLOUT_CLASSIFY_FN1 classifyFn;
    FWPS_CALLOUT_NOTIFY_FN1 notifyFn;
    FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDeleteFn;
} FWPS_CALLOUT1;

// The FwpsCalloutRegister2 form. Its routines take FWPS_FILTER2 records.
typedef struct FWPS_CALLOUT2_ {
    GUID calloutKey;
    UINT32 flags;
    FWPS_CALLOUT_CLASSIFY_FN2 classifyFn;
    FWPS_CALLOUT_NOTIFY_FN2 notifyFn;
    FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDeleteFn;
} FWPS_CALLOUT2;

// ---- Layers and fields ----
// Run-time layer ids (FWPS_BUILTIN_LAYERS); each layer is followed by its discard layer.
typedef enum FWPS_BUILTIN_LAYERS_ {
    // Stream ids are 20 and 22 because each is followed by its discard layer (21 and 23); the
    // other pairs step by two in the same way.
    FWPS_LAYER_STREAM_V4 = 20,
    FWPS_LAYER_STREAM_V6 = 22,
    FWPS_LAYER_DATAGRAM_DATA_V4 = 24,
    FWPS_LAYER_DATAGRAM_DATA_V6 = 26,
    FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = 44,
    FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = 46,
    FWPS_LAYER_ALE_AUTH_CONNECT_V4 = 48,
    FWPS_LAYER_ALE_AUTH_CONNECT_V6 = 50,
} FWPS_BUILTIN_LAYERS;

// The connect and recv-accept layers of one family share these leading indexes.
typedef enum FWPS_FIELDS_ALE_AUTH_CONNECT_V4_ {
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_ALE_APP_ID = 0,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_ALE_USER_ID = 1,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS = 2,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS_TYPE = 3,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_PORT = 4,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL = 5,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS = 6,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT = 7,
} FWPS_FIELDS_ALE_AUTH_CONNECT_V4;
typedef enum FWPS_FIELDS_ALE_AUTH_CONNECT_V6_ {
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_LOCAL_ADDRESS = 2,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_LOCAL_PORT = 4,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_PROTOCOL = 5,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_ADDRESS = 6,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_PORT = 7,
} FWPS_FIELDS_ALE_AUTH_CONNECT_V6;
typedef enum FWPS_FIELDS_ALE_AUTH_RECV_ACCEPT_V4_ {
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_LOCAL_ADDRESS = 2,
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_LOCAL_PORT = 4,
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_PROTOCOL = 5,
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_REMOTE_ADDRESS = 6,
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V4_IP_REMOTE_PORT = 7,
} FWPS_FIELDS_ALE_AUTH_RECV_ACCEPT_V4;
typedef enum FWPS_FIELDS_ALE_AUTH_RECV_ACCEPT_V6_ {
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_LOCAL_ADDRESS = 2,
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_LOCAL_PORT = 4,
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_PROTOCOL = 5,
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_REMOTE_ADDRESS = 6,
    FWPS_FIELD_ALE_AUTH_RECV_ACCEPT_V6_IP_REMOTE_PORT = 7,
} FWPS_FIELDS_ALE_AUTH_RECV_ACCEPT_V6;
// The stream layers of both families share one layout, as do the datagram-data layers.
typedef enum FWPS_FIELDS_STREAM_V4_ {
    // Both families index these fields alike, so FWPS_FIELD_STREAM_V4_DIRECTION (5) also reads the
    // direction at FWPS_LAYER_STREAM_V6.
    FWPS_FIELD_STREAM_V4_IP_LOCAL_ADDRESS = 0,
    FWPS_FIELD_STREAM_V4_IP_LOCAL_ADDRESS_TYPE = 1,
    FWPS_FIELD_STREAM_V4_IP_LOCAL_PORT = 2,
    FWPS_FIELD_STREAM_V4_IP_REMOTE_ADDRESS = 3,
    FWPS_FIELD_STREAM_V4_IP_REMOTE_PORT = 4,
    FWPS_FIELD_STREAM_V4_DIRECTION = 5,
} FWPS_FIELDS_STREAM_V4;
typedef enum FWPS_FIELDS_DATAGRAM_DATA_V4_ {
    // The datagram-data order differs from the stream one: the protocol is at 0 and the direction
    // at 9, so an index from one enumeration must not be used at the other layer.
    FWPS_FIELD_DATAGRAM_DATA_V4_IP_PROTOCOL = 0,
    FWPS_FIELD_DATAGRAM_DATA_V4_IP_LOCAL_ADDRESS = 1,
    FWPS_FIELD_DATAGRAM_DATA_V4_IP_REMOTE_ADDRESS = 2,
    FWPS_FIELD_DATAGRAM_DATA_V4_IP_LOCAL_ADDRESS_TYPE = 3,
    FWPS_FIELD_DATAGRAM_DATA_V4_IP_LOCAL_PORT = 4,
    FWPS_FIELD_DATAGRAM_DATA_V4_IP_REMOTE_PORT = 5,
    FWPS_FIELD_DATAGRAM_DATA_V4_IP_LOCAL_INTERFACE = 6,
    FWPS_FIELD_DATAGRAM_DATA_V4_INTERFACE_INDEX = 7,
    FWPS_FIELD_DATAGRAM_DATA_V4_SUB_INTERFACE_INDEX = 8,
    FWPS_FIELD_DATAGRAM_DATA_V4_DIRECTION = 9,
    FWPS_FIELD_DATAGRAM_DATA_V4_FLAGS = 10,
} FWPS_FIELDS_DATAGRAM_DATA_V4;

// Management-side keys of the layers and condition fields.
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID FWPM_LAYER_STREAM_V4 = {
    0x3b89653c, 0xc170, 0x49e4, {0xb1, 0xcd, 0xe0, 0xee, 0xee, 0xe1, 0x9a, 0x3e}};
inline constexpr GUID FWPM_LAYER_STREAM_V6 = {
    0x47c9137a, 0x7ec4, 0x46b3, {0xb6, 0xe4, 0x48, 0xe9, 0x26, 0xb1, 0xed, 0xa4}};
inline constexpr GUID FWPM_LAYER_DATAGRAM_DATA_V4 = {
    0x3d08bf4e, 0x45f6, 0x4930, {0xa9, 0x22, 0x41, 0x70, 0x98, 0xe2, 0x00, 0x27}};
inline constexpr GUID FWPM_LAYER_DATAGRAM_DATA_V6 = {
    0xfa45fe2f, 0x3cba, 0x4427, {0x87, 0xfc, 0x57, 0xb9, 0xa4, 0xb1, 0x0d, 0x00}};
// Condition field keys, placed in FWPM_FILTER_CONDITION0::fieldKey.
inline constexpr GUID FWPM_CONDITION_DIRECTION = {
    0x8784c146, 0xca97, 0x44d6, {0x9f, 0xd1, 0x19, 0xfb, 0x18, 0x40, 0xcb, 0xf7}};
inline constexpr GUID FWPM_CONDITION_IP_PROTOCOL = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};

// Two GUIDs are equal only when Data1, Data2, Data3 and all eight Data4 bytes match. This is what
// lets keys such as layer GUIDs be compared with ==.
inline bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           __builtin_memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

extern "C" {

// ---- Management routines (PASSIVE_LEVEL) ----
NTSTATUS NTAPI FwpmEngineOpen0(const WCHAR* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                               const FWPM_SESSION0* session, HANDLE* engineHandle);
// Closing a dynamic session deletes every object it added and aborts its open transaction.
NTSTATUS NTAPI FwpmEngineClose0(HANDLE engineHandle);
// Objects added between begin and commit belong to the transaction; abort discards them.
NTSTATUS NTAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags);
NTSTATUS NTAPI FwpmTransactionCommit0(HANDLE engineHandle);
NTSTATUS NTAPI FwpmTransactionAbort0(HANDLE engineHandle);
NTSTATUS NTAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PVOID sd);
NTSTATUS NTAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PVOID sd);
// Returns the engine's id for the new callout object through `id`.
NTSTATUS NTAPI FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PVOID sd, UINT32* id);
// Returns the filter's id through `id`, the same number that FilterRecord::id reports.
NTSTATUS NTAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PVOID sd, UINT64* id);

// Reports the state last set, for example through SetBfeState.
FWPM_SERVICE_STATE NTAPI FwpmBfeStateGet0(VOID);
// The callback runs at PASSIVE_LEVEL on any thread; unsubscribing waits for a running callback.
NTSTATUS NTAPI FwpmBfeStateSubscribeChanges0(PVOID deviceObject, FWPM_SERVICE_STATE_CHANGE_CALLBACK0 callback,
                                             PVOID context, HANDLE* changeHandle);
// Takes the handle that FwpmBfeStateSubscribeChanges0 returned.
NTSTATUS NTAPI FwpmBfeStateUnsubscribeChanges0(HANDLE changeHandle);

// ---- Run-time routines ----
// Version 2 exists from Windows 8 (NTDDI_WIN8) on.
NTSTATUS NTAPI FwpsCalloutRegister1(PVOID deviceObject, const FWPS_CALLOUT1* callout, UINT32* calloutId);
// Fills calloutId with the run-time id that FWPS_ACTION0::calloutId refers to. The registration is
// kept across engine state changes.
NTSTATUS NTAPI FwpsCalloutRegister2(PVOID deviceObject, const FWPS_CALLOUT2* callout, UINT32* calloutId);
// Takes the id that one of the register routines returned.
NTSTATUS NTAPI FwpsCalloutUnregisterById0(const UINT32 calloutId);

}  // extern "C"
