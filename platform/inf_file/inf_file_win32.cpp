// INF reading with SetupAPI.
#include "platform/inf_file/inf_file.h"

#include <windows.h>

#include <setupapi.h>

#include <vector>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {
namespace {

// InfLine holds const pointers while INFCONTEXT's are not const, hence the casts; the context is
// rebuilt from the line for each call and copied back by FromContext.
INFCONTEXT ToContext(const InfLine& line) {
    INFCONTEXT context{};
    context.Inf = const_cast<void*>(line.inf);
    context.CurrentInf = const_cast<void*>(line.currentInf);
    context.Section = line.section;
    context.Line = line.line;
    return context;
}

InfLine FromContext(const INFCONTEXT& context) {
    return {context.Inf, context.CurrentInf, context.Section, context.Line};
}

// Must run right after the SetupAPI call, before anything else can change the thread's last error.
uint32_t LastError(BOOL succeeded) { return succeeded ? 0 : GetLastError(); }

class Win32InfFile final : public InfFile {
public:
    explicit Win32InfFile(HINF inf) : inf_(inf) {}
    ~Win32InfFile() override { SetupCloseInfFile(inf_); }
    // Copies are deleted so the handle is closed exactly once, by the destructor.
    Win32InfFile(const Win32InfFile&) = delete;
    Win32InfFile& operator=(const Win32InfFile&) = delete;

    uint32_t FindFirstLine(const std::string& section, const std::string& key, InfLine& line) override {
        INFCONTEXT context{};
        const std::wstring wideKey = ToWide(key);
        // An empty key is passed as null so SetupAPI returns the section's first line; wideKey is
        // a named local so its buffer outlives the call.
        const BOOL found =
            SetupFindFirstLineW(inf_, ToWide(section).c_str(), key.empty() ? nullptr : wideKey.c_str(), &context);
        if (found) line = FromContext(context);
        return LastError(found);
    }

    uint32_t FindNextLine(InfLine& line) override {
        INFCONTEXT context = ToContext(line);
        INFCONTEXT next{};
        const BOOL found = SetupFindNextLine(&context, &next);
        if (found) line = FromContext(next);
        return LastError(found);
    }

    uint32_t FieldCount(const InfLine& line, uint32_t& count) override {
        INFCONTEXT context = ToContext(line);
        // SetupGetFieldCount returns 0 both on failure and for a line with no fields, so the last
        // error is cleared first to tell the two apart.
        SetLastError(0);
        count = SetupGetFieldCount(&context);
        return count == 0 ? GetLastError() : 0;
    }

    uint32_t StringField(const InfLine& line, uint32_t index, size_t capacity, std::string& value) override {
        INFCONTEXT context = ToContext(line);
        // Only capacity is passed, and it counts the terminating NUL: 16 characters need 17. The
        // extra zeroed element keeps FromWide's read ended by a NUL.
        std::vector<wchar_t> buffer(capacity + 1, L'\0');
        DWORD required = 0;
        if (!SetupGetStringFieldW(&context, index, buffer.data(), static_cast<DWORD>(capacity), &required)) {
            return GetLastError();
        }
        value = FromWide(buffer.data());
        return 0;
    }

    uint32_t IntField(const InfLine& line, uint32_t index, int32_t& value) override {
        INFCONTEXT context = ToContext(line);
        INT number = 0;
        if (!SetupGetIntField(&context, index, &number)) return GetLastError();
        value = number;
        return 0;
    }

private:
    HINF inf_;
};

}  // namespace

uint32_t OpenInfFile(const std::string& path, uint32_t& errorLine, std::unique_ptr<InfFile>& file) {
    // Cleared first so every failure leaves file null; errorLine is set even on failure, and
    // INF_STYLE_WIN4 rejects INFs without the Windows 4 signature.
    file.reset();
    UINT line = 0;
    const HINF inf = SetupOpenInfFileW(ToWide(path).c_str(), nullptr, INF_STYLE_WIN4, &line);
    errorLine = line;
    if (inf == INVALID_HANDLE_VALUE) return GetLastError();
    file = std::make_unique<Win32InfFile>(inf);
    return 0;
}

}  // namespace qvsky::platform
