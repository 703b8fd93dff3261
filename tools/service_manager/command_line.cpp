/*
 * Splits a command line into words at unquoted blanks and tabs, dropping the quote marks
 * themselves.
 */
#include "tools/service_manager/command_line.h"

namespace qvsky::service_manager {

std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (const char c : line) {
        // A quote also marks a word as present, so "" yields an empty word, and a "b c" gives a
        // and b c.
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word.push_back(c);
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

}  // namespace qvsky::service_manager
