/*
 * Turns one text line into an action on a FakeAgentService. The line is trimmed, and blank lines
 * and lines starting with '#' do nothing. An optional "+MS" word sleeps first, then the first word
 * picks the command. NextWord then takes the arguments from the same view `rest`, left to right.
 * Every rejection goes through Refuse, which puts the reason in error and returns Refused;
 * accepted commands return Done, and quit returns Quit.
 */
#include "tools/fake_agent_service/fake_agent_commands.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include "contract/ascii_whitespace.h"

namespace qvsky::tools {
namespace {

using namespace agent_contract;

// Succeeds only when from_chars used up every character without overflow, so "12x", an empty word
// or "300" into a uint8_t all fail.
template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), out);
    return failure == std::errc() && end == text.data() + text.size();
}

// Odd lengths fail before out is cleared; each pair is read in base 16, so "0a" gives 10, and "0g"
// fails because from_chars stops after the "0".
bool ParseHex(std::string_view text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t byte = 0;
        const auto [end, failure] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (failure != std::errc() || end != text.data() + i + 2) return false;
        out.push_back(byte);
    }
    return true;
}

// The first word of text, and text moved past it and the blanks after it.
std::string_view NextWord(std::string_view& text) {
    // find gives npos when no blank follows, and min turns that into the whole text; only ' '
    // separates words, so a tab stays inside a word.
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return word;
}

// Lets every refusal be a single return statement that also fills error.
CommandResult Refuse(std::string& error, std::string reason) {
    error = std::move(reason);
    return CommandResult::Refused;
}

}  // namespace

CommandResult RunFakeAgentCommand(FakeAgentService& agent, std::string_view line, std::string& error) {
    // `rest` views this local string, so the string must live as long as every NextWord call
    // below.
    const std::string trimmed = TrimAsciiWhitespace(line);
    std::string_view rest = trimmed;
    if (rest.empty() || rest.front() == '#') return CommandResult::Done;
    // For "+5 status {}" the word "+5" becomes "5", the thread sleeps 5 ms, and the command is
    // read from what follows; a bare "+" leaves an empty number and is refused.
    if (rest.front() == '+') {
        uint32_t delayMs = 0;
        if (!ParseNumber(NextWord(rest).substr(1), delayMs)) return Refuse(error, "bad delay");
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    // A line holding only a delay leaves this empty, and it then falls through to "unknown
    // command".
    const std::string_view command = NextWord(rest);

    // Consumes one word and accepts only 1 to 21, so "answer 22 0" is refused.
    const auto messageType = [&](ipc::AgentMessageType& type) {
        uint16_t value = 0;
        if (!ParseNumber(NextWord(rest), value) || value < 1 || value > 21) return false;
        type = static_cast<ipc::AgentMessageType>(value);
        return true;
    };
    // Shared by the raw-answer commands: only Stall reads a time word and only Partial reads a
    // byte count; the other kinds take nothing past the type.
    const auto rawScript = [&](ScriptedAnswer::Kind kind) {
        ipc::AgentMessageType type{};
        if (!messageType(type)) return Refuse(error, "bad message type");
        ScriptedAnswer answer;
        answer.kind = kind;
        if (kind == ScriptedAnswer::Kind::Stall && !ParseNumber(NextWord(rest), answer.stallMs)) {
            return Refuse(error, "bad stall time");
        }
        if (kind == ScriptedAnswer::Kind::Partial && !ParseNumber(NextWord(rest), answer.partialBytes)) {
            return Refuse(error, "bad byte count");
        }
        agent.Script(type, std::move(answer));
        return CommandResult::Done;
    };

    // Arguments are positional, so a country code needs a hostname and block type word before it;
    // time, direction and reason are always filled in here.
    if (command == "block") {
        BlockedConnectionRecord record;
        record.unixTimestamp = static_cast<int64_t>(std::time(nullptr));
        record.direction = BlockDirection::Outbound;
        record.address = NextWord(rest);
        record.hostname = NextWord(rest);
        const std::string_view blockType = NextWord(rest);
        record.blockType = blockType.empty() ? (record.hostname.empty() ? "IP" : "Domain") : std::string(blockType);
        record.countryCode = NextWord(rest);
        record.reason = "Known threat";
        if (record.address.empty()) return Refuse(error, "a block needs an address");
        agent.PublishBlock(std::move(record));
    } else if (command == "status") {
        // Starting from the current status makes the JSON's missing members keep their present
        // values; the whole unsplit `rest` is the JSON, so it may contain blanks.
        AgentStatus status = agent.State().status;
        if (!ParseFakeAgentStatus(rest, status, error)) return CommandResult::Refused;
        agent.ReplaceStatus(status);
    } else if (command == "configuration") {
        AgentConfiguration configuration = agent.State().configuration;
        if (!ParseFakeAgentConfiguration(rest, configuration, error)) return CommandResult::Refused;
        agent.ReplaceConfiguration(configuration);
    } else if (command == "answer") {
        ipc::AgentMessageType type{};
        uint16_t status = 0;
        if (!messageType(type)) return Refuse(error, "bad message type");
        // Frame statuses 0 to 5 are accepted; "answer 2 6" is refused.
        if (!ParseNumber(NextWord(rest), status) || status > 5) return Refuse(error, "bad status");
        ScriptedAnswer answer;
        answer.status = static_cast<ipc::FrameStatus>(status);
        // The payload is only set when a hex word follows, so a missing word leaves it unset
        // rather than empty; the bytes must form one word without blanks.
        if (const std::string_view hex = NextWord(rest); !hex.empty()) {
            if (!ParseHex(hex, answer.payload.emplace())) return Refuse(error, "bad payload bytes");
        }
        agent.Script(type, std::move(answer));
    } else if (command == "noanswer") {
        return rawScript(ScriptedAnswer::Kind::NoAnswer);
    } else if (command == "stall") {
        return rawScript(ScriptedAnswer::Kind::Stall);
    } else if (command == "partial") {
        return rawScript(ScriptedAnswer::Kind::Partial);
    } else if (command == "otherid") {
        return rawScript(ScriptedAnswer::Kind::OtherRequestId);
    } else if (command == "othertype") {
        return rawScript(ScriptedAnswer::Kind::OtherType);
    } else if (command == "raw") {
        const std::string_view mode = NextWord(rest);
        if (mode != "on" && mode != "off") return Refuse(error, "raw on or raw off");
        agent.SetRawMode(mode == "on");
    } else if (command == "await") {
        size_t count = 0;
        // Used when no second word is given; a WaitForJournal that returns false becomes the
        // refusal below.
        uint32_t timeoutMs = 60'000;
        if (!ParseNumber(NextWord(rest), count)) return Refuse(error, "bad count");
        if (const std::string_view limit = NextWord(rest); !limit.empty() && !ParseNumber(limit, timeoutMs)) {
            return Refuse(error, "bad wait");
        }
        if (!agent.WaitForJournal(count, timeoutMs)) return Refuse(error, "fewer requests came");
    } else if (command == "clear") {
        agent.ClearScripts();
    } else if (command == "drop") {
        agent.DropSubscribers();
    } else if (command == "stop") {
        agent.StopService();
    } else if (command == "reopen") {
        if (!agent.Open()) return Refuse(error, "cannot open the pipes");
    } else if (command == "quit") {
        return CommandResult::Quit;
    } else {
        return Refuse(error, "unknown command");
    }
    // Every branch that did not return already ends here as Done.
    return CommandResult::Done;
}

}  // namespace qvsky::tools
