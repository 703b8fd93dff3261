/*
 * Checks the cloud manifest for a newer release and keeps the update status that the download
 * shares. CheckForUpdate fetches and parses the manifest; for a newer version it caches the
 * manifest under manifestMutex_ for DownloadUpdate to use, and every other outcome clears that
 * cache. status_ is written only through SetStatus and read only through GetStatus, both under
 * statusMutex_. Time comes from the injected clock, or from the system clock when none is given.
 */
#include "service/update/update_manager.h"

#include "service/common/exception_text.h"
#include "service/common/program_version.h"

namespace qvsky::service {
namespace {

using agent_contract::UpdateState;

constexpr char16_t kManifestPath[] = u"/v4/client/download/manifest";
constexpr HttpTimeouts kManifestTimeouts{5000, 5000, 5000, 5000};
// Passed to httpsGet as the byte limit of the manifest response.
constexpr uint32_t kManifestByteLimit = 65'536;

}  // namespace

UpdateManager::UpdateManager(LogCallback log, UpdateManagerEnvironment environment)
    : log_(std::move(log)),
      environment_(std::move(environment)),
      clock_(environment_.clock != nullptr ? *environment_.clock : platform::SystemClock()) {}

std::optional<std::string> UpdateManager::CheckForUpdate(const std::string& currentVersion) {
    const auto fail = [this](const std::string& line) -> std::optional<std::string> {
        Log(line);
        SetStatus(UpdateState::Failed, {}, false);
        // A failed check also drops a manifest cached by an earlier check, so DownloadUpdate
        // refuses that version.
        ClearCachedManifest();
        return std::nullopt;
    };
    try {
        SetStatus(UpdateState::Checking, {}, false);
        const HttpsRequestParameters request{
            .host = environment_.cloudHost,
            .port = environment_.port,
            .path = kManifestPath,
            .headers = {{"User-Agent", ProgramUserAgent()}, {"Accept", "application/json"}},
            .timeouts = kManifestTimeouts};
        HttpResponse response;
        std::string error;
        // A missing transport call fails with an empty error text.
        if (!environment_.httpsGet || !environment_.httpsGet(request, kManifestByteLimit, response, error))
            return fail("update check request failed: " + error);
        // Any 2xx status is accepted here, unlike the download, which needs exactly 200.
        if (response.statusCode < 200 || response.statusCode > 299)
            return fail("update check answered HTTP status " + std::to_string(response.statusCode));
        UpdateManifest manifest;
        if (!ParseUpdateManifest(response.body, manifest, error)) return fail("update manifest was refused: " + error);
        if (IsNewerVersion(manifest.version, currentVersion)) {
            // Copied before the manifest is moved into the cache.
            const std::string version = manifest.version;
            {
                std::lock_guard lock(manifestMutex_);
                cachedManifest_ = std::move(manifest);
            }
            // completed = true makes the start of this check the last successful one.
            SetStatus(UpdateState::Available, version, true);
            Log("update available: " + version);
            return version;
        }
        SetStatus(UpdateState::Current, {}, true);
        ClearCachedManifest();
        // An empty text tells the caller the running version is current, as distinct from no
        // value, which means the check failed.
        return std::string();
    } catch (...) {
        // Whatever is thrown: the check has failed, and the work loop's pass goes on.
        return fail("update check failed: " + CurrentExceptionText());
    }
}

UpdateStatus UpdateManager::GetStatus() const {
    std::lock_guard lock(statusMutex_);
    return status_;
}

void UpdateManager::SetStatus(UpdateState state, const std::string& version, bool completed) {
    // The time is read before the lock is taken, so the clock is never called while statusMutex_
    // is held.
    const int64_t now = clock_.UnixSeconds();
    std::lock_guard lock(statusMutex_);
    status_.state = state;
    // Every call overwrites the version, so a state set with an empty version clears it.
    status_.availableUpdateVersion = version;
    if (state == UpdateState::Checking) status_.lastUpdateCheckAtUnixSeconds = now;
    if (completed) {
        // With no recorded check start, the completion time stands in: a completion at 1003 after
        // a Checking at 1000 records 1000, but without that Checking it records 1003.
        if (status_.lastUpdateCheckAtUnixSeconds == 0) status_.lastUpdateCheckAtUnixSeconds = now;
        // The start of the check, not its end.
        status_.lastSuccessfulUpdateCheckAtUnixSeconds = status_.lastUpdateCheckAtUnixSeconds;
    }
}

void UpdateManager::ClearCachedManifest() {
    std::lock_guard lock(manifestMutex_);
    cachedManifest_.reset();
}

void UpdateManager::Log(const std::string& text) const {
    // An empty callback silences logging.
    if (log_) log_("UpdateManager: " + text);
}

}  // namespace qvsky::service
