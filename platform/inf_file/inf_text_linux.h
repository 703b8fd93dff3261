// Linux only: the reader of the INF subset that the driver installer reads, kept apart from the file
// calls so that tests and the fuzz target reach it directly.
//
// The subset: "[section]" headers (names up to 255 characters, equal names merged, the rest of the
// header's line not read); lines of an optional "key =" and comma-separated fields (a line of one
// field without "=" is its own key); double-quoted text ("" is one quote); "%name%" replaced, in keys
// and fields, quoted or not, from [Strings], else by the folder of a directory id such as %10% or
// %13% ("%%" is one percent sign, an unknown name stays as it is); ";" comments; a "\" at the end
// of a line continues it on the next; blanks around fields dropped; integers as strtol reads them
// (sign, "0x" hexadecimal, leading "0" octal, held at the 32-bit range's ends). UTF-8 (with or without its byte-order
// mark) or UTF-16LE with its mark. A file must carry [Version] Signature "$Windows NT$" or "$Chicago$" (the Windows 4
// style).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvsky::platform {

inline constexpr size_t kMaxInfBytes = 16u << 20;

struct InfTextLine {
    std::string key;  // empty when the line has none
    std::vector<std::string> fields;
};

struct InfTextSection {
    std::string name;
    std::vector<InfTextLine> lines;
};

struct InfText {
    std::vector<InfTextSection> sections;
};

// 0, or the SetupAPI error with the 1-based number of the line it was found on (0 when it is about
// the whole file). `infPath` is where the INF lies: its folder is the INF's and the package's
// directory id.
uint32_t ParseInfText(std::string_view bytes, std::string_view infPath, InfText& text, uint32_t& errorLine);

}  // namespace qvsky::platform
