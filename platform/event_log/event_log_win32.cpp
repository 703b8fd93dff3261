// The event log through the Evt* functions: EvtQuery on a channel path in reverse direction,
// EvtNext without waiting, EvtCreateRenderContext and EvtRender in values mode (once for the size,
// once into a buffer of that size), EvtClose on every handle.
#include "platform/event_log/event_log_win32.h"

#include <cwchar>
#include <vector>

#include "platform/text/wide_win32.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

// EvtQueryChannelPath makes the path a channel name, and EvtQueryReverseDirection serves the
// newest events first.
constexpr DWORD kChannelPathReverse = EvtQueryChannelPath | EvtQueryReverseDirection;  // 0x201

// A failed call may leave the thread's error at 0 (Wine's stub does): failure is never success.
uint32_t LastErrorOfFailure() {
    // Each caller reads the error right after the failed call, before any other call can overwrite
    // it.
    const DWORD error = GetLastError();
    return error != 0 ? error : kErrorNotSupported;
}

class Handle {
public:
    Handle(const EvtFunctions& functions, EVT_HANDLE handle) : functions_(functions), handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr) functions_.close(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    EVT_HANDLE Get() const { return handle_; }
    const EvtFunctions& Functions() const { return functions_; }

private:
    // The handle keeps its own copy of the table, so it does not depend on the log object that
    // made it staying alive.
    EvtFunctions functions_;
    EVT_HANDLE handle_;
};

// Contexts are kept behind IEventRenderContext, and Render casts back to this type to reach the
// handle.
class Win32Context final : public IEventRenderContext {
public:
    Win32Context(const EvtFunctions& functions, EVT_HANDLE handle) : handle_(functions, handle) {}
    EVT_HANDLE Get() const { return handle_.Get(); }

private:
    Handle handle_;
};

// Turns one rendered variant into an EventValue. Arrays and types not listed here become Other.
// Text pointers are bounded by the buffer when they point into it.
EventValue ConvertVariant(const EVT_VARIANT& variant, const uint8_t* bufferBegin, const uint8_t* bufferEnd) {
    // An array flag makes any element type Other, because only single values are handled.
    if ((variant.Type & EVT_VARIANT_TYPE_ARRAY) != 0) return {EventValueType::Other, {}, 0, 0};
    switch (variant.Type & EVT_VARIANT_TYPE_MASK) {
        case EvtVarTypeNull:
            return {};
        case EvtVarTypeString: {
            // A string variant with no pointer is read as empty text.
            if (variant.StringVal == nullptr) return EventValue::Text({});
            const auto* text = reinterpret_cast<const uint8_t*>(variant.StringVal);
            // Text inside the buffer is read no further than its end.
            size_t length;
            // For a string inside the buffer, the length is capped at the wide characters left
            // before the end. For example, with 2-byte wchar_t and 6 bytes remaining, at most 3
            // are read.
            if (text >= bufferBegin && text < bufferEnd) {
                length = wcsnlen(variant.StringVal, static_cast<size_t>(bufferEnd - text) / sizeof(wchar_t));
            } else {
                length = wcslen(variant.StringVal);
            }
            return EventValue::Text(FromWide(std::wstring_view(variant.StringVal, length)));
        }
        case EvtVarTypeSByte:
            return EventValue::Signed(EventValueType::Int8, variant.SByteVal);
        case EvtVarTypeByte:
            return EventValue::Unsigned(EventValueType::UInt8, variant.ByteVal);
        case EvtVarTypeInt16:
            return EventValue::Signed(EventValueType::Int16, variant.Int16Val);
        case EvtVarTypeUInt16:
            return EventValue::Unsigned(EventValueType::UInt16, variant.UInt16Val);
        case EvtVarTypeInt32:
            return EventValue::Signed(EventValueType::Int32, variant.Int32Val);
        case EvtVarTypeUInt32:
            return EventValue::Unsigned(EventValueType::UInt32, variant.UInt32Val);
        case EvtVarTypeInt64:
            return EventValue::Signed(EventValueType::Int64, variant.Int64Val);
        case EvtVarTypeUInt64:
            return EventValue::Unsigned(EventValueType::UInt64, variant.UInt64Val);
        // File times are 100 ns counts kept as unsigned numbers.
        case EvtVarTypeFileTime:
            return EventValue::Unsigned(EventValueType::FileTime, variant.FileTimeVal);
        default:
            return {EventValueType::Other, {}, 0, 0};
    }
}

class Win32Record final : public IEventRecord {
public:
    Win32Record(const EvtFunctions& functions, EVT_HANDLE handle) : handle_(functions, handle) {}

