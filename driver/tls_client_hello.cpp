// The ClientHello walk: legacy version, random, session id, cipher suites, compression methods, then
// the extensions, where only server_name is read.
#include "driver/tls_client_hello.h"

#include "driver/byte_cursor.h"
#include "driver/host_syntax.h"
#include "driver/policy_store.h"

namespace {

// Extension type 0 is server_name.
constexpr USHORT kServerNameExtension = 0;
// Entry type 0 is host_name.
constexpr UCHAR kHostNameType = 0;

// Pass means no name was blocked. Blocked stops at the first listed name. Malformed makes the
// caller reject the whole ClientHello.
enum class ListResult { Pass, Blocked, Malformed };

// Walks one server_name list. Clears *clean on anything that makes the stream callout keep watching.
ListResult WalkServerNameList(ByteCursor list, ULONG direction, BOOLEAN* clean, BOOLEAN* lookedUp) {
    // Entries are counted so that any entry after the first marks the hello as not clean.
    for (SIZE_T entry = 0; !list.AtEnd(); ++entry) {
        UCHAR type;
        USHORT nameLength;
        const UCHAR* name;
        // Each entry is a 1-byte type, a 2-byte length and the name. An entry running past the
        // list end is Malformed.
        if (!list.ReadU8(&type) || !list.ReadBigEndian16(&nameLength) || !list.Take(nameLength, &name))
            return ListResult::Malformed;
        // Entries of other types are skipped without a lookup.
        if (type != kHostNameType) {
            *clean = FALSE;
            continue;
        }
        // A name that is present but cannot be judged leaves the connection watched.
        if (nameLength == 0 || nameLength > 253) {
            *clean = FALSE;
            continue;
        }
        // Only text that ClassifyHostSyntax accepts as a name is looked up. Addresses and other
        // forms are skipped.
        if (ClassifyHostSyntax(name, nameLength) != HostSyntaxName) {
            *clean = FALSE;
            continue;
        }
        BOOLEAN underscore = FALSE;
        for (SIZE_T i = 0; i < nameLength; ++i) underscore |= name[i] == '_';
        // A name with an underscore is still looked up, but the connection stays watched.
        if (underscore || entry > 0) *clean = FALSE;
        *lookedUp = TRUE;
        // A blocked name returns at once, so later entries are never read.
        if (IsBlockedDomainName(name, nameLength, direction)) return ListResult::Blocked;
    }
    return ListResult::Pass;
}

}  // namespace

BOOLEAN ParseClientHello(const UCHAR* body, SIZE_T length, ULONG direction, BOOLEAN* clean) {
    *clean = FALSE;
    // 35 bytes is the minimum for the 2-byte version, the 32-byte random and the session id length
    // byte.
    if (body == NULL || length < 35) return FALSE;
    ByteCursor cursor(body, length);
    UCHAR major, minor, sessionIdLength, compressionCount;
    USHORT cipherSuitesLength, extensionsLength;
    const UCHAR* compression;
    // Only legacy versions 3.1 through 3.4 are accepted.
    if (!cursor.ReadU8(&major) || !cursor.ReadU8(&minor) || major != 3 || minor < 1 || minor > 4) return FALSE;
    if (!cursor.Skip(32) || !cursor.ReadU8(&sessionIdLength) || sessionIdLength > 32 || !cursor.Skip(sessionIdLength))
        return FALSE;
    // Cipher suites are 2 bytes each, so the length must be even and nonzero.
    if (!cursor.ReadBigEndian16(&cipherSuitesLength) || cipherSuitesLength == 0 || (cipherSuitesLength & 1) != 0 ||
        !cursor.Skip(cipherSuitesLength))
        return FALSE;
    // The compression list must include method 0 (null).
    if (!cursor.ReadU8(&compressionCount) || compressionCount == 0 || !cursor.Take(compressionCount, &compression))
        return FALSE;
    BOOLEAN nullCompression = FALSE;
    for (SIZE_T i = 0; i < compressionCount; ++i) nullCompression |= compression[i] == 0;
    if (!nullCompression) return FALSE;

    const UCHAR* extensionBlock;
    if (!cursor.ReadBigEndian16(&extensionsLength) || !cursor.Take(extensionsLength, &extensionBlock)) return FALSE;
    ByteCursor extensions(extensionBlock, extensionsLength);
    BOOLEAN stillClean = TRUE;
    BOOLEAN lookedUp = FALSE;
    BOOLEAN sawServerName = FALSE;
    while (extensions.Remaining() >= 4) {
        USHORT type, extensionLength;
        const UCHAR* data;
        if (!extensions.ReadBigEndian16(&type) || !extensions.ReadBigEndian16(&extensionLength) ||
            !extensions.Take(extensionLength, &data))
            return FALSE;
        // Other extensions are skipped whole, since Take already consumed their data.
        if (type != kServerNameExtension) continue;
        // A server_name extension of 4 bytes or fewer is treated as malformed.
        if (extensionLength <= 4) return FALSE;
        ByteCursor extension(data, extensionLength);
        USHORT listLength;
        const UCHAR* list;
        if (!extension.ReadBigEndian16(&listLength) || !extension.Take(listLength, &list)) return FALSE;
        // A second server_name extension, or bytes after its list, marks the hello as not clean
        // but is still walked.
        if (sawServerName || !extension.AtEnd()) stillClean = FALSE;
        sawServerName = TRUE;
        const ListResult result = WalkServerNameList(ByteCursor(list, listLength), direction, &stillClean, &lookedUp);
        if (result == ListResult::Malformed) return FALSE;
        if (result == ListResult::Blocked) {
            *clean = stillClean;
            return TRUE;
        }
    }
    // Trailing bytes in the extension block or after it make the walk fail, and clean stays FALSE.
    if (!extensions.AtEnd() || !cursor.AtEnd()) return FALSE;
    *clean = stillClean && lookedUp;
    return FALSE;
}
