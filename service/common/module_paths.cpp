/*
 * Stores the program's path and the paths derived from it in one function-local static record.
 * InitLogFilePath fills all four fields from a program path, either given or asked of the
 * platform. The getters return references into that record, so they read empty strings until
 * InitLogFilePath runs, and a later call changes what earlier references show. JoinPath builds the
 * two log paths next to the program file.
 */
#include "service/common/module_paths.h"

#include "platform/module_path/module_path.h"

namespace qvsky::service {
namespace {

struct ModulePaths {
    std::string moduleFilePath;
    std::string moduleDirectory;
    std::string logFilePath;
    std::string logBackupFilePath;
};

// The record is constructed on first call and shared by every getter and initializer.
ModulePaths& Paths() {
    static ModulePaths paths;
    return paths;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The text before the run of separators that precedes the file name.
std::string ParentPath(std::string_view path) {
    // Example: "C:\\dir\\\\app.exe" loses "app.exe", then both backslashes, giving "C:\\dir"; a
    // path with no separator gives "".
    size_t end = path.size();
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    return std::string(path.substr(0, end));
}

}  // namespace

std::string JoinPath(std::string_view directory, std::string_view name) {
    // An empty directory yields just the name, with no separator added.
    if (directory.empty()) return std::string(name);
    std::string joined(directory);
    // The separator follows the directory's style: "C:\\dir" gives "C:\\dir\\a.log", "/tmp" gives
    // "/tmp/a.log".
    if (!IsSeparator(joined.back())) joined.push_back(directory.find('\\') != std::string_view::npos ? '\\' : '/');
    joined.append(name);
    return joined;
}

void InitLogFilePath(std::string_view moduleFilePath) {
    ModulePaths& paths = Paths();
    paths.moduleFilePath = std::string(moduleFilePath);
    paths.moduleDirectory = ParentPath(moduleFilePath);
    // A program path with no directory part leaves both log paths empty instead of placing them in
    // the current directory.
    const bool known = !paths.moduleDirectory.empty();
    paths.logFilePath = known ? JoinPath(paths.moduleDirectory, kLogFileName) : std::string();
    paths.logBackupFilePath = known ? JoinPath(paths.moduleDirectory, kLogBackupFileName) : std::string();
}

void InitLogFilePath() { InitLogFilePath(platform::ProgramFilePath()); }

const std::string& ModuleFilePath() { return Paths().moduleFilePath; }
const std::string& ModuleDirectory() { return Paths().moduleDirectory; }
const std::string& LogFilePath() { return Paths().logFilePath; }
const std::string& LogBackupFilePath() { return Paths().logBackupFilePath; }

}  // namespace qvsky::service
