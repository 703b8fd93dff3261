// Scheduled tasks through the Task Scheduler 2.0 COM interfaces: the TaskScheduler object, its root
// folder, task definitions and registered tasks.
#include "platform/scheduled_tasks/scheduled_tasks.h"

#include <windows.h>

#include <oleauto.h>
#include <taskschd.h>

#include <string>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// Enum values from the platform interface are cast straight into Task Scheduler constants
// throughout this file, so each pair must match numerically; a mismatch stops the build here
// instead of registering a task with the wrong trigger, action, policy, logon type or run level.
static_assert(static_cast<uint32_t>(TaskTriggerKind::Registration) == TASK_TRIGGER_REGISTRATION &&
              static_cast<uint32_t>(TaskTriggerKind::Boot) == TASK_TRIGGER_BOOT &&
              static_cast<uint32_t>(TaskTriggerKind::Logon) == TASK_TRIGGER_LOGON);
static_assert(static_cast<uint32_t>(TaskActionKind::Execute) == TASK_ACTION_EXEC);
static_assert(static_cast<uint32_t>(TaskInstancesPolicy::IgnoreNew) == TASK_INSTANCES_IGNORE_NEW);
static_assert(static_cast<uint32_t>(TaskLogonType::ServiceAccount) == TASK_LOGON_SERVICE_ACCOUNT);
static_assert(static_cast<uint32_t>(TaskRunLevel::Highest) == TASK_RUNLEVEL_HIGHEST);

// The registration and boot triggers add a start delay to the trigger; MinGW's header does not
// declare them. Both add the delay's two accessors, in the same place, to the trigger interface.
struct IDelayedTrigger : public ITrigger {
    // These two methods are reached through vtable slots placed after those of ITrigger, so their
    // order decides which accessor a call lands on; swapping them would route get_Delay to
    // put_Delay. Objects of this type are obtained only through QueryInterface, never constructed.
    virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR* delay) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
};
// Interface ids for QueryInterface on a trigger; SetTriggerDelay and ReadTrigger pick the first
// for a registration trigger and the second for a boot trigger.
constexpr GUID kRegistrationTriggerId = {0x4c8fec3a, 0xc218, 0x4e0c, {0xb2, 0x3d, 0x62, 0x90, 0x24, 0xdb, 0x91, 0xa2}};
constexpr GUID kBootTriggerId = {0x2a9c35da, 0xd357, 0x41f4, {0xbb, 0xc1, 0x20, 0x7a, 0xc1, 0xb1, 0xf3, 0xcb}};

// Reinterprets the HRESULT bits unchanged, so S_OK becomes 0 and failure codes keep their high bit
// set; any success code other than S_OK stays nonzero too, and callers such as
// Win32TaskScheduler::Connect compare the result against 0.
uint32_t Status(HRESULT result) { return static_cast<uint32_t>(result); }

