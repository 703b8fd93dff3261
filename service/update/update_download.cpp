// Download, proof and staging of the setup program a check offered. A file that fails any check
// never gets the target's name: it is written under a temporary name beside the target and moved
// over it only after the digest, the signer and the version were proven.
#include <atomic>
#include <stdexcept>

#include "platform/error_message/error_message.h"
#include "platform/file/file.h"
#include "platform/file_read/file_read.h"
#include "platform/file_version/file_version.h"
#include "platform/file_names/file_names.h"
#include "platform/process/process.h"
#include "platform/program_names/program_names.h"
#include "platform/text/text.h"
#include "service/common/program_version.h"
#include "service/trust/file_trust.h"
#include "service/update/program_trust.h"
#include "service/update/update_manager.h"

namespace qvsky::service {
namespace {

using agent_contract::UpdateState;

// Four timeouts in the order HttpTimeouts declares them; the download allows longer ones than the
// manifest check.
constexpr HttpTimeouts kDownloadTimeouts{5000, 5000, 30'000, 300'000};

// Shared by all threads of the process; fetch_add keeps concurrent callers from getting the same
// number.
std::atomic<uint64_t> g_downloadCounter{0};

// The name after the last separator ("\" and "/" on Windows, "/" on Linux).
std::string FileNameOf(const std::string& path) {
    // In the Linux build both characters in the set are "/", which changes nothing. For
    // "C:/x/setup.exe" this gives "setup.exe"; a path without any separator is returned whole.
    const size_t separator = path.find_last_of(std::string{platform::PathSeparator(), '/'});
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// A failed check of a download: logged where it happens, then thrown to the one catch that cleans up.
class DownloadFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

std::string MakeDownloadTempPath(const std::string& targetPath) {
    // fetch_add returns the old value, so the first call in a process produces
    // "<target>.download.<pid>.1".
    return targetPath + ".download." + std::to_string(platform::CurrentProcessId()) + "." +
           std::to_string(g_downloadCounter.fetch_add(1) + 1);
}

std::string ComputeFileSha256(const std::string& path) { return FileSha256Hex(path, platform::ReadSharing::ReadOnly); }

bool FileVersionMatches(const std::string& path, const std::string& version) {
    const auto expected = ParseProductVersion(version);
    // An expected version that cannot be parsed fails before the file is read; a file without a
    // readable version fails as well.
    if (!expected) return false;
    const auto actual = platform::ReadFileVersion(path);
    return actual && *actual == *expected;
}

bool UpdateManager::DownloadUpdate(const std::string& version, const std::string& targetPath) {
    UpdateManifest manifest;
    {
        std::unique_lock lock(manifestMutex_);
        // Only the exact version that the last check cached can be downloaded. A failed or current
        // check leaves no cache, so any download after it fails here.
        if (!cachedManifest_ || cachedManifest_->version != version) {
            // The lock is dropped before logging and setting the status, so the log callback never
            // runs while the manifest mutex is held.
            lock.unlock();
            Log("no offered update of version " + version + " to download");
            SetStatus(UpdateState::Failed, {}, false);
            return false;
        }
        // The manifest is copied so the long download runs without the mutex, and a later check
        // may replace the cache in the meantime.
        manifest = *cachedManifest_;
    }
    // The comparison is exact, so the setup program's name in a different case is refused even
    // where file names ignore case.
    if (FileNameOf(targetPath) != platform::kSetupProgramFileName) {
        Log("update target is not named " + std::string(platform::kSetupProgramFileName) + ": " + targetPath);
        SetStatus(UpdateState::Failed, manifest.version, false);
        return false;
    }
    std::string temporaryPath;
    bool moved = false;
    try {
        // The path is built inside the try, so an exception from building it is caught like any
        // other, with nothing to delete yet.
        temporaryPath = MakeDownloadTempPath(targetPath);
        SetStatus(UpdateState::Downloading, manifest.version, false);
        DownloadAndStage(manifest, targetPath, temporaryPath);
        moved = true;
    } catch (const std::exception& exception) {
        Log(std::string("update download failed: ") + exception.what());
        SetStatus(UpdateState::Failed, manifest.version, false);
        // Failed checks, a failed move and any other exception all end here, and the unproven
        // temporary file is deleted.
        if (!temporaryPath.empty() && !moved) platform::DeleteFileAt(temporaryPath);
        return false;
    }
    // The cache is dropped after a successful stage, so the same version cannot be downloaded
    // again until a check offers it anew.
    ClearCachedManifest();
    SetStatus(UpdateState::Ready, manifest.version, false);
    Log("update " + manifest.version + " staged at " + targetPath);
    return true;
}

void UpdateManager::DownloadAndStage(const UpdateManifest& manifest, const std::string& targetPath,
                                     const std::string& temporaryPath) {
    // Each failure is logged where it happens and logged again, with a prefix, by the catch in
    // DownloadUpdate.
    const auto fail = [this](const std::string& text) {
        Log(text);
        throw DownloadFailure(text);
    };
    // "Accept-Encoding: identity" asks for the bytes without any content coding, because the
    // digest below is taken over the file as stored.
    const HttpsRequestParameters request{.host = environment_.cloudHost,
                                         .port = environment_.port,
                                         .path = platform::Utf8ToUtf16(manifest.download_path),
                                         .headers = {{"User-Agent", ProgramUserAgent()},
                                                     {"Accept", "application/octet-stream"},
                                                     {"Accept-Encoding", "identity"}},
                                         .timeouts = kDownloadTimeouts};
    uint32_t status = 0;
    std::string error;
    // A missing transport call, a failed transfer and any status other than 200 all lead to the
    // same failure.
    if (!environment_.httpsDownloadToFile ||
        !environment_.httpsDownloadToFile(request, manifest.size_bytes, platform::Utf8ToUtf16(temporaryPath), status,
                                          error) ||
        status != 200)
        fail("update download was rejected");
    // The digest, the signer and the version are checked in this order, all on the temporary file;
    // the target is touched only by the move after all three have passed.
    if (ComputeFileSha256(temporaryPath) != manifest.sha256) fail("update checksum mismatch");
    // An injected trust object is used when present; otherwise the overload without one is called.
    const bool signerMatches =
        environment_.trust != nullptr
            ? VerifyFileSigner(*environment_.trust, temporaryPath, environment_.expectedSigner.jurisdictionCountry,
                               environment_.expectedSigner.organizationNumber, log_)
            : VerifyFileSigner(temporaryPath, environment_.expectedSigner.jurisdictionCountry,
                               environment_.expectedSigner.organizationNumber, log_);
    if (!signerMatches) fail("update signer mismatch");
    if (!FileVersionMatches(temporaryPath, manifest.version)) fail("update version mismatch");
    if (const uint32_t moveError = platform::MoveFileReplacing(temporaryPath, targetPath); moveError != 0) {
        std::string text = "failed to stage update atomically: error " + std::to_string(moveError);
        const std::string system = platform::SystemErrorMessage(moveError);
        // Trailing CR and LF are cut from the system text, so "Access is denied.\r\n" becomes
        // "(Access is denied.)"; a text made only of line breaks gives npos + 1 = 0 and appends "
        // ()".
        if (!system.empty()) text += " (" + system.substr(0, system.find_last_not_of("\r\n") + 1) + ")";
        Log(text);
        throw DownloadFailure(text);
    }
}

}  // namespace qvsky::service
