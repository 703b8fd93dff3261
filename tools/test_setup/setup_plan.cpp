/*
 * Turns plan text into a list of directives. Each line is split into blank-separated words. The
 * first word is looked up among the directive names and the second among the step names. For exit,
 * a third word is read as an unsigned code. ParsePlan walks the text line by line, skips lines
 * with no words, and rejects the whole plan at the first line ParseDirective refuses. The step
 * table serves both directions: lookup by name while parsing, and by value in StepName.
 */
#include "tools/test_setup/setup_plan.h"

#include <array>
#include <charconv>
#include <string>

namespace qvsky::test_setup {
namespace {

// Searched linearly and compared exactly, so a different case or a partial word never matches.
constexpr std::array<std::pair<Step, std::string_view>, 7> kStepNames{{
    {Step::ReadStates, "read-states"},
    {Step::Arm, "arm"},
    {Step::StopService, "stop-service"},
    {Step::ReplaceFiles, "replace-files"},
    {Step::ValidateDriver, "validate-driver"},
    {Step::StartService, "start-service"},
    {Step::Validate, "validate"},
}};

constexpr std::array<std::pair<DirectiveKind, std::string_view>, 4> kDirectiveNames{{
    {DirectiveKind::Fail, "fail"},
    {DirectiveKind::Hang, "hang"},
    {DirectiveKind::Exit, "exit"},
    {DirectiveKind::Linger, "linger"},
}};

// Newline is not blank because ParsePlan splits lines at it first; '\r' counts as blank so text
// with CRLF line ends parses the same.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (true) {
        while (at < line.size() && IsBlank(line[at])) ++at;
        // Reached after trailing blanks, or at once on a line of only blanks, which then yields no
        // words.
        if (at == line.size()) return words;
        const size_t start = at;
        while (at < line.size() && !IsBlank(line[at])) ++at;
        words.push_back(line.substr(start, at - start));
    }
}

template <typename T, size_t N>
std::optional<T> Lookup(const std::array<std::pair<T, std::string_view>, N>& names, std::string_view word) {
    for (const auto& [value, name] : names) {
        if (name == word) return value;
    }
    return std::nullopt;
}

std::optional<Directive> ParseDirective(const std::vector<std::string_view>& words) {
    // words is never empty here because ParsePlan skips empty lines, so reading words[0] is within
    // range.
    const std::optional<DirectiveKind> kind = Lookup(kDirectiveNames, words[0]);
    if (!kind || words.size() < 2) return std::nullopt;
    const std::optional<Step> step = Lookup(kStepNames, words[1]);
    if (!step) return std::nullopt;
    Directive directive{*kind, *step, 0};
    // fail, hang and linger take exactly two words, so "fail arm 3" rejects the line.
    if (*kind != DirectiveKind::Exit) return words.size() == 2 ? std::optional(directive) : std::nullopt;
    if (words.size() != 3) return std::nullopt;
    const std::string_view code = words[2];
    // from_chars into uint32_t refuses a sign and values past 4294967295, and the end check
    // refuses trailing characters such as "5x"; "exit arm 3010" gives code 3010.
    const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), directive.code);
    if (error != std::errc() || end != code.data() + code.size()) return std::nullopt;
    return directive;
}

}  // namespace

std::string_view StepName(Step step) {
    for (const auto& [value, name] : kStepNames) {
        if (value == step) return name;
    }
    // Reached only for a value outside the enum's seven.
    return "?";
}

std::optional<Plan> ParsePlan(std::string_view text) {
    Plan plan;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // With no newline left, the rest is the last line; otherwise the newline is dropped too,
        // so a trailing newline ends the loop instead of adding an empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::vector<std::string_view> words = Words(line);
        if (words.empty()) continue;
        const std::optional<Directive> directive = ParseDirective(words);
        if (!directive) return std::nullopt;
        plan.push_back(*directive);
    }
    return plan;
}

}  // namespace qvsky::test_setup
