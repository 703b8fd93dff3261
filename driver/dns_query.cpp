// The DNS question walk. Positions count from the message start; only positions below 512 can be the
// target of a pointer, which keeps the visited map a fixed 64 bytes on the stack.
#include "driver/dns_query.h"

#include "driver/byte_cursor.h"
#include "driver/host_syntax.h"
#include "driver/policy_store.h"

namespace {

// Pointer targets inside this fixed header are rejected, since no name can start there.
constexpr SIZE_T kHeaderLength = 12;
// Questions beyond 64 are not read. If none of the first 64 is blocked, the result is FALSE.
constexpr ULONG kMaxQuestions = 64;
// Each position below 512 has one bit, so the visited map takes 512 / 8 = 64 bytes.
constexpr SIZE_T kPointerWindow = 512;
constexpr ULONG kMaxPointersPerName = 5;
constexpr ULONG kMaxLabelsPerName = 127;
constexpr ULONG kMaxStepsPerName = 255;
// Text needs at most 254 bytes: the label bytes plus one dot between labels. That is one less than
// this cap, so it fits the 255-byte buffer.
constexpr ULONG kMaxWireNameLength = 255;  // label lengths plus one length byte per label
constexpr USHORT kClassInternet = 1;
constexpr USHORT kClassAny = 255;

typedef struct _DNS_NAME {
    UCHAR Text[kMaxWireNameLength];
    SIZE_T Length;
    BOOLEAN LabelsClean;  // no label holds a "." of its own
} DNS_NAME;

// A position outside the window always counts as not visited, so no pointer can land there.
BOOLEAN WasVisited(const UCHAR* visited, SIZE_T position) {
    return position < kPointerWindow && (visited[position / 8] & (1u << (position % 8))) != 0;
}

VOID MarkVisited(UCHAR* visited, SIZE_T position) {
    if (position < kPointerWindow) visited[position / 8] |= (UCHAR)(1u << (position % 8));
}

// Reads the name at *position; on success *position is where the question's type follows.
BOOLEAN ReadQuestionName(const UCHAR* message, SIZE_T length, UCHAR* visited, SIZE_T* position, DNS_NAME* name) {
    name->Length = 0;
    name->LabelsClean = TRUE;
    // These are the pointer targets already followed for this name. Jumping to the same one again
    // fails.
    SIZE_T jumpedTo[kMaxPointersPerName];
    ULONG pointers = 0;
    ULONG labels = 0;
    ULONG wireLength = 0;
    // This is the offset just after the first pointer. The question's type starts there when the
    // name ended through pointers.
    SIZE_T resume = 0;
    SIZE_T at = *position;
    for (ULONG steps = 0; steps < kMaxStepsPerName; ++steps) {
        // A new cursor is made for each step because pointers move at to an earlier offset.
        ByteCursor cursor(message, length);
        UCHAR lengthByte;
        if (!cursor.Skip(at) || !cursor.ReadU8(&lengthByte)) return FALSE;
        // Each length byte read is marked. The map is shared by all questions in the message, so a
        // later name may point into an earlier one.
        MarkVisited(visited, at);
        if (lengthByte == 0) {
            *position = pointers > 0 ? resume : at + 1;
            return TRUE;
        }
        if (lengthByte <= 63) {
            wireLength += lengthByte + 1u;
            const UCHAR* label;
            UCHAR following;
            // The Peek demands at least one byte after the label, so a name cannot end at the last
            // byte of the message.
            if (wireLength > kMaxWireNameLength || ++labels > kMaxLabelsPerName || !cursor.Take(lengthByte, &label) ||
                !cursor.Peek(0, &following)) {
                return FALSE;
            }
            if (name->Length > 0) name->Text[name->Length++] = '.';
            for (SIZE_T i = 0; i < lengthByte; ++i) {
                if (label[i] == '.') name->LabelsClean = FALSE;
                name->Text[name->Length++] = label[i];
            }
            at = cursor.Offset();
            continue;
        }
        // Length bytes from 64 to 191 are neither a label nor a pointer, so they are rejected.
        if (lengthByte < 192) return FALSE;
        UCHAR low;
        if (!cursor.ReadU8(&low) || pointers >= kMaxPointersPerName) return FALSE;
        // The pointer is the low 14 bits of the two bytes. For example, C0 0C gives target 12.
        const SIZE_T target = ((SIZE_T)(lengthByte & 0x3F) << 8) | low;
        // The target must come strictly before the pointer itself, lie past the header, and
        // already have been read as a length byte. This ensures every jump goes backward to a real
        // label start.
        if (target >= kPointerWindow || target >= at || target < kHeaderLength || target >= length ||
            !WasVisited(visited, target)) {
            return FALSE;
        }
        for (ULONG i = 0; i < pointers; ++i) {
            if (jumpedTo[i] == target) return FALSE;
        }
        if (pointers == 0) resume = cursor.Offset();
        jumpedTo[pointers++] = target;
        at = target;
    }
    // Using up 255 steps without reaching a terminator counts as malformed.
    return FALSE;
}

}  // namespace

BOOLEAN ExtractDnsQueryNames(const UCHAR* message, SIZE_T length, ULONG direction, BOOLEAN* nameSeen) {
    *nameSeen = FALSE;
    ByteCursor header(message, length);
    UCHAR flags;
    USHORT questions;
    // After the 2-byte ID comes the first flags byte. Its top five bits (the QR bit and the 4-bit
    // opcode) must be zero, which admits only a standard query. The second flags byte is skipped,
    // and then the question count is read.
    if (length < DNS_MIN_QUERY_LENGTH || !header.Skip(2) || !header.ReadU8(&flags) || (flags & 0xF8) != 0 ||
        !header.Skip(1) || !header.ReadBigEndian16(&questions) || questions == 0) {
        return FALSE;
    }
    UCHAR visited[kPointerWindow / 8] = {};
    DNS_NAME name;
    SIZE_T position = kHeaderLength;
    // Questions beyond 64 are left unread even when the count is larger.
    const ULONG count = questions < kMaxQuestions ? questions : kMaxQuestions;
    for (ULONG question = 0; question < count; ++question) {
        if (!ReadQuestionName(message, length, visited, &position, &name)) return FALSE;
        ByteCursor tail(message, length);
        USHORT type;
        USHORT klass;
        // The type must be nonzero, and the class must be IN or ANY. Anything else ends the walk
        // with FALSE.
        if (!tail.Skip(position) || !tail.ReadBigEndian16(&type) || !tail.ReadBigEndian16(&klass) || type == 0 ||
            (klass != kClassInternet && klass != kClassAny)) {
            return FALSE;
        }
        // Only names that are non-empty, have no dot inside a label, and classify as
        // HostSyntaxName are looked up; the root name is never looked up.
        if (name.Length > 0 && name.LabelsClean && ClassifyHostLabels(name.Text, name.Length) == HostSyntaxName) {
            *nameSeen = TRUE;
            // The first blocked name ends the walk, and any later questions are not read.
            if (IsBlockedDomainName(name.Text, name.Length, direction)) return TRUE;
        }
        // The next question begins just past the 4 bytes of type and class.
        position = tail.Offset();
    }
    // A malformed question found after a looked-up name also returns FALSE, and *nameSeen stays
    // TRUE in that case.
    return FALSE;
}
