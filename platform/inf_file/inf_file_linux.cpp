// The project's reader of the INF subset (inf_text_linux.h) and the InfFile over what it read.
// Every byte of the file is taken through one checked cursor.
#include "platform/inf_file/inf_file.h"
#include "platform/inf_file/inf_text_linux.h"

#include <algorithm>
#include <optional>

#include "platform/file/file.h"
#include "platform/file_names/file_names.h"
#include "platform/system_dirs/system_dirs.h"
#include "platform/text/text.h"
#include "platform/win_error.h"

namespace qvsky::platform {
namespace {

constexpr size_t kMaxSectionName = 255;

// The one checked reader of the INF's bytes: every look and step tests what is left.
class TextCursor {
public:
    explicit TextCursor(std::string_view text) : text_(text) {}

    bool AtEnd() const { return offset_ >= text_.size(); }
    // The byte `ahead` positions past the current one; false past the end.
    bool Peek(char& c, size_t ahead = 0) const {
        if (ahead >= text_.size() - offset_) return false;
        c = text_[offset_ + ahead];
        return true;
    }
    bool Take(char& c) {
        if (!Peek(c)) return false;
        ++offset_;
        if (c == '\n') ++line_;
        return true;
    }
    // Takes the byte when it is `wanted`.
    bool TakeIf(char wanted) {
        char c;
        if (!Peek(c) || c != wanted) return false;
        return Take(c);
    }
    // The 1-based number of the line the cursor is on.
    uint32_t Line() const { return line_; }

private:
    std::string_view text_;
    size_t offset_ = 0;
    uint32_t line_ = 1;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// Text of one field as read: blanks at the ends of quoted pieces are kept, those of the others
// dropped; every piece gets the "%name%" replacement once [Strings] is known.
struct Piece {
    std::string text;
    bool quoted = false;
};
using RawField = std::vector<Piece>;

struct RawLine {
    std::optional<RawField> key;
    std::vector<RawField> fields;
};

void TrimField(RawField& field) {
    if (!field.empty() && !field.front().quoted) {
        std::string& text = field.front().text;
        size_t start = 0;
        while (start < text.size() && IsBlank(text[start])) ++start;
        text.erase(0, start);
    }
    if (!field.empty() && !field.back().quoted) {
        std::string& text = field.back().text;
        while (!text.empty() && IsBlank(text.back())) text.pop_back();
    }
}

bool FieldIsEmpty(const RawField& field) {
    for (const Piece& piece : field) {
        if (piece.quoted || !piece.text.empty()) return false;
    }
    return true;
}

void Append(RawField& field, char c, bool quoted) {
    if (field.empty() || field.back().quoted != quoted) field.push_back({{}, quoted});
    field.back().text.push_back(c);
}

// The rest of the physical line holds only blanks or a comment.
bool RestIsBlank(const TextCursor& cursor) {
    char c;
    for (size_t ahead = 0; cursor.Peek(c, ahead) && c != '\n'; ++ahead) {
        if (c == ';') return true;
        if (!IsBlank(c)) return false;
    }
    return true;
}

void SkipPhysicalLine(TextCursor& cursor) {
    char c;
    while (cursor.Take(c) && c != '\n') {
    }
}

class Parser {
public:
    Parser(std::string_view text, std::string_view infPath) : cursor_(text), infPath_(infPath) {}

    uint32_t Parse(InfText& result, uint32_t& errorLine) {
        std::vector<std::pair<std::string, std::vector<RawLine>>> sections;
        std::vector<RawLine>* current = nullptr;
        while (!cursor_.AtEnd()) {
            SkipBlanks();
            char c;
            if (!cursor_.Peek(c) || c == '\n' || c == ';') {
                SkipPhysicalLine(cursor_);
                continue;
            }
            const uint32_t line = cursor_.Line();
            if (c == '[') {
                std::string name;
                const uint32_t error = ReadSectionName(name);
                if (error != 0) {
                    errorLine = line;
                    return error;
                }
                current = &SectionLines(sections, name);
                continue;
            }
            if (current == nullptr) {
                errorLine = line;
                return kErrorExpectedSectionName;
            }
            RawLine raw = ReadLine();
            if (raw.key || !raw.fields.empty()) current->push_back(std::move(raw));
        }
        Resolve(sections, result);
        return 0;
    }

private:
    void SkipBlanks() {
        char c;
        while (cursor_.Peek(c) && IsBlank(c)) cursor_.Take(c);
    }

