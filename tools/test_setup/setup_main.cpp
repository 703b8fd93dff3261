// QVSkyTestSetup: a stand-in for the product's setup program. Run from a release file made by
// "--pack", it brings the installation it carries into its own folder (setup_steps.h); without a
// payload it does nothing and exits 0.
//
//   QVSkyTestSetup --pack OUTPUT PLANFILE ENTRY...   writes a release file (PLANFILE "-": no plan);
//                                                    ENTRY is put:REL=SOURCE or delete:REL
//   QVSkyTestSetup --linger                          sleeps far longer than any test waits
//   QVSkyTestSetup [switches]                        runs the carried installation
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/entry/console_entry.h"
#include "platform/module_path/module_path.h"
#include "platform/program_names/program_names.h"
#include "platform/testing/test_support.h"
#include "platform/win_error.h"
#include "tools/test_setup/setup_payload.h"
#include "tools/test_setup/setup_plan.h"
#include "tools/test_setup/setup_steps.h"

namespace qvsky {
namespace {

namespace fs = std::filesystem;
using platform::test::PathFromUtf8;
using platform::test::Utf8FromPath;
using test_setup::EntryKind;
using test_setup::Payload;
using test_setup::PayloadEntry;

// The bytes [offset, offset + length) of the file; nothing when they cannot all be read.
std::optional<std::vector<uint8_t>> ReadFileRange(std::ifstream& in, uint64_t offset, uint64_t length) {
    // The buffer is sized first. If the seek or read fails, for example on a range past the file's
    // end, the whole range is refused rather than returned short.
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length))) return std::nullopt;
    return bytes;
}

// The file's size, with the stream left open for reading.
std::optional<uint64_t> OpenForReading(const std::string& path, std::ifstream& in) {
    // Opening at the end lets tellg give the size without reading; callers then seek to the
    // offsets they need.
    in.open(PathFromUtf8(path), std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    // tellg reports failure as -1.
    if (size < 0) return std::nullopt;
    return static_cast<uint64_t>(size);
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
    std::ifstream in;
    const std::optional<uint64_t> size = OpenForReading(path, in);
    // Nothing is returned when the file cannot be opened or cannot be read whole.
    return size ? ReadFileRange(in, 0, *size) : std::nullopt;
}

// True only when every byte was written; a stream that failed stays failed, so later appends to it
// also report false.
bool AppendTo(std::ofstream& out, std::span<const uint8_t> bytes) {
    return static_cast<bool>(
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())));
}

// The message goes to standard error with a fixed prefix, and the code is passed through, so
// callers return this call directly.
uint32_t Refuse(const std::string& text, uint32_t code) {
    platform::WriteStandardErrorLine("test setup: " + text);
    return code;
}