// An owned interface pointer, released when it goes.
template <typename T>
class Com {
public:
    Com() = default;
    ~Com() { Reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    // Releases any held pointer before handing out the slot, so passing Out() to a COM
    // out-parameter again, as the loops in ReadTriggers and ReadActions do, does not leak the
    // previous object; the reference the callee writes is then owned here.
    T** Out() {
        Reset();
        return &pointer_;
    }
    // Dereferences without a null check; callers test SUCCEEDED on the call that filled the
    // pointer, or test the object with operator bool, first.
    T* operator->() const { return pointer_; }
    T* Get() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    void Reset() {
        if (pointer_ != nullptr) pointer_->Release();
        pointer_ = nullptr;
    }

    // QueryInterface writes into other after other's old pointer is released by Out(); pointer_
    // must be non-null, and the cast assumes a U** can be passed where void** is expected.
    template <typename U>
    HRESULT As(const GUID& id, Com<U>& other) const {
        return pointer_->QueryInterface(id, reinterpret_cast<void**>(other.Out()));
    }

private:
    T* pointer_ = nullptr;
};

// An owned BSTR.
class Bstr {
public:
    Bstr() = default;
    // Copies with an explicit length, so the BSTR's length prefix matches the converted UTF-16
    // text even if it contains embedded NULs.
    explicit Bstr(std::string_view utf8) {
        const std::wstring wide = ToWide(utf8);
        text_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    // SysFreeString does nothing on null, so a default-constructed or emptied Bstr can be
    // destroyed without a check.
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR Get() const { return text_; }
    // Frees the current text first, so a getter's result replaces it without leaking; the getter
    // writes the new BSTR, which this object then frees.
    BSTR* Out() {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    // Uses the BSTR's stored length rather than scanning for a NUL; a null BSTR, which getters may
    // return, reads as an empty string.
    std::string Utf8() const { return text_ == nullptr ? std::string() : FromWide({text_, SysStringLen(text_)}); }

private:
    BSTR text_ = nullptr;
};

// A VARIANT holding a text, or empty.
class TextVariant {
public:
    // VariantInit sets the type to VT_EMPTY, and a default TextVariant is what Connect and
    // RegisterTask pass for the optional arguments they leave unset.
    TextVariant() { VariantInit(&value_); }
    explicit TextVariant(std::string_view utf8) : TextVariant() {
        const std::wstring wide = ToWide(utf8);
        value_.vt = VT_BSTR;
        value_.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    // VariantClear frees the BSTR when the type is VT_BSTR and does nothing for VT_EMPTY.
    ~TextVariant() { VariantClear(&value_); }
    TextVariant(const TextVariant&) = delete;
    TextVariant& operator=(const TextVariant&) = delete;

    const VARIANT& Get() const { return value_; }

private:
    VARIANT value_;
};

VARIANT_BOOL Flag(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// Reads a text property through its getter.
template <typename T>
HRESULT ReadText(T* object, HRESULT (STDMETHODCALLTYPE T::*getter)(BSTR*), std::string& text) {
    // The target text is assigned only on success, so a failed getter leaves the caller's field as
    // it was.
    Bstr value;
    const HRESULT result = (object->*getter)(value.Out());
    if (SUCCEEDED(result)) text = value.Utf8();
    return result;
}

template <typename T>
HRESULT ReadFlag(T* object, HRESULT (STDMETHODCALLTYPE T::*getter)(VARIANT_BOOL*), bool& flag) {
    // Any nonzero VARIANT_BOOL counts as true, not only VARIANT_TRUE; the flag is left unchanged
    // on failure.
    VARIANT_BOOL value = VARIANT_FALSE;
    const HRESULT result = (object->*getter)(&value);
    if (SUCCEEDED(result)) flag = value != VARIANT_FALSE;
    return result;
}

// Wraps a definition produced by Win32TaskConnection::NewTask, which fills definition; every
// method dereferences it unchecked. The most recently created trigger and action are kept so the
// trigger and action setters act on them, and calling CreateTrigger or CreateExecuteAction again
// moves those setters to the new object.
class Win32TaskDefinition final : public ITaskDefinition {
public:
    Com<::ITaskDefinition> definition;

    // Each settings setter fetches the ITaskSettings object afresh and releases it when done;
    // nothing is cached between calls.
    uint32_t SetEnabled(bool enabled) override { return SetSetting(&ITaskSettings::put_Enabled, Flag(enabled)); }
    uint32_t SetHidden(bool hidden) override { return SetSetting(&ITaskSettings::put_Hidden, Flag(hidden)); }
    uint32_t SetStartWhenAvailable(bool start) override {
        return SetSetting(&ITaskSettings::put_StartWhenAvailable, Flag(start));
    }
    uint32_t SetDisallowStartIfOnBatteries(bool disallow) override {
        return SetSetting(&ITaskSettings::put_DisallowStartIfOnBatteries, Flag(disallow));
    }
    uint32_t SetStopIfGoingOnBatteries(bool stop) override {
        return SetSetting(&ITaskSettings::put_StopIfGoingOnBatteries, Flag(stop));
    }
    uint32_t SetMultipleInstances(TaskInstancesPolicy policy) override {
        return SetSetting(&ITaskSettings::put_MultipleInstances, static_cast<TASK_INSTANCES_POLICY>(policy));
    }
    // The Bstr stays alive until SetSetting returns, so the pointer handed to the setter remains
    // valid for the whole call.
    uint32_t SetExecutionTimeLimit(std::string_view duration) override {
        const Bstr text(duration);
        return SetSetting(&ITaskSettings::put_ExecutionTimeLimit, text.Get());
    }

    // Resetting first means a failed Create leaves no current trigger, so later trigger setters
    // return kTaskInvalidArgument rather than change the previous trigger. The cast of kind relies
    // on the static_assert values.
    uint32_t CreateTrigger(TaskTriggerKind kind) override {
        trigger_.Reset();
        Com<ITriggerCollection> triggers;
        HRESULT result = definition->get_Triggers(triggers.Out());
        if (SUCCEEDED(result)) result = triggers->Create(static_cast<TASK_TRIGGER_TYPE2>(kind), trigger_.Out());
        if (SUCCEEDED(result)) triggerKind_ = kind;
        return Status(result);
    }
    uint32_t SetTriggerDelay(std::string_view duration) override {
        // Only registration and boot triggers carry a delay; for example, after
        // CreateTrigger(TaskTriggerKind::Logon) this returns kTaskInvalidArgument without any COM
        // call.
        if (!trigger_ || (triggerKind_ != TaskTriggerKind::Registration && triggerKind_ != TaskTriggerKind::Boot)) {
            return kTaskInvalidArgument;
        }
        Com<IDelayedTrigger> delayed;
        HRESULT result = trigger_.As(
            triggerKind_ == TaskTriggerKind::Registration ? kRegistrationTriggerId : kBootTriggerId, delayed);
        const Bstr text(duration);
        if (SUCCEEDED(result)) result = delayed->put_Delay(text.Get());
        return Status(result);
    }
    // Unlike the delay, repetition exists on every trigger type, so only the presence of a current
    // trigger is checked.
    uint32_t SetTriggerRepetition(std::string_view interval, bool stopAtDurationEnd) override {
        if (!trigger_) return kTaskInvalidArgument;
        Com<IRepetitionPattern> repetition;
        HRESULT result = trigger_->get_Repetition(repetition.Out());
        const Bstr text(interval);
        if (SUCCEEDED(result)) result = repetition->put_Interval(text.Get());
        if (SUCCEEDED(result)) result = repetition->put_StopAtDurationEnd(Flag(stopAtDurationEnd));
        return Status(result);
    }

    // Create yields a generic IAction; the IExecAction view is what the path, arguments and
    // working directory setters need, and action_ stays empty if any step fails.
    uint32_t CreateExecuteAction() override {
        action_.Reset();
        Com<IActionCollection> actions;
        Com<IAction> action;
        HRESULT result = definition->get_Actions(actions.Out());
        if (SUCCEEDED(result)) result = actions->Create(TASK_ACTION_EXEC, action.Out());
        if (SUCCEEDED(result)) result = action.As(IID_IExecAction, action_);
        return Status(result);
    }
    uint32_t SetActionPath(std::string_view path) override { return SetActionText(&IExecAction::put_Path, path); }
    uint32_t SetActionArguments(std::string_view arguments) override {
        return SetActionText(&IExecAction::put_Arguments, arguments);
    }
    uint32_t SetActionWorkingDirectory(std::string_view directory) override {
        return SetActionText(&IExecAction::put_WorkingDirectory, directory);
    }

    // The principal setters fetch the definition's IPrincipal on each call, as the settings
    // setters do with ITaskSettings.
    uint32_t SetUserId(std::string_view userId) override {
        const Bstr text(userId);
        return SetPrincipal(&IPrincipal::put_UserId, text.Get());
    }
    uint32_t SetLogonType(TaskLogonType logonType) override {
        return SetPrincipal(&IPrincipal::put_LogonType, static_cast<TASK_LOGON_TYPE>(logonType));
    }
    uint32_t SetRunLevel(TaskRunLevel runLevel) override {
        return SetPrincipal(&IPrincipal::put_RunLevel, static_cast<TASK_RUNLEVEL_TYPE>(runLevel));
    }

    // The author goes into the definition's registration information, which is fetched and
    // released on each call.
    uint32_t SetAuthor(std::string_view author) override {
        Com<IRegistrationInfo> information;
        HRESULT result = definition->get_RegistrationInfo(information.Out());
        const Bstr text(author);
        if (SUCCEEDED(result)) result = information->put_Author(text.Get());
        return Status(result);
    }

private:
    // V is deduced from both the setter and the value, so they must agree exactly; that is why
    // callers pass Flag() results as VARIANT_BOOL and cast enums to TASK_INSTANCES_POLICY,
    // TASK_LOGON_TYPE or TASK_RUNLEVEL_TYPE.
    template <typename V>
    uint32_t SetSetting(HRESULT (STDMETHODCALLTYPE ITaskSettings::*setter)(V), V value) {
        Com<ITaskSettings> settings;
        HRESULT result = definition->get_Settings(settings.Out());
        if (SUCCEEDED(result)) result = (settings.Get()->*setter)(value);
        return Status(result);
    }
    template <typename V>
    uint32_t SetPrincipal(HRESULT (STDMETHODCALLTYPE IPrincipal::*setter)(V), V value) {
        Com<IPrincipal> principal;
        HRESULT result = definition->get_Principal(principal.Out());
        if (SUCCEEDED(result)) result = (principal.Get()->*setter)(value);
        return Status(result);
    }
    // Returns kTaskInvalidArgument until CreateExecuteAction has succeeded.
    uint32_t SetActionText(HRESULT (STDMETHODCALLTYPE IExecAction::*setter)(BSTR), std::string_view value) {
        if (!action_) return kTaskInvalidArgument;
        const Bstr text(value);
        return Status((action_.Get()->*setter)(text.Get()));
    }

    Com<ITrigger> trigger_;
    // Remembered from the last successful CreateTrigger so SetTriggerDelay can choose the
    // interface id without querying the trigger's type.
    TaskTriggerKind triggerKind_ = TaskTriggerKind::Other;
    Com<IExecAction> action_;
};

// Reads the settings in a fixed order and stops at the first failure; fields read before the
// failure keep their values in record.
HRESULT ReadSettings(::ITaskDefinition& definition, TaskDefinitionRecord& record) {
    Com<ITaskSettings> settings;
    HRESULT result = definition.get_Settings(settings.Out());
    if (SUCCEEDED(result)) result = ReadFlag(settings.Get(), &ITaskSettings::get_Enabled, record.enabled);
    if (SUCCEEDED(result)) result = ReadFlag(settings.Get(), &ITaskSettings::get_Hidden, record.hidden);
    if (SUCCEEDED(result)) {
        result = ReadFlag(settings.Get(), &ITaskSettings::get_StartWhenAvailable, record.startWhenAvailable);
    }
    if (SUCCEEDED(result)) {
        result =
            ReadFlag(settings.Get(), &ITaskSettings::get_DisallowStartIfOnBatteries, record.disallowStartIfOnBatteries);
    }
    if (SUCCEEDED(result)) {
        result = ReadFlag(settings.Get(), &ITaskSettings::get_StopIfGoingOnBatteries, record.stopIfGoingOnBatteries);
    }
    // Starts from a defined value so the cast on the next-but-one line never reads an
    // uninitialised variable.
    TASK_INSTANCES_POLICY policy = TASK_INSTANCES_PARALLEL;
    if (SUCCEEDED(result)) result = settings->get_MultipleInstances(&policy);
    record.multipleInstances = static_cast<TaskInstancesPolicy>(policy);
    if (SUCCEEDED(result)) {
        result = ReadText(settings.Get(), &ITaskSettings::get_ExecutionTimeLimit, record.executionTimeLimit);
    }
    return result;
}

// Same pattern as ReadSettings: user id, then logon type, then run level, each read only if the
// previous one succeeded.
HRESULT ReadPrincipal(::ITaskDefinition& definition, TaskDefinitionRecord& record) {
    Com<IPrincipal> principal;
    HRESULT result = definition.get_Principal(principal.Out());
    if (SUCCEEDED(result)) result = ReadText(principal.Get(), &IPrincipal::get_UserId, record.userId);
    TASK_LOGON_TYPE logonType = TASK_LOGON_NONE;
    if (SUCCEEDED(result)) result = principal->get_LogonType(&logonType);
    record.logonType = static_cast<TaskLogonType>(logonType);
    TASK_RUNLEVEL_TYPE runLevel = TASK_RUNLEVEL_LUA;
    if (SUCCEEDED(result)) result = principal->get_RunLevel(&runLevel);
    record.runLevel = static_cast<TaskRunLevel>(runLevel);
    return result;
}

// Types other than registration, boot and logon map to TaskTriggerKind::Other; for those, and for
// logon, no delay is read, but the repetition pattern is still read for every trigger.
HRESULT ReadTrigger(ITrigger& item, TaskTrigger& trigger) {
    TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_EVENT;
    HRESULT result = item.get_Type(&type);
    if (FAILED(result)) return result;
    switch (type) {
        case TASK_TRIGGER_REGISTRATION:
        case TASK_TRIGGER_BOOT: {
            // Valid only because of the static_asserts, which tie these two TASK_TRIGGER values to
            // the matching TaskTriggerKind values.
            trigger.kind = static_cast<TaskTriggerKind>(type);
            Com<IDelayedTrigger> delayed;
            // The interface id is chosen by the same rule as in SetTriggerDelay.
            result = item.QueryInterface(type == TASK_TRIGGER_REGISTRATION ? kRegistrationTriggerId : kBootTriggerId,
                                         reinterpret_cast<void**>(delayed.Out()));
            if (SUCCEEDED(result)) result = ReadText(delayed.Get(), &IDelayedTrigger::get_Delay, trigger.delay);
            break;
        }
        case TASK_TRIGGER_LOGON:
            trigger.kind = TaskTriggerKind::Logon;
            break;
        default:
            trigger.kind = TaskTriggerKind::Other;
            break;
    }
    Com<IRepetitionPattern> repetition;
    if (SUCCEEDED(result)) result = item.get_Repetition(repetition.Out());
    if (SUCCEEDED(result)) {
        result = ReadText(repetition.Get(), &IRepetitionPattern::get_Interval, trigger.repetitionInterval);
    }
    if (SUCCEEDED(result)) {
        result = ReadFlag(repetition.Get(), &IRepetitionPattern::get_StopAtDurationEnd, trigger.stopAtDurationEnd);
    }
    return result;
}

HRESULT ReadTriggers(::ITaskDefinition& definition, TaskDefinitionRecord& record) {
    Com<ITriggerCollection> triggers;
    HRESULT result = definition.get_Triggers(triggers.Out());
    LONG count = 0;
    if (SUCCEEDED(result)) result = triggers->get_Count(&count);
    // Task Scheduler collections are indexed from 1, so the loop runs 1 to count inclusive; for
    // example, a count of 2 reads items 1 and 2. A trigger is still appended at a failing index,
    // but GetTask discards the whole record on any failure.
    for (LONG index = 1; SUCCEEDED(result) && index <= count; ++index) {
        Com<ITrigger> item;
        result = triggers->get_Item(index, item.Out());
        TaskTrigger trigger;
        if (SUCCEEDED(result)) result = ReadTrigger(*item.Get(), trigger);
        record.triggers.push_back(std::move(trigger));
    }
    return result;
}

HRESULT ReadActions(::ITaskDefinition& definition, TaskDefinitionRecord& record) {
    Com<IActionCollection> actions;
    HRESULT result = definition.get_Actions(actions.Out());
    LONG count = 0;
    if (SUCCEEDED(result)) result = actions->get_Count(&count);
    for (LONG index = 1; SUCCEEDED(result) && index <= count; ++index) {
        Com<IAction> item;
        result = actions->get_Item(index, item.Out());
        TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
        if (SUCCEEDED(result)) result = item->get_Type(&type);
        TaskAction action;
        // Actions other than exec actions are appended as a default-constructed TaskAction, so
        // record.actions keeps one entry per action, in collection order.
        if (SUCCEEDED(result) && type == TASK_ACTION_EXEC) {
            action.kind = TaskActionKind::Execute;
            Com<IExecAction> execute;
            result = item.As(IID_IExecAction, execute);
            if (SUCCEEDED(result)) result = ReadText(execute.Get(), &IExecAction::get_Path, action.path);
            if (SUCCEEDED(result)) result = ReadText(execute.Get(), &IExecAction::get_Arguments, action.arguments);
            if (SUCCEEDED(result)) {
                result = ReadText(execute.Get(), &IExecAction::get_WorkingDirectory, action.workingDirectory);
            }
        }
        record.actions.push_back(std::move(action));
    }
    return result;
}

class Win32TaskConnection final : public ITaskConnection {
public:
    // The objects are released before COM is uninitialised.
    ~Win32TaskConnection() override {
        folder_.Reset();
        service_.Reset();
        // CoUninitialize runs only if CoInitializeEx succeeded here, including S_FALSE, which
        // keeps COM's per-thread count balanced; after RPC_E_CHANGED_MODE nothing is undone.
        if (initialised_) CoUninitialize();
    }

    // Must succeed before any other method; OpenRootFolder and NewTask call service_ without
    // checking it.
    uint32_t Connect() {
        // S_FALSE: already initialised in this model, counted all the same. RPC_E_CHANGED_MODE: the
        // thread belongs to the other model; it is used as it is and left as it was.
        const HRESULT initialised = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(initialised)) {
            initialised_ = true;
        } else if (initialised != RPC_E_CHANGED_MODE) {
            return Status(initialised);
        }
        HRESULT result = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                          reinterpret_cast<void**>(service_.Out()));
        // Empty variants for server, user, domain and password connect to the local Task Scheduler
        // as the current user.
        const TextVariant none;
        if (SUCCEEDED(result)) result = service_->Connect(none.Get(), none.Get(), none.Get(), none.Get());
        return Status(result);
    }

    // Must be called before RegisterTask, FindTask, GetTask and DeleteTask, which return
    // kTaskInvalidArgument while folder_ is empty. The literal is a single backslash, the root
    // folder's path.
    uint32_t OpenRootFolder() override {
        const Bstr root("\\");
        return Status(service_->GetFolder(root.Get(), folder_.Out()));
    }

    // The caller's pointer is replaced only on success; on failure the new wrapper is destroyed
    // and definition is left unchanged.
    uint32_t NewTask(std::unique_ptr<ITaskDefinition>& definition) override {
        auto created = std::make_unique<Win32TaskDefinition>();
        const HRESULT result = service_->NewTask(0, created->definition.Out());
        if (SUCCEEDED(result)) definition = std::move(created);
        return Status(result);
    }

    uint32_t RegisterTask(std::string_view name, ITaskDefinition& definition, std::string_view userId,
                          TaskLogonType logonType) override {
        // Only definitions made by NewTask carry a COM definition; any other ITaskDefinition
        // implementation is rejected.
        auto* own = dynamic_cast<Win32TaskDefinition*>(&definition);
        if (own == nullptr || !folder_) return kTaskInvalidArgument;
        const Bstr path(name);
        const TextVariant user(userId);
        const TextVariant none;
        Com<IRegisteredTask> registered;
        // TASK_CREATE_OR_UPDATE replaces a task of the same name if one exists; the password and
        // security descriptor arguments are left empty. A success without a returned task is
        // reported as kTaskFailed.
        const HRESULT result = folder_->RegisterTaskDefinition(
            path.Get(), own->definition.Get(), TASK_CREATE_OR_UPDATE, user.Get(), none.Get(),
            static_cast<TASK_LOGON_TYPE>(logonType), none.Get(), registered.Out());
        if (FAILED(result)) return Status(result);
        return registered ? 0 : kTaskFailed;
    }

    // Only the status is reported; the task found is released at once.
    uint32_t FindTask(std::string_view name) override {
        if (!folder_) return kTaskInvalidArgument;
        const Bstr path(name);
        Com<IRegisteredTask> registered;
        return Status(folder_->GetTask(path.Get(), registered.Out()));
    }

    // The record is built locally and moved into definition only when all four reads succeed, so a
    // failure leaves the caller's record unchanged.
    uint32_t GetTask(std::string_view name, TaskDefinitionRecord& definition) override {
        if (!folder_) return kTaskInvalidArgument;
        const Bstr path(name);
        Com<IRegisteredTask> registered;
        HRESULT result = folder_->GetTask(path.Get(), registered.Out());
        Com<::ITaskDefinition> stored;
        if (SUCCEEDED(result)) result = registered->get_Definition(stored.Out());
        TaskDefinitionRecord record;
        if (SUCCEEDED(result)) result = ReadSettings(*stored.Get(), record);
        if (SUCCEEDED(result)) result = ReadPrincipal(*stored.Get(), record);
        if (SUCCEEDED(result)) result = ReadTriggers(*stored.Get(), record);
        if (SUCCEEDED(result)) result = ReadActions(*stored.Get(), record);
        if (SUCCEEDED(result)) definition = std::move(record);
        return Status(result);
    }

    uint32_t DeleteTask(std::string_view name) override {
        if (!folder_) return kTaskInvalidArgument;
        const Bstr path(name);
        // The flags argument to DeleteTask is 0.
        return Status(folder_->DeleteTask(path.Get(), 0));
    }

private:
    bool initialised_ = false;
    Com<ITaskService> service_;
    Com<ITaskFolder> folder_;
};

class Win32TaskScheduler final : public ITaskScheduler {
public:
    // On failure the status is set and the connection is destroyed, which releases any COM objects
    // and balances a successful COM initialisation.
    std::unique_ptr<ITaskConnection> Connect(uint32_t& status) override {
        auto connection = std::make_unique<Win32TaskConnection>();
        status = connection->Connect();
        if (status != 0) return nullptr;
        return connection;
    }
};

}  // namespace

ITaskScheduler& SystemTaskScheduler() {
    // Function-local static, constructed on first call; every caller shares this one stateless
    // instance.
    static Win32TaskScheduler scheduler;
    return scheduler;
}

}  // namespace qvsky::platform
