// A STREAM_BYTE_SOURCE over one flat buffer, for tests and fuzzers: each copy is a fresh heap block of
// exactly the bytes copied, so a read past them is caught by the address sanitizer. Hosted code only.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/stream_source.h"

namespace qvwarden_test {

class FlatByteSource {
public:
    explicit FlatByteSource(std::vector<UCHAR> bytes) : bytes_(std::move(bytes)) {
        source_.PresentedLength = bytes_.size();
        source_.Context = this;
        source_.Copy = &FlatByteSource::Copy;
    }

    const STREAM_BYTE_SOURCE* source() const { return &source_; }
    size_t copies() const { return copies_; }

private:
    static BOOLEAN Copy(PVOID context, SIZE_T limit, const UCHAR** data, SIZE_T* copied) {
        auto* self = static_cast<FlatByteSource*>(context);
        const size_t count = std::min({self->bytes_.size(), limit, STREAM_MAX_COPY});
        *data = nullptr;
        *copied = 0;
        if (count == 0) return FALSE;
        self->copy_.reset(new UCHAR[count]);
        std::memcpy(self->copy_.get(), self->bytes_.data(), count);
        ++self->copies_;
        *data = self->copy_.get();
        *copied = count;
        return TRUE;
    }

    std::vector<UCHAR> bytes_;
    std::unique_ptr<UCHAR[]> copy_;
    STREAM_BYTE_SOURCE source_{};
    size_t copies_ = 0;
};

}  // namespace qvwarden_test
