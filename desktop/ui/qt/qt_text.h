// The desktop's own texts are UTF-8; Qt's are UTF-16. Every crossing goes through here.
#pragma once

#include <QString>
#include <string_view>

namespace qvsky::desktop {

inline QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

}  // namespace qvsky::desktop
