// Process-wide locations, fixed once at program start and read-only afterwards.
#pragma once

#include <string>
#include <string_view>

namespace qvsky::service {

inline constexpr std::string_view kLogFileName = "qvskyapi.log";
inline constexpr std::string_view kLogBackupFileName = "qvskyapi.old.log";

// Asks the operating system for the program file's path and derives the others from it.
void InitLogFilePath();

// The same from a given program path; for programs and tests that place the files elsewhere.
void InitLogFilePath(std::string_view moduleFilePath);

const std::string& ModuleFilePath();
const std::string& ModuleDirectory();
const std::string& LogFilePath();
const std::string& LogBackupFilePath();

// `directory` joined with `name` by one separator, never doubled.
std::string JoinPath(std::string_view directory, std::string_view name);

}  // namespace qvsky::service
