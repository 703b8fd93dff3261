/*
 * Encodes journal records as seven netstring fields and decodes a journal's bytes back into
 * records. EncodeJournalRecord writes the fields through PutField, and DecodeJournal reads them
 * back in the same order through a Cursor that checks each length prefix and closing comma. Any
 * field that fails to parse, a kind past PowerCut, or a write-through other than 0 or 1 rejects
 * the whole journal, so bytes cut mid-record decode to nothing.
 */
#include "platform/testing/file_journal_format.h"

#include <charconv>

namespace qvsky::platform::test {
namespace {

void PutField(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out.push_back(':');
    out.append(field);
    out.push_back(',');
}

// A checked cursor over the journal's bytes.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

    bool AtEnd() const { return position_ == bytes_.size(); }

    bool Field(std::string& field) {
        const size_t colon = bytes_.find(':', position_);
        // The length prefix must be 1 to 20 characters, enough for any uint64_t; a missing colon
        // means a cut field.
        if (colon == std::string_view::npos || colon == position_ || colon - position_ > 20) return false;
        uint64_t length = 0;
        const auto [end, error] = std::from_chars(bytes_.data() + position_, bytes_.data() + colon, length);
        if (error != std::errc() || end != bytes_.data() + colon) return false;
        // Checks, without overflowing, that the field and its comma fit after the colon: for
        // "3:abc," the colon is at 1 and the size is 6, so 4 bytes remain and 3 + 1 fit.
        if (length > bytes_.size() - colon - 1 || bytes_.size() - colon - 1 - length < 1) return false;
        field.assign(bytes_.substr(colon + 1, length));
        if (bytes_[colon + 1 + length] != ',') return false;
        // Skips the colon, the field and the comma: 1 + 2 + 3 = 6 for "3:abc,".
        position_ = colon + 2 + length;
        return true;
    }

    template <typename Number>
    bool NumberField(Number& value) {
        std::string text;
        if (!Field(text)) return false;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole field must parse as a value that fits Number: "12x" or an out-of-range value
        // fails.
        return error == std::errc() && end == text.data() + text.size();
    }

private:
    std::string_view bytes_;
    size_t position_ = 0;
};

}  // namespace

std::string EncodeJournalRecord(const JournalRecord& record) {
    std::string out;
    PutField(out, std::to_string(static_cast<uint32_t>(record.kind)));
    PutField(out, record.path);
    PutField(out, record.target);
    PutField(out, std::to_string(record.offset));
    PutField(out, std::to_string(record.attributes));
    PutField(out, record.writeThrough ? "1" : "0");
    PutField(out, record.content);
    return out;
}

std::optional<std::vector<JournalRecord>> DecodeJournal(std::string_view bytes) {
    std::vector<JournalRecord> records;
    Cursor cursor(bytes);
    while (!cursor.AtEnd()) {
        JournalRecord record;
        uint32_t kind = 0;
        uint32_t writeThrough = 0;
        if (!cursor.NumberField(kind) || kind > static_cast<uint32_t>(JournalKind::PowerCut) ||
            !cursor.Field(record.path) || !cursor.Field(record.target) || !cursor.NumberField(record.offset) ||
            !cursor.NumberField(record.attributes) || !cursor.NumberField(writeThrough) || writeThrough > 1 ||
            !cursor.Field(record.content)) {
            return std::nullopt;
        }
        record.kind = static_cast<JournalKind>(kind);
        record.writeThrough = writeThrough == 1;
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace qvsky::platform::test
