// The one checked reader every parser of network bytes goes through. Each read tests what it needs
// against what is left (by subtraction, so nothing overflows); a short read answers FALSE and leaves
// the position where it was, so no call site does its own bounds arithmetic.
#pragma once

#include "driver/kernel/kernel.h"

class ByteCursor {
public:
    ByteCursor(_In_reads_bytes_(size) const UCHAR* data, SIZE_T size) : data_(data), size_(size) {}

    SIZE_T Offset() const { return offset_; }
    SIZE_T Remaining() const { return size_ - offset_; }
    SIZE_T Size() const { return size_; }
    const UCHAR* Data() const { return data_; }
    const UCHAR* Current() const { return data_ + offset_; }
    BOOLEAN AtEnd() const { return offset_ == size_; }

    BOOLEAN Skip(SIZE_T count) {
        if (count > size_ - offset_) return FALSE;
        offset_ += count;
        return TRUE;
    }

    // Borrows `count` bytes in place and moves past them.
    BOOLEAN Take(SIZE_T count, _Out_ const UCHAR** bytes) {
        if (count > size_ - offset_) return FALSE;
        *bytes = data_ + offset_;
        offset_ += count;
        return TRUE;
    }

    // The byte `ahead` positions past the current one, without moving.
    BOOLEAN Peek(SIZE_T ahead, _Out_ UCHAR* value) const {
        if (ahead >= size_ - offset_) return FALSE;
        *value = data_[offset_ + ahead];
        return TRUE;
    }

    // A cursor over the next `count` bytes; this one moves past them.
    BOOLEAN TakeCursor(SIZE_T count, _Out_ ByteCursor* part) {
        const UCHAR* bytes;
        if (!Take(count, &bytes)) return FALSE;
        *part = ByteCursor(bytes, count);
        return TRUE;
    }

    BOOLEAN ReadU8(_Out_ UCHAR* value) {
        if (size_ - offset_ < 1) return FALSE;
        *value = data_[offset_++];
        return TRUE;
    }

    BOOLEAN ReadBigEndian16(_Out_ USHORT* value) {
        ULONG64 wide;
        if (!ReadBigEndian(2, &wide)) return FALSE;
        *value = (USHORT)wide;
        return TRUE;
    }

    BOOLEAN ReadBigEndian24(_Out_ ULONG* value) {
        ULONG64 wide;
        if (!ReadBigEndian(3, &wide)) return FALSE;
        *value = (ULONG)wide;
        return TRUE;
    }

    BOOLEAN ReadBigEndian32(_Out_ ULONG* value) {
        ULONG64 wide;
        if (!ReadBigEndian(4, &wide)) return FALSE;
        *value = (ULONG)wide;
        return TRUE;
    }

    // A QUIC variable-length integer: the top two bits of the first byte give its length (1, 2, 4, 8).
    BOOLEAN ReadVarInt(_Out_ ULONG64* value) {
        if (size_ - offset_ < 1) return FALSE;
        const SIZE_T length = (SIZE_T)1 << (data_[offset_] >> 6);
        ULONG64 wide;
        if (!ReadBigEndian(length, &wide)) return FALSE;
        *value = wide & (~0ULL >> (64 - 8 * length + 2));
        return TRUE;
    }

private:
    BOOLEAN ReadBigEndian(SIZE_T count, _Out_ ULONG64* value) {
        if (count > size_ - offset_) return FALSE;
        ULONG64 result = 0;
        for (SIZE_T i = 0; i < count; ++i) result = (result << 8) | data_[offset_ + i];
        offset_ += count;
        *value = result;
        return TRUE;
    }

    const UCHAR* data_;
    SIZE_T size_;
    SIZE_T offset_ = 0;
};