    static std::vector<RawLine>& SectionLines(std::vector<std::pair<std::string, std::vector<RawLine>>>& sections,
                                              const std::string& name) {
        for (auto& [existing, lines] : sections) {
            if (SameName(existing, name)) return lines;
        }
        return sections.emplace_back(name, std::vector<RawLine>{}).second;
    }

    uint32_t ReadSectionName(std::string& name) {
        char c;
        cursor_.Take(c);  // '['
        while (cursor_.Peek(c) && c != ']' && c != '\n') {
            cursor_.Take(c);
            name.push_back(c);
        }
        if (!cursor_.TakeIf(']')) return kErrorBadSectionNameLine;
        while (!name.empty() && IsBlank(name.back())) name.pop_back();
        size_t start = 0;
        while (start < name.size() && IsBlank(name[start])) ++start;
        name.erase(0, start);
        if (name.size() > kMaxSectionName) return kErrorSectionNameTooLong;
        // Whatever follows the closing bracket on its line is not read.
        SkipPhysicalLine(cursor_);
        return 0;
    }

    // One logical line: physical lines joined by a "\" at their end, up to its comment.
    RawLine ReadLine() {
        RawLine line;
        RawField field;
        bool sawComma = false;
        char c;
        while (cursor_.Take(c) && c != '\n') {
            if (c == '"') {
                ReadQuoted(field);
            } else if (c == ';') {
                SkipPhysicalLine(cursor_);
                break;
            } else if (c == '\\' && RestIsBlank(cursor_)) {
                SkipPhysicalLine(cursor_);
            } else if (c == '=' && !line.key && !sawComma) {
                TrimField(field);
                line.key = std::move(field);
                field.clear();
            } else if (c == ',') {
                TrimField(field);
                line.fields.push_back(std::move(field));
                field.clear();
                sawComma = true;
            } else {
                Append(field, c, false);
            }
        }
        TrimField(field);
        // "key =" with nothing after it has no fields; a last field after a comma is kept empty.
        if (sawComma || !FieldIsEmpty(field)) line.fields.push_back(std::move(field));
        return line;
    }

    // After the opening quote: up to the closing one ("" is a quote); the line's end also ends it.
    void ReadQuoted(RawField& field) {
        field.push_back({{}, true});  // an empty quoted text still counts as given
        char c;
        while (cursor_.Peek(c) && c != '\n') {
            cursor_.Take(c);
            if (c == '"' && !cursor_.TakeIf('"')) return;
            field.back().text.push_back(c);
        }
    }

    static std::string Literal(const RawField& field) {
        std::string text;
        for (const Piece& piece : field) text += piece.text;
        return text;
    }

    void Resolve(std::vector<std::pair<std::string, std::vector<RawLine>>>& sections, InfText& result) const {
        std::vector<std::pair<std::string, std::string>> strings;
        for (const auto& [name, lines] : sections) {
            if (!SameName(name, "Strings")) continue;
            for (const RawLine& line : lines) {
                if (line.key && !line.fields.empty()) strings.emplace_back(Literal(*line.key), Literal(line.fields[0]));
            }
        }
        result.sections.clear();
        for (auto& [name, lines] : sections) {
            InfTextSection& section = result.sections.emplace_back();
            section.name = name;
            for (const RawLine& raw : lines) {
                InfTextLine& line = section.lines.emplace_back();
                for (const RawField& field : raw.fields) line.fields.push_back(Substitute(Literal(field), strings));
                if (raw.key) {
                    line.key = Substitute(Literal(*raw.key), strings);
                } else if (line.fields.size() == 1) {
                    // A line of one value without "=" is its own key: it is found by that value.
                    line.key = line.fields.front();
                }
            }
        }
    }

    // "%name%" replaced from [Strings], else a directory id's folder; "%%" is one percent sign; an
    // unknown name, or a "%" without its closing one, stays as written. Quoted text is no exception.
    std::string Substitute(std::string_view raw,
                           const std::vector<std::pair<std::string, std::string>>& strings) const {
        std::string text;
        TextCursor cursor(raw);
        char c;
        while (cursor.Take(c)) {
            if (c != '%') {
                text.push_back(c);
                continue;
            }
            std::string name;
            bool closed = false;
            while (cursor.Take(c)) {
                if (c == '%') {
                    closed = true;
                    break;
                }
                name.push_back(c);
            }
            if (!closed) {
                text += "%" + name;
            } else if (name.empty()) {
                text.push_back('%');
            } else if (const std::optional<std::string> value = Lookup(strings, name)) {
                text += *value;
            } else {
                text += DirectoryOfId(name).value_or("%" + name + "%");
            }
        }
        return text;
    }

