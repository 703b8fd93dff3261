/*
 * Turns the service program's single UTF-16 command line into one call on IProgramModes.
 * CommandLineDispatcher trims the text and tries each entry of kOptions in order. The first option
 * that matches exactly, and is followed by the end or by white space, decides. Most options take
 * one argument through ExtractOptionArgument, either one bare token or one quoted text. The arm
 * option instead goes through ParseArmUpdateTransactionArguments, which reads a quoted path and
 * two 0/1 flags. A malformed argument returns the invalid-parameter error without running any
 * mode, and text that matches no option runs the service.
 */
#include "service/core/command_line.h"

#include <string>

namespace qvsky::service {
namespace {

constexpr char16_t kQuote = u'"';
constexpr std::u16string_view kServiceName = u"QVSkyAPI";
// Shared by the table entry and ParseArmUpdateTransactionArguments, so both look for the same
// text.
constexpr std::u16string_view kArmUpdateTransaction = u"--arm-update-transaction";

// Only these four count as white space on this command line; other separators are text.
bool IsCommandLineWhitespace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// OneArgument entries go through ExtractOptionArgument and their run pointer; the ArmTransaction
// entry is parsed and called directly by the dispatcher, so its run pointer is null.
enum class ArgumentKind { OneArgument, ArmTransaction };

struct CommandLineOption {
    std::u16string_view name;
    ArgumentKind kind;
    // Called only for OneArgument entries, and only with an argument already known to be
    // non-empty.
    uint32_t (*run)(IProgramModes& modes, const std::u16string& argument);
};

std::filesystem::path AsPath(const std::u16string& text) { return std::filesystem::path(text); }

// The table in the order the options are tried; the first match decides.
constexpr CommandLineOption kOptions[] = {
    {u"--stop-desktop-for-user-sessions", ArgumentKind::OneArgument,
     [](IProgramModes& m, const std::u16string& a) { return m.StopDesktopInUserSessions(a); }},
    {u"--launch-desktop-for-user-sessions", ArgumentKind::OneArgument,
     [](IProgramModes& m, const std::u16string& a) { return m.RunDesktopLaunchMode(a); }},
    {u"--monitor-update-file", ArgumentKind::OneArgument,
     [](IProgramModes& m, const std::u16string& a) { return m.RunUpdateMonitor(a); }},
    {kArmUpdateTransaction, ArgumentKind::ArmTransaction, nullptr},
    {u"--validate-update-transaction", ArgumentKind::OneArgument,
     [](IProgramModes& m, const std::u16string& a) { return m.ValidateUpdateTransaction(AsPath(a)); }},
    {u"--validate-update-driver", ArgumentKind::OneArgument,
     [](IProgramModes& m, const std::u16string& a) { return m.ValidateUpdateDriver(AsPath(a)); }},
    {u"--rollback-update-transaction", ArgumentKind::OneArgument,
     [](IProgramModes& m, const std::u16string& a) { return m.RecoverUpdateTransaction(AsPath(a), true); }},
    {u"--recover-update-transaction", ArgumentKind::OneArgument,
     [](IProgramModes& m, const std::u16string& a) { return m.RecoverUpdateTransaction(AsPath(a), false); }},
    {u"--ensure-dormant-update-recovery", ArgumentKind::OneArgument,
     [](IProgramModes& m, const std::u16string& a) { return m.EnsureDormantUpdateRecovery(AsPath(a)); }},
    {u"--remove-update-recovery", ArgumentKind::OneArgument,
     [](IProgramModes& m, const std::u16string& a) { return m.RemoveUpdateRecovery(AsPath(a)); }},
};

// The text after the option, trimmed; empty unless the option matches with something after it.
std::u16string TextAfterOption(std::u16string_view rawCommandLine, std::u16string_view option) {
    const std::u16string trimmed = TrimCommandLineWhitespace(rawCommandLine);
    if (!MatchCommandLineOption(trimmed, option) || trimmed.size() == option.size()) return {};
    // Trimming here lets callers pass the raw line: for example `  --x  a b ` trims to `--x  a b`,
    // matches `--x`, and returns `a b`, while `--x` alone returns empty.
    return TrimCommandLineWhitespace(std::u16string_view(trimmed).substr(option.size()));
}

bool IsBlank(std::u16string_view text) { return TrimCommandLineWhitespace(text).empty(); }

// Used when no option matched. Success gives exit code 0; on failure the error line is written
// only if a writer was given, and an error number of 0 becomes 1 so a failed start never exits
// with 0.
uint32_t RunServicePath(IProgramModes& modes, const ErrorLineWriter& writeErrorLine) {
    uint32_t lastError = 0;
    if (modes.RunService(std::u16string(kServiceName), lastError)) return 0;
    if (writeErrorLine) writeErrorLine("Failed to run service. Error: " + std::to_string(lastError));
    return lastError != 0 ? lastError : 1;
}

}  // namespace

// Strips only the four white-space units above; an all-white-space input leaves end equal to first
// and yields an empty string.
std::u16string TrimCommandLineWhitespace(std::u16string_view text) {
    size_t first = 0;
    while (first < text.size() && IsCommandLineWhitespace(text[first])) ++first;
    size_t end = text.size();
    while (end > first && IsCommandLineWhitespace(text[end - 1])) --end;
    return std::u16string(text.substr(first, end - first));
}

// Expects text already trimmed, since leading white space makes the prefix test fail. The match is
// case-sensitive, and the option must end the text or be followed by white space, so
// `--monitor-update-filex` and an option glued to a quote do not match.
bool MatchCommandLineOption(std::u16string_view trimmedText, std::u16string_view option) {
    if (trimmedText.size() < option.size() || trimmedText.substr(0, option.size()) != option) return false;
    return trimmedText.size() == option.size() || IsCommandLineWhitespace(trimmedText[option.size()]);
}

std::u16string ExtractOptionArgument(std::u16string_view rawCommandLine, std::u16string_view option) {
    const std::u16string rest = TextAfterOption(rawCommandLine, option);
    if (rest.empty()) return {};
    const std::u16string_view view(rest);
    // Quoted form: the argument is everything up to the next quote, with no escaping, and only
    // white space may follow it; empty quotes give an empty result, which the dispatcher rejects.
    if (view.front() == kQuote) {
        const size_t closing = view.find(kQuote, 1);
        // closing + 1 may equal the size; substr then gives an empty view, which counts as blank.
        if (closing == std::u16string_view::npos || !IsBlank(view.substr(closing + 1))) return {};
        return std::u16string(view.substr(1, closing - 1));
    }
    // Unquoted form: one token up to the first white space; any further text, as in an unquoted
    // C:\Program Files\s.exe, makes the whole result empty.
    size_t tokenEnd = 0;
    while (tokenEnd < view.size() && !IsCommandLineWhitespace(view[tokenEnd])) ++tokenEnd;
    if (!IsBlank(view.substr(tokenEnd))) return {};
    return std::u16string(view.substr(0, tokenEnd));
}

// Reads one flag, the digit 0 or 1, which must stand alone before white space or the end. On
// success the text keeps only the trimmed remainder; on failure the value is untouched but the
// text has already been trimmed.
bool TakeBinaryFlag(std::u16string& text, bool& value) {
    text = TrimCommandLineWhitespace(text);
    if (text.empty() || (text[0] != u'0' && text[0] != u'1')) return false;
    if (text.size() > 1 && !IsCommandLineWhitespace(text[1])) return false;
    value = text[0] == u'1';
    text = TrimCommandLineWhitespace(std::u16string_view(text).substr(1));
    return true;
}

bool ParseArmUpdateTransactionArguments(std::u16string_view rawCommandLine, std::u16string& path, bool& firstFlag,
                                        bool& secondFlag) {
    const std::u16string rest = TextAfterOption(rawCommandLine, kArmUpdateTransaction);
    // The path must be quoted; fewer than three units cannot hold a quote pair around one
    // character.
    if (rest.size() < 3 || rest.front() != kQuote) return false;
    const size_t closing = rest.find(kQuote, 1);
    // closing == 1 is an empty pair of quotes, which gives no path.
    if (closing == std::u16string::npos || closing == 1) return false;
    // No separator is needed after the closing quote because TakeBinaryFlag trims first: `"t"0 1`
    // gives path t with flags false, true.
    std::u16string flags = rest.substr(closing + 1);
    bool first = false, second = false;
    // Exactly two flags and nothing after them; `"t" 10` fails because the 1 is followed by a
    // digit instead of white space.
    if (!TakeBinaryFlag(flags, first) || !TakeBinaryFlag(flags, second) || !flags.empty()) return false;
    // Outputs are written only after every check has passed, so on false the caller's variables
    // are unchanged.
    path = rest.substr(1, closing - 1);
    firstFlag = first;
    secondFlag = second;
    return true;
}

uint32_t CommandLineDispatcher(const char16_t* commandLine, IProgramModes& modes,
                               const ErrorLineWriter& writeErrorLine) {
    // A null pointer is read as an empty line and so runs the service.
    const std::u16string_view raw = commandLine != nullptr ? std::u16string_view(commandLine) : std::u16string_view();
    // Matching uses the trimmed text, while the parsers get the raw text and trim it themselves.
    const std::u16string trimmed = TrimCommandLineWhitespace(raw);
    for (const CommandLineOption& option : kOptions) {
        if (!MatchCommandLineOption(trimmed, option.name)) continue;
        if (option.kind == ArgumentKind::ArmTransaction) {
            std::u16string path;
            bool serviceWasRunning = false, driverWasRunning = false;
            if (!ParseArmUpdateTransactionArguments(raw, path, serviceWasRunning, driverWasRunning)) {
                return platform::kErrorInvalidParameter;
            }
            return modes.ArmUpdateTransaction(AsPath(path), serviceWasRunning, driverWasRunning);
        }
        const std::u16string argument = ExtractOptionArgument(raw, option.name);
        // An empty argument covers a missing one, empty quotes and extra text after the argument;
        // each returns the invalid-parameter error without calling a mode or writing an error
        // line.
        if (argument.empty()) return platform::kErrorInvalidParameter;
        return option.run(modes, argument);
    }
    // Reached only when no option matched, including empty or unknown text.
    return RunServicePath(modes, writeErrorLine);
}

}  // namespace qvsky::service
