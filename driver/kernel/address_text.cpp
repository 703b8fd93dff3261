// The C library reads the text, so that every form it accepts is accepted here.
#include "driver/kernel/address_text.h"

#include <arpa/inet.h>

namespace qvsky::kernel {

int ParseAddressText(const char* text, std::array<uint8_t, 16>* bytes) {
    std::array<uint8_t, 16> parsed{};
    int family = 0;
    if (inet_pton(AF_INET, text, parsed.data()) == 1) {
        family = 4;
    } else if (inet_pton(AF_INET6, text, parsed.data()) == 1) {
        family = 6;
    } else {
        return 0;
    }
    *bytes = parsed;
    return family;
}

}  // namespace qvsky::kernel
