// The mapped file with the Windows calls: CreateFileW without sharing, GetFileSizeEx and
// SetFilePointerEx + SetEndOfFile for the size, CreateFileMappingW + MapViewOfFile for the view,
// FlushViewOfFile + FlushFileBuffers for the flush.
#include "platform/file_mapping/file_mapping.h"

#include <windows.h>

#include "platform/text/wide_win32.h"

namespace qvsky::platform {

// INVALID_HANDLE_VALUE and nullptr mark the resources that are not held, and Close puts the whole
// struct back to these values.
struct MappedFile::State {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;
    uint64_t size = 0;
};

MappedFile::MappedFile() : state_(std::make_unique<State>()) {}
MappedFile::~MappedFile() { Close(); }

uint32_t MappedFile::Open(const std::string& path, MappedFileMode mode, uint64_t size) {
    // Any earlier mapping is released first, so one object can be opened again.
    Close();
    if (size == 0) return ERROR_INVALID_PARAMETER;
    const DWORD disposition = mode == MappedFileMode::CreateAlways ? CREATE_ALWAYS : OPEN_EXISTING;
    // Share mode 0 refuses every other open while this handle is held. CREATE_ALWAYS truncates a
    // file that already exists.
    state_->file = CreateFileW(ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (state_->file == INVALID_HANDLE_VALUE) return GetLastError();
    uint32_t error = 0;
    LARGE_INTEGER current{};
    if (!GetFileSizeEx(state_->file, &current)) {
        error = GetLastError();
    } else if (static_cast<uint64_t>(current.QuadPart) != size) {
        LARGE_INTEGER target{};
        target.QuadPart = static_cast<LONGLONG>(size);
        if (!SetFilePointerEx(state_->file, target, nullptr, FILE_BEGIN) || !SetEndOfFile(state_->file)) {
            error = GetLastError();
        }
    }
    if (error == 0) {
        // A maximum size of 0,0 maps the file at its current size. The resize therefore has to
        // come first, and that is also why size 0 is refused earlier.
        state_->mapping = CreateFileMappingW(state_->file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
        if (state_->mapping == nullptr) error = GetLastError();
    }
    if (error == 0) {
        state_->view = static_cast<uint8_t*>(MapViewOfFile(state_->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (state_->view == nullptr) error = GetLastError();
    }
    // Any failure goes through Close, which releases whichever handles were already taken.
    if (error != 0) {
        Close();
        return error;
    }
    // The size is set only on success, so after a failed open Size reads 0.
    state_->size = size;
    return 0;
}

void MappedFile::Close() {
    // Resources are released in the reverse order of Open: the view, then the mapping, then the
    // file.
    if (state_->view != nullptr) UnmapViewOfFile(state_->view);
    if (state_->mapping != nullptr) CloseHandle(state_->mapping);
    if (state_->file != INVALID_HANDLE_VALUE) CloseHandle(state_->file);
    *state_ = State{};
}

bool MappedFile::IsOpen() const { return state_->view != nullptr; }
uint8_t* MappedFile::Data() const { return state_->view; }
uint64_t MappedFile::Size() const { return state_->size; }

uint32_t MappedFile::Flush() {
    if (state_->view == nullptr) return ERROR_INVALID_HANDLE;
    // FlushViewOfFile writes the view's dirty pages to the file, and FlushFileBuffers then pushes
    // the file's buffers to the disk.
    if (!FlushViewOfFile(state_->view, static_cast<SIZE_T>(state_->size))) return GetLastError();
    if (!FlushFileBuffers(state_->file)) return GetLastError();
    return 0;
}

}  // namespace qvsky::platform