    // Renders in two calls: the first passes no buffer to learn the size, and the second fills a
    // buffer of that size. values is cleared first, so a failure leaves it empty.
    uint32_t Render(const IEventRenderContext& context, std::vector<EventValue>& values) override {
        values.clear();
        // A context from another backend fails the cast and is rejected with kErrorInvalidHandle.
        const auto* win32 = dynamic_cast<const Win32Context*>(&context);
        if (win32 == nullptr) return kErrorInvalidHandle;
        const EvtFunctions& evt = handle_.Functions();
        DWORD used = 0;
        DWORD count = 0;
        // Success with no buffer means there is nothing to render, so values stays empty and the
        // result is 0.
        if (evt.render(win32->Get(), handle_.Get(), EvtRenderEventValues, 0, nullptr, &used, &count)) {
            return 0;  // nothing to render
        }
        const DWORD sizeError = GetLastError();
        // Any error other than "buffer too small" is returned as it is. An error of 0 still counts
        // as a failure.
        if (sizeError != ERROR_INSUFFICIENT_BUFFER) return sizeError != 0 ? sizeError : kErrorNotSupported;
        // EVT_VARIANT holds 64-bit members: the buffer is kept in 64-bit units for their alignment.
        std::vector<uint64_t> buffer((static_cast<size_t>(used) + 7) / 8);
        // size holds the requested size, because the second call overwrites used.
        const DWORD size = used;
        if (!evt.render(win32->Get(), handle_.Get(), EvtRenderEventValues, size, buffer.data(), &used, &count)) {
            return LastErrorOfFailure();
        }
        // The second call must not claim more bytes than it was given, and the variant array must
        // fit inside the bytes used. Otherwise kErrorInvalidData is returned.
        if (used > size || static_cast<uint64_t>(count) * sizeof(EVT_VARIANT) > used) return kErrorInvalidData;
        const auto* begin = reinterpret_cast<const uint8_t*>(buffer.data());
        const auto* variants = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
        // Each variant gets the bounds [begin, begin + used) for the in-buffer text check.
        for (DWORD i = 0; i < count; ++i) values.push_back(ConvertVariant(variants[i], begin, begin + used));
        return 0;
    }

private:
    Handle handle_;
};

class Win32Query final : public IEventQuery {
public:
    Win32Query(const EvtFunctions& functions, EVT_HANDLE handle) : handle_(functions, handle) {}

    // Fetches up to maximum handles with a timeout of 0, so the call never waits. Each handle is
    // wrapped in a record that closes it.
    uint32_t Next(uint32_t maximum, std::vector<std::unique_ptr<IEventRecord>>& events) override {
        events.clear();
        // A batch of 0 is rejected before the handle array is sized.
        if (maximum == 0) return kErrorInvalidParameter;
        const EvtFunctions& evt = handle_.Functions();
        std::vector<EVT_HANDLE> handles(maximum, nullptr);
        DWORD returned = 0;
        // When no events are left, EvtNext fails with ERROR_NO_MORE_ITEMS, and that error is
        // passed on.
        if (!evt.next(handle_.Get(), maximum, handles.data(), 0, 0, &returned)) return LastErrorOfFailure();
        // The loop is also bounded by maximum, so a returned count larger than the array is never
        // read past its end.
        for (DWORD i = 0; i < returned && i < maximum; ++i) {
            events.push_back(std::make_unique<Win32Record>(evt, handles[i]));
        }
        // A success that returns no events is reported as the end of the list, too.
        return events.empty() ? kErrorNoMoreItems : 0;
    }

private:
    Handle handle_;
};

class Win32EventLog final : public IEventLog {
public:
    explicit Win32EventLog(const EvtFunctions& functions) : functions_(functions) {}

    // query is reset first, so it stays empty on failure. A null session queries the local
    // computer.
    uint32_t QueryNewestFirst(const std::string& channel, const std::string& xpath,
                              std::unique_ptr<IEventQuery>& query) override {
        query.reset();
        const EVT_HANDLE handle =
            functions_.query(nullptr, ToWide(channel).c_str(), ToWide(xpath).c_str(), kChannelPathReverse);
        if (handle == nullptr) return LastErrorOfFailure();
        query = std::make_unique<Win32Query>(functions_, handle);
        return 0;
    }

    // A system context takes no paths and renders the fixed array of system properties.
    uint32_t CreateSystemContext(std::unique_ptr<IEventRenderContext>& context) override {
        return Create(0, nullptr, EvtRenderContextSystem, context);
    }

    uint32_t CreateValuesContext(const std::vector<std::string>& valuePaths,
                                 std::unique_ptr<IEventRenderContext>& context) override {
        // All wide strings are built before any pointer is taken, because growing the vector can
        // move its strings and leave earlier pointers dangling. The strings stay alive until
        // Create returns.
        std::vector<std::wstring> wide;
        for (const std::string& path : valuePaths) wide.push_back(ToWide(path));
        std::vector<LPCWSTR> paths;
        for (const std::wstring& path : wide) paths.push_back(path.c_str());
        return Create(static_cast<DWORD>(paths.size()), paths.data(), EvtRenderContextValues, context);
    }

private:
    // context is reset first, so it stays empty on failure.
    uint32_t Create(DWORD count, LPCWSTR* paths, DWORD flags, std::unique_ptr<IEventRenderContext>& context) {
        context.reset();
        const EVT_HANDLE handle = functions_.createRenderContext(count, paths, flags);
        if (handle == nullptr) return LastErrorOfFailure();
        context = std::make_unique<Win32Context>(functions_, handle);
        return 0;
    }

    EvtFunctions functions_;
};

}  // namespace

std::unique_ptr<IEventLog> MakeEventLog(const EvtFunctions& functions) {
    return std::make_unique<Win32EventLog>(functions);
}

// A function-local static is made once, on first use, with the real Evt* functions, and it lives
// until the program exits.
IEventLog& SystemEventLog() {
    static const std::unique_ptr<IEventLog> log = MakeEventLog(EvtFunctions{});
    return *log;
}

}  // namespace qvsky::platform
