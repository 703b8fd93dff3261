// Fixed settings of the desktop program: the addresses of the maker's web pages that the About page
// links to, and the attribution it shows. No maker's pages exist for this build, so the addresses
// point at the reserved example domain; changing a page means changing this table only.
#pragma once

#include <string_view>

namespace qvsky::desktop {

// The customer panel has one address for both languages; the about and contact pages one each.
inline constexpr std::string_view kDashboardUrl = "https://panel.example.com/";
inline constexpr std::string_view kEnglishAboutUrl = "https://www.example.com/en/about";
inline constexpr std::string_view kSwedishAboutUrl = "https://www.example.com/sv/om-oss";
inline constexpr std::string_view kEnglishSupportUrl = "https://www.example.com/en/contact";
inline constexpr std::string_view kSwedishSupportUrl = "https://www.example.com/sv/kontakt";

inline constexpr std::string_view kEnglishAttributionHtml =
    "<div align=\"center\"><span style=\"color: #808080;\">QV Skyrampart is developed by Brindlecove</span>"
    "<br/>\u00a9 Brindlecove. All rights reserved.</div>";
inline constexpr std::string_view kSwedishAttributionHtml =
    "<div align=\"center\"><span style=\"color: #808080;\">QV Skyrampart utvecklas av Brindlecove</span>"
    "<br/>\u00a9 Brindlecove. Alla rättigheter förbehållna.</div>";

}  // namespace qvsky::desktop
