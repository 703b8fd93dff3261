// The update manager: whether the cloud offers a newer release (the manifest check), the download,
// proof and staging of its setup program, and the update state that the status record and the
// cloud health report show. It decides nothing about when to check: the status synchronisation calls
// it on its own schedule. Nothing escapes a check or a download; every failure ends in the state
// Failed and a log line starting with "UpdateManager: ".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "contract/enums.h"
#include "platform/clock/clock.h"
#include "platform/code_signature/code_signature.h"
#include "service/common/http_types.h"
#include "service/common/service_log.h"
#include "service/trust/expected_signer_settings.h"
#include "service/update/update_manifest.h"

namespace qvsky::service {

struct UpdateStatus {
    agent_contract::UpdateState state = agent_contract::UpdateState::Unknown;
    int64_t lastUpdateCheckAtUnixSeconds = 0;            // start of the last check; 0 = never
    int64_t lastSuccessfulUpdateCheckAtUnixSeconds = 0;  // start of the last completed check
    std::string availableUpdateVersion;                  // offered, downloading or staged
};

// What the manager reaches outside itself; the composition root binds the cloud transport and the
// system's clock and trust, tests their own.
struct UpdateManagerEnvironment {
    std::u16string cloudHost;
    uint16_t port = 443;
    HttpsGetCall httpsGet;
    HttpsDownloadCall httpsDownloadToFile;
    platform::IClock* clock = nullptr;               // null: the system clock
    platform::ICodeSignatureTrust* trust = nullptr;  // null: the system's code-signature trust
    ExpectedSignerSettings expectedSigner = kExpectedSigner;
};

class UpdateManager {
public:
    UpdateManager(LogCallback log, UpdateManagerEnvironment environment);

    // No value when the check failed, an empty text when the running version is current, the
    // offered version when it is newer.
    std::optional<std::string> CheckForUpdate(const std::string& currentVersion);

    // True when the verified setup program of `version` (the version the last check offered) lies at
    // `targetPath`, whose file name must be the setup program's.
    bool DownloadUpdate(const std::string& version, const std::string& targetPath);

    UpdateStatus GetStatus() const;

private:
    void SetStatus(agent_contract::UpdateState state, const std::string& version, bool completed);
    void ClearCachedManifest();
    void Log(const std::string& text) const;
    // Downloads to the temporary path, proves the file and moves it over the target; throws on every
    // failure.
    void DownloadAndStage(const UpdateManifest& manifest, const std::string& targetPath,
                          const std::string& temporaryPath);

    LogCallback log_;
    UpdateManagerEnvironment environment_;
    platform::IClock& clock_;

    std::mutex manifestMutex_;
    std::optional<UpdateManifest> cachedManifest_;
    mutable std::mutex statusMutex_;
    UpdateStatus status_;
};

// In the target's folder: the target's name, ".download.", the process id and a per-process counter
// that starts at 1, so that concurrent downloads of one process never share a file.
std::string MakeDownloadTempPath(const std::string& targetPath);

// The SHA-256 of the file as 64 lower-case hexadecimal digits, read in 64 KiB slices with the file
// shared for reading only; empty on any failure.
std::string ComputeFileSha256(const std::string& path);

// True when the file's version resource carries exactly `version` as its file version.
bool FileVersionMatches(const std::string& path, const std::string& version);

}  // namespace qvsky::service
