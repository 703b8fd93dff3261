#include "service/core/desktop_autostart.h"

namespace qvsky::service {
namespace {

constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kValueName[] = "QV Skyrampart";
constexpr uint32_t kReadCapacity = 2048;

}  // namespace

std::string DesktopAutostartCommand(const std::string& desktopPath) { return "\"" + desktopPath + "\" --minimized"; }

bool EnsureDesktopAutostart(platform::IRegistry& registry, const std::string& desktopPath) {
    const platform::RegistryKeyResult run =
        registry.CreateKey(kRunKey, platform::kKeyWow64View64 | platform::kKeySetValue | platform::kKeyQueryValue);
    if (run.error != 0) return false;
    // The data as written: the text with its terminating NUL, so that an equal value has equal bytes.
    const std::vector<uint8_t> data = platform::RegistryStringData(DesktopAutostartCommand(desktopPath));
    const platform::RegistryValue stored = run.key->Query(kValueName, kReadCapacity);
    if (stored.error == 0 && stored.type == platform::kRegSz && stored.data == data) return true;
    return run.key->Set(kValueName, platform::kRegSz, data) == 0;
}

}  // namespace qvsky::service
