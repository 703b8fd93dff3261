// Host-name syntax shared by the HTTP, TLS and DNS parsers.
#include "driver/host_syntax.h"

#include "driver/ascii_class.h"
#include "driver/byte_cursor.h"

namespace {

// Host characters are ASCII digits, letters, hyphen and underscore.
BOOLEAN IsHostCharacter(UCHAR c) { return IsAsciiDigit(c) || IsAsciiLetter(c) || c == '-' || c == '_'; }

// Four dot-separated parts of 1 to 3 digits up to 255 with nothing after. Up to four digits are
// read, so "1234.1.1.1" fails rather than splitting, and leading zeros such as "010" pass.
BOOLEAN IsDottedQuad(const UCHAR* name, SIZE_T length) {
    ByteCursor cursor(name, length);
    for (int part = 0; part < 4; ++part) {
        UCHAR c;
        if (part > 0 && (!cursor.ReadU8(&c) || c != '.')) return FALSE;
        ULONG value = 0;
        int digits = 0;
        while (digits < 4 && cursor.Remaining() > 0 && IsAsciiDigit(*cursor.Current())) {
            cursor.ReadU8(&c);
            value = value * 10 + (ULONG)(c - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return FALSE;
    }
    return cursor.AtEnd();
}

}  // namespace

HOST_SYNTAX ClassifyHostSyntax(const UCHAR* name, SIZE_T length) {
    // The 253-byte limit excludes one trailing dot: 254 bytes ending in "." pass on to the label
    // test.
    const SIZE_T withoutDot = length > 0 && name[length - 1] == '.' ? length - 1 : length;
    return withoutDot > 253 ? HostSyntaxInvalid : ClassifyHostLabels(name, length);
}

HOST_SYNTAX ClassifyHostLabels(const UCHAR* name, SIZE_T length) {
    if (length > 0 && name[length - 1] == '.') --length;
    if (length == 0) return HostSyntaxInvalid;
    if (IsDottedQuad(name, length)) return HostSyntaxAddress;
    SIZE_T labelStart = 0;
    // i == length closes the last label; each label must be 1 to 63 bytes and not start or end
    // with a hyphen, so "a..b" fails on its empty label.
    for (SIZE_T i = 0; i <= length; ++i) {
        if (i == length || name[i] == '.') {
            const SIZE_T labelLength = i - labelStart;
            if (labelLength == 0 || labelLength > 63) return HostSyntaxInvalid;
            if (name[labelStart] == '-' || name[i - 1] == '-') return HostSyntaxInvalid;
            labelStart = i + 1;
        } else if (!IsHostCharacter(name[i])) {
            return HostSyntaxInvalid;
        }
    }
    return HostSyntaxName;
}
