// The ASCII character classes of the text protocols the driver reads (HTTP tokens and blanks, host
// names); byte values above 0x7F belong to none of them.
#pragma once

#include "driver/kernel/kernel.h"

inline BOOLEAN IsAsciiBlank(UCHAR c) { return c == ' ' || c == '\t'; }
inline BOOLEAN IsAsciiDigit(UCHAR c) { return c >= '0' && c <= '9'; }
inline BOOLEAN IsAsciiUpper(UCHAR c) { return c >= 'A' && c <= 'Z'; }
inline BOOLEAN IsAsciiLower(UCHAR c) { return c >= 'a' && c <= 'z'; }
inline BOOLEAN IsAsciiLetter(UCHAR c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
inline UCHAR ToAsciiLower(UCHAR c) { return IsAsciiUpper(c) ? (UCHAR)(c + 32) : c; }

// An HTTP token character (tchar).
inline BOOLEAN IsTokenCharacter(UCHAR c) {
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return TRUE;
        default:
            return IsAsciiDigit(c) || IsAsciiLetter(c);
    }
}

// Methods are tokens written in upper case.
inline BOOLEAN IsMethodCharacter(UCHAR c) { return IsTokenCharacter(c) && !IsAsciiLower(c); }