uint32_t Pack(const std::vector<std::string>& arguments) {
    // arguments[0] is "--pack" itself, so OUTPUT and PLANFILE must follow. No ENTRY passes this
    // check but is refused below for lacking the service program.
    if (arguments.size() < 3) return Refuse("--pack OUTPUT PLANFILE ENTRY...", platform::kErrorInvalidParameter);
    const std::string& output = arguments[1];
    Payload payload;
    // With "-" the plan stays empty, which ParsePlan reads as a plan with no directives.
    if (arguments[2] != "-") {
        const std::optional<std::vector<uint8_t>> plan = ReadWholeFile(arguments[2]);
        if (!plan) return Refuse("cannot read the plan " + arguments[2], platform::kErrorFileNotFound);
        payload.plan.assign(plan->begin(), plan->end());
    }
    // contents owns the bytes that each put entry's span points into, and it must outlive the
    // EncodePayload call below.
    std::vector<std::vector<uint8_t>> contents;
    contents.reserve(arguments.size());
    bool carriesServiceProgram = false;
    for (size_t i = 3; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        PayloadEntry entry;
        // The split is at the first '=': "put:sub/a.txt=/tmp/a" gives path "sub/a.txt" (substr
        // from 4, length 13 - 4 = 9) and source "/tmp/a". A REL cannot contain '=', but a SOURCE
        // can.
        if (argument.starts_with("put:") && argument.find('=') != std::string::npos) {
            const size_t equals = argument.find('=');
            entry.path = argument.substr(4, equals - 4);
            const std::string source = argument.substr(equals + 1);
            std::optional<std::vector<uint8_t>> content = ReadWholeFile(source);
            if (!content) return Refuse("cannot read " + source, platform::kErrorFileNotFound);
            std::error_code error;
            // executable follows the source's owner-execute bit; when the status cannot be read,
            // the entry is packed as not executable.
            const fs::perms permissions = fs::status(PathFromUtf8(source), error).permissions();
            entry.executable = !error && (permissions & fs::perms::owner_exec) != fs::perms::none;
            contents.push_back(std::move(*content));
            entry.content = contents.back();
            // Only an exact top-level path equal to the service program name counts, not a file of
            // that name in a subfolder.
            carriesServiceProgram = carriesServiceProgram || entry.path == platform::kServiceProgramFileName;
        } else if (argument.starts_with("delete:")) {
            entry.kind = EntryKind::Delete;
            entry.path = argument.substr(7);
        } else {
            return Refuse("not an entry: " + argument, platform::kErrorInvalidParameter);
        }
        // This is the same check DecodePayload applies, so a bad path is refused while packing
        // instead of producing a release that cannot be decoded.
        if (!test_setup::IsSafeRelativePath(entry.path)) {
            return Refuse("not a path below the install directory: " + entry.path, platform::kErrorInvalidParameter);
        }
        payload.entries.push_back(std::move(entry));
    }
    // A release made only of deletes or other files is refused.
    if (!carriesServiceProgram) {
        return Refuse(std::string("no put entry for ") + platform::kServiceProgramFileName,
                      platform::kErrorInvalidParameter);
    }
    // The packing program copies its own file as the release's program, so the output is this same
    // program with the payload behind it.
    const std::optional<std::vector<uint8_t>> own = ReadWholeFile(platform::ProgramFilePath());
    if (!own) return Refuse("cannot read the own program file", platform::kErrorFileNotFound);
    const std::vector<uint8_t> encoded = test_setup::EncodePayload(payload);
    {
        // The inner scope closes the stream before the permissions are changed. trunc overwrites
        // an existing output.
        std::ofstream out(PathFromUtf8(output), std::ios::binary | std::ios::trunc);
        // The first failed write skips the rest, and the partly written output is left in place.
        // The flush makes a late write failure show up here rather than at close.
        if (!AppendTo(out, *own) || !AppendTo(out, encoded) ||
            !AppendTo(out, test_setup::PayloadFooter(encoded.size())) || !out.flush()) {
            return Refuse("cannot write " + output, platform::kErrorWriteFault);
        }
    }
    std::error_code error;
    // replace sets the mode to exactly 0755: the owner has all rights, and group and others can
    // read and execute.
    fs::permissions(PathFromUtf8(output),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace, error);
    return error ? Refuse("cannot make " + output + " executable", platform::kErrorAccessDenied) : 0;
}

// The release carried by the running program, then its steps. The payload is read from the image
// that runs, which is what was checked before the start, not from the file its path names now; the
// install directory is the one the program was started in.
uint32_t RunCarried() {
    // ownProgram only names the install directory and is handed to RunSetup; the bytes are read
    // from the running image's path.
    const std::string ownProgram = platform::ProgramFilePath();
    std::ifstream in;
    const std::optional<uint64_t> fileSize = OpenForReading(platform::RunningImagePath(), in);
    if (!fileSize) return Refuse("cannot read the own program file", platform::kErrorFileNotFound);
    const uint64_t size = *fileSize;
    // At most the last kFooterSearchSize bytes are read; a smaller file is read whole, so size -
    // tailSize never goes below zero.
    const uint64_t tailSize = std::min<uint64_t>(size, test_setup::kFooterSearchSize);
    const std::optional<std::vector<uint8_t>> tail = ReadFileRange(in, size - tailSize, tailSize);
    if (!tail) return Refuse("cannot read the own program file", platform::kErrorFileNotFound);
    // FindPayload gets the full size so it can turn positions in the tail into file offsets.
    const std::optional<test_setup::PayloadRange> range = test_setup::FindPayload(*tail, size);
    // Refusing with code 0 still writes the message to standard error, but the program exits as a
    // success.
    if (!range) return Refuse("no payload", 0);
    const std::optional<std::vector<uint8_t>> bytes = ReadFileRange(in, range->offset, range->length);
    // A failed read and bytes that do not decode both end in kErrorInvalidData. The entries' spans
    // point into *bytes, which stays alive until RunSetup returns.
    const std::optional<Payload> payload = bytes ? test_setup::DecodePayload(*bytes) : std::nullopt;
    if (!payload) return Refuse("the payload cannot be read", platform::kErrorInvalidData);
    const std::optional<test_setup::Plan> plan = test_setup::ParsePlan(payload->plan);
    if (!plan) return Refuse("the plan cannot be read", platform::kErrorInvalidParameter);
    const std::string installDirectory = Utf8FromPath(PathFromUtf8(ownProgram).parent_path());
    return test_setup::RunSetup(installDirectory, ownProgram, *payload, *plan);
}

}  // namespace

uint32_t ConsoleProgramMain(const std::vector<std::string>& arguments) {
    // Only the first argument selects the mode; setup switches and any other arguments are not
    // read here.
    if (!arguments.empty() && arguments[0] == "--pack") return Pack(arguments);
    // If SleepFarLonger returns, --linger falls through to running the carried installation.
    if (!arguments.empty() && arguments[0] == "--linger") test_setup::SleepFarLonger();
    return RunCarried();
}

}  // namespace qvsky
