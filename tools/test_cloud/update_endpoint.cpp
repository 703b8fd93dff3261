/*
 * Serves a release that a test sets up to the self-update client: control requests set the state,
 * and the manifest and download routes answer from it. Publish hashes the file once, so the
 * manifest can report its size and SHA-256. The manifest-text and served-file overrides replace
 * what was published, and one fault setting can turn either answer into a status reply, a delayed
 * close, or a file one byte off. All state sits behind one mutex, which every handler and Publish
 * take, and Reset clears everything back to no release and no fault.
 */
#include "tools/test_cloud/update_endpoint.h"

#include <map>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "platform/sha256/sha256.h"

namespace qvsky::tools {
namespace {

constexpr char kSetupName[] = "QVSkyAPI_Setup.exe";

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return platform::ToLowerHex(digest);
}

}  // namespace

void UpdateEndpoint::AddRoutes(Router& router) {
    // Any method other than GET gets 405 without reading the state.
    router.Add("/v4/client/download/manifest", [this](const Request& request, const auto&) {
        return request.method == "GET" ? Manifest() : Reply::Text(405, "GET only");
    });
    // The arguments are the path elements after the prefix; Download serves a file only for
    // exactly two of them, VERSION and the setup file name.
    router.Add("/v4/client/download/", [this](const Request& request, const std::vector<std::string>& arguments) {
        return request.method == "GET" ? Download(arguments) : Reply::Text(405, "GET only");
    });
    router.Add(std::string(kControlPrefix) + "update/",
               [this](const Request& request, const std::vector<std::string>& arguments) {
                   return Control(request, arguments);
               });
}

// Everything is cleared under the lock, including the fault's status and stall numbers, so a new
// test does not inherit any setting.
void UpdateEndpoint::Reset() {
    std::lock_guard lock(mutex_);
    release_.reset();
    manifestText_.reset();
    servedFile_.reset();
    fault_ = Fault::None;
    faultStatus_ = 0;
    faultStallMs_ = 0;
}

// The hash is taken before the file is moved into the release, so sha256 always matches
// release_->file. servedFile_ is left alone, so an earlier served-file override keeps answering
// downloads.
void UpdateEndpoint::Publish(std::string version, std::string publishedAt, std::string file) {
    std::lock_guard lock(mutex_);
    std::string sha256 = Sha256Hex(file);
    release_ = Release{std::move(version), std::move(publishedAt), std::move(file), std::move(sha256)};
}

// Callers pass the status member of a pair only while fault_ is one of that pair. When fault_ is
// that status, the reply has faultStatus_, which is 0 when no STATUS was given. Otherwise the
// stall member is set, and the reply waits faultStallMs_ and then closes.
Reply UpdateEndpoint::FaultReply(Fault status) const {
    if (fault_ == status) return Reply::Text(faultStatus_, "update fault " + std::to_string(faultStatus_));
    Reply reply;
    reply.stallBeforeMs = faultStallMs_;
    reply.closeWithoutReply = true;
    return reply;
}

Reply UpdateEndpoint::Manifest() {
    std::lock_guard lock(mutex_);
    // Faults are checked before the overrides and the release, so a manifest fault hides even a
    // manifest-text.
    if (fault_ == Fault::ManifestStatus || fault_ == Fault::ManifestStall) return FaultReply(Fault::ManifestStatus);
    // manifest-text answers even when nothing was published.
    if (manifestText_) return Reply::Json(200, *manifestText_);
    if (!release_) return Reply::Text(404, "no release published");
    // For version 4.0.7 this is "/v4/client/download/4.0.7/QVSkyAPI_Setup.exe", and the checksum
    // path appends ".sha256".
    const std::string path = "/v4/client/download/" + release_->version + "/" + kSetupName;
    // size_bytes and sha256 always describe the published file, so with a served-file override the
    // download no longer matches the manifest.
    const nlohmann::json manifest{{"version", release_->version},
                                  {"published_at", release_->publishedAt},
                                  {"windows",
                                   {{"filename", kSetupName},
                                    {"size_bytes", release_->file.size()},
                                    {"sha256", release_->sha256},
                                    {"download_path", path},
                                    {"checksum_path", path + ".sha256"}}}};
    return Reply::Json(200, manifest.dump());
}

Reply UpdateEndpoint::Download(const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    // As with the manifest, a download fault answers before the release lookup, even when nothing
    // was published.
    if (fault_ == Fault::DownloadStatus || fault_ == Fault::DownloadStall) return FaultReply(Fault::DownloadStatus);
    // Only VERSION/QVSkyAPI_Setup.exe of the published release is served; the ".sha256" checksum
    // path fails the name match and gets 404, as does any other version.
    if (!release_ || arguments.size() != 2 || arguments[0] != release_->version || arguments[1] != kSetupName)
        return Reply::Text(404, "no such release file");
    // This is a copy, so the Short and Long changes below never alter the stored file.
    std::string file = servedFile_ ? *servedFile_ : release_->file;
    // Short on an empty file leaves it empty; Long appends one NUL byte.
    if (fault_ == Fault::Short && !file.empty()) file.pop_back();
    if (fault_ == Fault::Long) file.push_back('\0');
    return Reply{200, std::move(file), "application/octet-stream"};
}

Reply UpdateEndpoint::Control(const Request& request, const std::vector<std::string>& arguments) {
    const auto number = [&](size_t index) -> uint32_t {
        return index < arguments.size() ? static_cast<uint32_t>(ParseNumber(arguments[index])) : 0;
    };
    // The release branch runs before the lock because Publish takes mutex_ itself, and taking the
    // same std::mutex twice on one thread is not allowed.
    if (arguments.size() == 3 && arguments[0] == "release") {
        Publish(arguments[1], arguments[2], request.body);
        return Reply::Text(200, "published");
    }
    std::lock_guard lock(mutex_);
    // The body is stored as it stands: neither the method nor the content is checked.
    if (arguments.size() == 1 && arguments[0] == "manifest-text") {
        manifestText_ = request.body;
        return Reply::Text(200, "manifest text set");
    }
    if (arguments.size() == 1 && arguments[0] == "served-file") {
        servedFile_ = request.body;
        return Reply::Text(200, "served file set");
    }
    // STATUS is argument 2 and MS is argument 3, each 0 when absent; "fault/download-stall/0/1500"
    // stalls for 1500 ms. Setting any fault overwrites both numbers, so "fault/none" also zeroes
    // them.
    if (arguments.size() >= 2 && arguments[0] == "fault") {
        static const std::map<std::string, Fault> kFaults{{"none", Fault::None},
                                                          {"manifest-status", Fault::ManifestStatus},
                                                          {"download-status", Fault::DownloadStatus},
                                                          {"manifest-stall", Fault::ManifestStall},
                                                          {"download-stall", Fault::DownloadStall},
                                                          {"short", Fault::Short},
                                                          {"long", Fault::Long}};
        const auto it = kFaults.find(arguments[1]);
        // An unknown name leaves the current fault and its numbers unchanged.
        if (it == kFaults.end()) return Reply::Text(400, "unknown fault");
        fault_ = it->second;
        faultStatus_ = number(2);
        faultStallMs_ = number(3);
        return Reply::Text(200, "fault set");
    }
    // Any other shape reaches this 404, for example "release/VERSION" with only two arguments.
    return Reply::Text(404, "unknown update control");
}

}  // namespace qvsky::tools
