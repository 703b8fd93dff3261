/*
 * Builds the form-encoded client description that cloud requests carry. DescribeOperatingSystem
 * assembles an OS text from version values read through ISystemInfo, and ReadCurrentVersionValue
 * turns each value into UTF-8. BuildClientQueryString joins the computer name, the agent version
 * and that OS text, and passes each one through PercentEncode.
 */
#include "service/common/settings/client_description.h"

#include "platform/text/text.h"

namespace qvsky::service {

// An empty input returns an empty string without calling the platform converter.
std::string WideToUtf8(std::u16string_view text) { return text.empty() ? std::string() : platform::Utf16ToUtf8(text); }

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte is the worst case, reached when every byte becomes %XX.
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // The cast keeps a high byte such as 0xC5 at 197, so neither the range tests nor the table
        // index below ever see a negative char.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // Worked: byte 0xC5 gives kHex[12] 'C' and then kHex[5] '5', so "%C5". The table
            // always yields upper-case hex.
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

std::string ReadCurrentVersionValue(std::u16string_view name, platform::ISystemInfo& system) {
    const auto value = system.CurrentVersionValue(name);
    return value ? WideToUtf8(*value) : std::string();
}

std::string DescribeOperatingSystem(platform::ISystemInfo& system) {
    std::string description = ReadCurrentVersionValue(u"ProductName", system);
    if (description.empty()) description = "Windows";
    const std::string label = ReadCurrentVersionValue(u"DisplayVersion", system);
    // An empty DisplayVersion counts as missing, so ReleaseId is used in its place.
    const std::string release = label.empty() ? ReadCurrentVersionValue(u"ReleaseId", system) : label;
    if (!release.empty()) description += " " + release;
    const std::string build = ReadCurrentVersionValue(u"CurrentBuildNumber", system);
    if (!build.empty()) description += " (build " + build + ")";
    return description;
}

std::string BuildClientQueryString(std::string_view version, platform::ISystemInfo& system) {
    std::string query;
    // The name is encoded as ComputerName returns it, with no UTF-8 conversion. When ComputerName
    // has no value, the string starts with "&version=" instead.
    if (const auto name = system.ComputerName()) query = "&name=" + PercentEncode(*name);
    query += "&version=" + PercentEncode(version);
    query += "&os=" + PercentEncode(DescribeOperatingSystem(system));
    return query;
}

}  // namespace qvsky::service
