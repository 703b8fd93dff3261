/*
 * Builds the update manager's environment bound to the service's cloud: the cloud API host and
 * port, plus the HTTPS transport's GET and download-to-file functions.
 */
#include "service/core/update_environment.h"

#include "service/cloud/cloud_host.h"
#include "service/cloud/https_transport.h"

namespace qvsky::service {

UpdateManagerEnvironment CloudUpdateEnvironment() {
    UpdateManagerEnvironment environment;
    environment.cloudHost = CloudApiHost();
    environment.port = kCloudPort;
    environment.httpsGet = &HttpsGet;
    environment.httpsDownloadToFile = &HttpsDownloadToFile;
    return environment;
}

}  // namespace qvsky::service