    static std::optional<std::string> Lookup(const std::vector<std::pair<std::string, std::string>>& strings,
                                             const std::string& name) {
        for (const auto& [key, value] : strings) {
            if (SameName(key, name)) return value;
        }
        return std::nullopt;
    }

    // The folder a directory id names, on the stand-in Windows directory: -1 is an absolute path (no
    // folder), 1 the INF's own folder (with its separator), 13 the driver package's folder, which is
    // the INF's; no value for an id without a folder here.
    std::optional<std::string> DirectoryOfId(const std::string& name) const {
        const std::optional<int32_t> id = ParseDirectoryId(name);
        if (!id) return std::nullopt;
        const size_t separator = infPath_.find_last_of(PathSeparator());
        const std::string_view infFolder =
            separator == std::string_view::npos ? std::string_view() : infPath_.substr(0, separator);
        const std::string sep(1, PathSeparator());
        if (*id == -1) return std::string();
        if (*id == 1) return std::string(infFolder) + sep;
        if (*id == 13) return std::string(infFolder);
        // The ids of folders in or below the Windows or the system directory.
        static constexpr struct {
            int32_t id;
            bool inSystem;
            const char* leaf;  // empty: the directory itself
        } kFolders[] = {{10, false, ""},      {17, false, "inf"},    {18, false, "help"},
                        {20, false, "fonts"}, {25, false, ""},       {50, false, "system"},
                        {11, true, ""},       {12, true, "drivers"}, {51, true, "spool"}};
        for (const auto& folder : kFolders) {
            if (folder.id != *id) continue;
            std::string directory;
            if ((folder.inSystem ? SystemDirectory(directory) : WindowsDirectory(directory)) != 0) return std::nullopt;
            return *folder.leaf == '\0' ? directory : directory + sep + folder.leaf;
        }
        return std::nullopt;
    }

    // A directory id: decimal digits, with a leading "-" for -1.
    static std::optional<int32_t> ParseDirectoryId(std::string_view name) {
        const bool negative = !name.empty() && name.front() == '-';
        if (negative) name.remove_prefix(1);
        if (name.empty() || name.size() > 9) return std::nullopt;
        int32_t value = 0;
        for (const char c : name) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return negative ? -value : value;
    }

    TextCursor cursor_;
    std::string_view infPath_;
};

// The text as UTF-8: a UTF-16LE file (by its mark) is converted, a UTF-8 mark dropped.
std::string Decode(std::string_view bytes) {
    TextCursor cursor(bytes);
    char first = 0;
    char second = 0;
    char third = 0;
    if (cursor.Peek(first) && cursor.Peek(second, 1) && first == '\xFF' && second == '\xFE') {
        std::u16string wide;
        cursor.Take(first);
        cursor.Take(second);
        char low;
        char high;
        while (cursor.Peek(low) && cursor.Peek(high, 1)) {
            cursor.Take(low);
            cursor.Take(high);
            wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(low) | (static_cast<uint8_t>(high) << 8)));
        }
        return Utf16ToUtf8(wide);
    }
    if (cursor.Peek(first) && cursor.Peek(second, 1) && cursor.Peek(third, 2) && first == '\xEF' && second == '\xBB' &&
        third == '\xBF') {
        return std::string(bytes.substr(3));
    }
    return std::string(bytes);
}

bool HasWindows4Signature(const InfText& text) {
    for (const InfTextSection& section : text.sections) {
        if (!SameName(section.name, "Version")) continue;
        for (const InfTextLine& line : section.lines) {
            if (!SameName(line.key, "Signature") || line.fields.empty()) continue;
            const std::string& value = line.fields[0];
            return SameName(value, "$Windows NT$") || SameName(value, "$Chicago$") || SameName(value, "$Windows 95$");
        }
    }
    return false;
}

// A number as the C library's strtol reads it with base 0 and a 32-bit long: an optional sign, then
// "0x" hexadecimal, a leading "0" octal, or decimal; a value beyond the range is held at its end.
// The whole text must be the number; an empty field reads as 0.
std::optional<int32_t> ParseInteger(std::string_view text) {
    TextCursor cursor(text);
    if (cursor.AtEnd()) return 0;
    bool negative = false;
    if (cursor.TakeIf('-'))
        negative = true;
    else
        cursor.TakeIf('+');
    unsigned base = 10;
    char c;
    char x;
    char digitAfter;
    if (cursor.Peek(c) && c == '0') {
        base = 8;
        // "0x" counts only when a hexadecimal digit follows it, as strtol reads it.
        if (cursor.Peek(x, 1) && (x == 'x' || x == 'X') && cursor.Peek(digitAfter, 2) &&
            ((digitAfter >= '0' && digitAfter <= '9') || (Lower(digitAfter) >= 'a' && Lower(digitAfter) <= 'f'))) {
            cursor.Take(c);
            cursor.Take(x);
            base = 16;
        }
    }
    const uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    uint64_t value = 0;
    bool any = false;
    while (cursor.Take(c)) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (Lower(c) >= 'a' && Lower(c) <= 'f')
            digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
        else
            return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = std::min<uint64_t>(value * base + digit, limit);
        any = true;
    }
    if (!any) return std::nullopt;
    return negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
}

