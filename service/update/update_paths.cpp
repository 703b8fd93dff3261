#include "service/update/update_paths.h"

#include "platform/file_names/file_names.h"
#include "platform/program_names/program_names.h"

namespace qvsky::service {

std::string JoinUpdatePath(std::string_view base, std::string_view name) {
    const char separator = platform::PathSeparator();
    std::string joined(base);
    if (!joined.empty() && joined.back() != separator) joined.push_back(separator);
    joined += name;
    return joined;
}

std::string UpdatesDirectory(std::string_view installDirectory) {
    return JoinUpdatePath(installDirectory, kUpdatesDirectoryName);
}

std::string TransactionDirectory(std::string_view installDirectory) {
    return JoinUpdatePath(UpdatesDirectory(installDirectory), "transaction");
}

std::string TransactionRecordPath(std::string_view installDirectory) {
    return JoinUpdatePath(TransactionDirectory(installDirectory), "transaction.json");
}

std::string SnapshotManifestPath(std::string_view installDirectory) {
    return JoinUpdatePath(TransactionDirectory(installDirectory), "snapshot.json");
}

std::string RollbackSnapshotDirectory(std::string_view installDirectory) {
    return JoinUpdatePath(TransactionDirectory(installDirectory), "rollback-snapshot");
}

std::string RecoveryProgramPath(std::string_view installDirectory) {
    return JoinUpdatePath(TransactionDirectory(installDirectory), platform::kRecoveryProgramFileName);
}

}  // namespace qvsky::service
