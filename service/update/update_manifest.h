// The update manifest the cloud serves at "/v4/client/download/manifest": what a newer release is
// and where its setup program lies. Its shape is exact (no member more or less at either level), so
// that nothing the cloud sends beyond it can steer the download.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvsky::service {

struct UpdateManifest {
    std::string version;
    std::string published_at;
    std::string filename;
    uint64_t size_bytes = 0;
    std::string sha256;
    std::string download_path;
    std::string checksum_path;
};

inline constexpr uint64_t kMaxUpdatePackageSize = 268'435'456;  // 256 MiB

// Fills `manifest` and answers true, or answers false with the first failed check's text in
// `error`; both are cleared first.
bool ParseUpdateManifest(std::string_view text, UpdateManifest& manifest, std::string& error);

// Four parts of 1 to 5 decimal digits, separated by ".", no leading zero unless the part is "0",
// each at most 65535; major first.
std::optional<std::array<uint16_t, 4>> ParseProductVersion(std::string_view text);

// True when `a` is a later version than `b`; false when either is no product version.
bool IsNewerVersion(std::string_view a, std::string_view b);

// "YYYY-MM-DDThh:mm:ssZ" naming a real UTC time; the year is not limited.
bool IsValidPublicationTime(std::string_view text);

}  // namespace qvsky::service