class LinuxInfFile final : public InfFile {
public:
    explicit LinuxInfFile(InfText text) : text_(std::move(text)) {}

    uint32_t FindFirstLine(const std::string& section, const std::string& key, InfLine& line) override {
        for (uint32_t s = 0; s < text_.sections.size(); ++s) {
            if (!SameName(text_.sections[s].name, section)) continue;
            const auto& lines = text_.sections[s].lines;
            for (uint32_t l = 0; l < lines.size(); ++l) {
                if (key.empty() || SameName(lines[l].key, key)) {
                    line = {this, this, s, l};
                    return 0;
                }
            }
        }
        return kErrorLineNotFound;
    }

    uint32_t FindNextLine(InfLine& line) override {
        if (!Valid(line) || line.line + 1 >= text_.sections[line.section].lines.size()) return kErrorLineNotFound;
        ++line.line;
        return 0;
    }

    uint32_t FieldCount(const InfLine& line, uint32_t& count) override {
        if (!Valid(line)) return kErrorInvalidParameter;
        count = static_cast<uint32_t>(At(line).fields.size());
        return 0;
    }

    uint32_t StringField(const InfLine& line, uint32_t index, size_t capacity, std::string& value) override {
        const std::string* field = Field(line, index);
        if (field == nullptr) return kErrorInvalidParameter;
        if (Utf8ToUtf16(*field).size() + 1 > capacity) return kErrorInsufficientBuffer;
        value = *field;
        return 0;
    }

    uint32_t IntField(const InfLine& line, uint32_t index, int32_t& value) override {
        const std::string* field = Field(line, index);
        if (field == nullptr) return kErrorInvalidParameter;
        const std::optional<int32_t> number = ParseInteger(*field);
        if (!number) return kErrorInvalidData;
        value = *number;
        return 0;
    }

private:
    bool Valid(const InfLine& line) const {
        return line.inf == this && line.section < text_.sections.size() &&
               line.line < text_.sections[line.section].lines.size();
    }
    const InfTextLine& At(const InfLine& line) const { return text_.sections[line.section].lines[line.line]; }
    const std::string* Field(const InfLine& line, uint32_t index) const {
        if (!Valid(line)) return nullptr;
        const InfTextLine& text = At(line);
        if (index == 0) return &text.key;
        return index <= text.fields.size() ? &text.fields[index - 1] : nullptr;
    }

    InfText text_;
};

}  // namespace

uint32_t ParseInfText(std::string_view bytes, std::string_view infPath, InfText& text, uint32_t& errorLine) {
    errorLine = 0;
    if (bytes.size() > kMaxInfBytes) return kErrorFileTooLarge;
    const std::string decoded = Decode(bytes);
    const uint32_t error = Parser(decoded, infPath).Parse(text, errorLine);
    if (error != 0) return error;
    return HasWindows4Signature(text) ? 0 : kErrorWrongInfStyle;
}

uint32_t OpenInfFile(const std::string& path, uint32_t& errorLine, std::unique_ptr<InfFile>& file) {
    errorLine = 0;
    file.reset();
    const std::optional<uint64_t> size = QueryFileSize(path);
    if (size && *size > kMaxInfBytes) return kErrorFileTooLarge;
    const std::optional<std::string> bytes = ReadWholeFile(path);
    if (!bytes) return kErrorFileNotFound;
    InfText text;
    const uint32_t error = ParseInfText(*bytes, path, text, errorLine);
    if (error != 0) return error;
    file = std::make_unique<LinuxInfFile>(std::move(text));
    return 0;
}

}  // namespace qvsky::platform
