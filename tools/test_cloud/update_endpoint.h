// The self-update's endpoints: "/v4/client/download/manifest" (GET, the manifest of the release a
// test published) and "/v4/client/download/VERSION/QVSkyAPI_Setup.exe" (GET, that release's file
// with its Content-Length). Control paths under "/test/control/update/":
//   "release/VERSION/PUBLISHED_AT" (POST, the body is the setup program): publishes a release, its
//     size and SHA-256 computed from the body;
//   "manifest-text" (POST): the manifest answers this body as it stands, whatever was published;
//   "served-file" (POST): the download answers this body in place of the release's file;
//   "fault/NAME[/STATUS[/MS]]": NAME one of none, manifest-status, download-status (the status with
//     a text body), manifest-stall, download-stall (no reply until the connection is closed after
//     MS), short and long (the file one byte shorter or longer than published).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/test_cloud/router.h"

namespace qvsky::tools {

class UpdateEndpoint : public Endpoint {
public:
    void AddRoutes(Router& router) override;
    void Reset() override;

private:
    enum class Fault { None, ManifestStatus, DownloadStatus, ManifestStall, DownloadStall, Short, Long };
    struct Release {
        std::string version;
        std::string publishedAt;
        std::string file;
        std::string sha256;
    };

    Reply Manifest();
    Reply Download(const std::vector<std::string>& arguments);
    Reply Control(const Request& request, const std::vector<std::string>& arguments);
    void Publish(std::string version, std::string publishedAt, std::string file);
    // The set fault's reply: `status` answers its status, the other fault of the pair stalls.
    Reply FaultReply(Fault status) const;

    std::mutex mutex_;
    std::optional<Release> release_;
    std::optional<std::string> manifestText_;
    std::optional<std::string> servedFile_;
    Fault fault_ = Fault::None;
    uint32_t faultStatus_ = 0;
    uint32_t faultStallMs_ = 0;
};

}  // namespace qvsky::tools
