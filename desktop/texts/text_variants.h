// The English and Swedish variant of one text block or table, built together on first use.
#pragma once

#include <string_view>

#include "desktop/texts/ui_texts.h"

namespace qvsky::desktop {

template <typename Block>
struct Variants {
    Block english;
    Block swedish;
};

template <typename Block>
const Block& Select(const Variants<Block>& variants, std::string_view tag) {
    return IsSwedishLanguage(tag) ? variants.swedish : variants.english;
}

}  // namespace qvsky::desktop
