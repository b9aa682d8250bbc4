// Runs every fuzz target's entry function over its seed corpus, so that any build (g++ too)
// checks what the targets check. A broken rule aborts with its message. The replay also fails
// when a corpus folder is missing or empty, or when the corpus no longer reaches every outcome
// the targets tell apart.
//
// Usage: vk37-fuzz-replay <corpus folder> [more files or folders for one target: <target>=<path>]

#include "targets.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The name does three jobs: it is the target's folder under the corpus, the word before "=" in an
// extra argument, and the label in the output. Renaming a target therefore means renaming its
// folder too.
struct Target {
    const char *name;
    int (*entry)(const std::uint8_t *, std::size_t);
};

// Targets run in this order. A row added here needs a corpus folder of the same name with at least
// one file in it, or the run fails.
const Target targets[] = {
    {"wire_frame", fuzz::wireFrame},
    {"split_message", fuzz::splitMessage},
    {"parse_send_frame", fuzz::parseSendFrame},
    {"receive_read", fuzz::receiveRead},
    {"command_reader", fuzz::commandReader},
    {"http_request", fuzz::httpRequest},
};

std::vector<std::uint8_t> readAll(const fs::path &path)
{
    // Binary mode keeps the bytes as stored; text mode on Windows would turn CR LF into LF and
    // change the input.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file stands for itself and a folder for the regular files directly inside it, without going
// into subfolders. Any other path, a missing one included, gives an empty list, which main counts
// as a failure for a corpus folder.
std::vector<fs::path> inputsIn(const fs::path &path)
{
    std::vector<fs::path> files;
    if (fs::is_regular_file(path)) {
        files.push_back(path);
    } else if (fs::is_directory(path)) {
        for (const auto &entry : fs::directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    // Directory iteration has no specified order, so sorting keeps the replay order the same from
    // run to run.
    std::sort(files.begin(), files.end());
    return files;
}

// The result is only the number of files run. A broken rule never comes back here as a value,
// because the entry function aborts the process.
std::size_t replay(const Target &target, const fs::path &path)
{
    const std::vector<fs::path> files = inputsIn(path);
    for (const fs::path &file : files) {
        const std::vector<std::uint8_t> bytes = readAll(file);
        // A copy of exactly the input's size, so that a read past its end is caught by the
        // sanitizers in builds that have them.
        std::vector<std::uint8_t> input(bytes);
        // Printed before the call and to stderr, which is not fully buffered, so that after an
        // abort the last name shown is the input that broke the rule.
        std::fprintf(stderr, "%s: %s\n", target.name, file.filename().string().c_str());
        // For an empty file the size is 0 and data() may be null, so an entry function has to look
        // at the size before it reads a byte.
        target.entry(input.data(), input.size());
    }
    return files.size();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder> [<target>=<file or folder>...]\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    // Problems are counted rather than ending the run, so one run reports them all, unless a check
    // aborts.
    int failures = 0;

    for (const Target &target : targets) {
        const std::size_t count = replay(target, corpus / target.name);
        std::printf("%-18s %4zu inputs\n", target.name, count);
        if (count == 0) {
            std::printf("  no inputs in %s\n", (corpus / target.name).string().c_str());
            ++failures;
        }
    }
    // Extra inputs run before the outcomes are looked at, so what they reach counts as well.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // The first "=" divides the argument, so a path may hold more of them:
        // "wire_frame=a=b.bin" replays "a=b.bin" for wire_frame.
        const auto equals = arg.find('=');
        const auto match = std::find_if(std::begin(targets), std::end(targets), [&](auto &t) {
            // Without the npos test a bare "wire_frame" would match, since substr(0, npos) is the
            // whole argument; equals + 1 would then wrap to 0 and the name would be taken as the
            // path.
            return equals != std::string::npos && arg.substr(0, equals) == t.name;
        });
        if (match == std::end(targets)) {
            std::printf("not <target>=<path>: %s\n", arg.c_str());
            ++failures;
            continue;
        }
        std::printf("%-18s %4zu more inputs\n", match->name,
                    replay(*match, arg.substr(equals + 1)));
    }

    const fuzz::Reached &r = fuzz::reached();
    // The table copies each flag as it is built, so it has to come after the last replay. Flags
    // add up over all inputs: one input that reaches an outcome is enough.
    const struct {
        bool reached;
        const char *what;
    } outcomes[] = {
        {r.smsLine, "wire_frame: a received SMS that decodes"},
        {r.smsFailure, "wire_frame: a received SMS whose lengths do not read"},
        {r.acknowledgement, "wire_frame: an acknowledgement"},
        {r.failureTooLong, "wire_frame: a failure with sub-code 0"},
        {r.failureReported, "wire_frame: a failure with sub-code 1"},
        {r.failureOther, "wire_frame: a failure with another sub-code or none"},
        {r.unrecognised, "wire_frame: an unrecognised frame"},
        {r.onePart, "split_message: a message of one part"},
        {r.severalParts, "split_message: a message of several parts"},
        {r.tenParts, "split_message: a message of ten parts"},
        {r.tooLong, "split_message: a text too long to send"},
        {r.shortenedCut, "split_message: a cut moved to keep a surrogate pair whole"},
        {r.sendFrameRead, "parse_send_frame: a send frame that reads"},
        {r.sendFrameRefused, "parse_send_frame: a frame that does not read"},
        {r.longNumber, "parse_send_frame: a number of 100 code units or more"},
        {r.readNothing, "receive_read: a read whose first frame does not decode"},
        {r.readOneFrame, "receive_read: a read of one frame"},
        {r.smsAfterAcknowledgement, "receive_read: an SMS after an acknowledgement"},
        {r.smsAfterFailure, "receive_read: an SMS after a failure"},
        {r.cutSmsAfterAnswer, "receive_read: an answer, then an SMS not all there"},
        {r.headerCut, "receive_read: a read that ends between two units of an SMS header"},
        {r.headerCutInUnit, "receive_read: a read that ends inside a unit of an SMS header"},
        {r.headerCutAfterAnswer, "receive_read: a header cut after an answer, or in its 0"},
        {r.wholeSmsHeader, "receive_read: an SMS whose header is all there"},
        {r.commandSms, "command_reader: sms or sms-at"},
        {r.commandFailure, "command_reader: fail"},
        {r.commandRaw, "command_reader: raw"},
        {r.commandWithoutArguments, "command_reader: ack, help or quit"},
        {r.commandNothing, "command_reader: a blank line or a comment"},
        {r.commandError, "command_reader: a line that does not read"},
        {r.lineRefused, "command_reader: a line over the limit"},
        {r.httpNoRoute, "http_request: no route (404, 405)"},
        {r.httpUnauthorized, "http_request: no token or a wrong one (401)"},
        {r.httpForbidden, "http_request: a token without the scope (403)"},
        {r.httpTooLarge, "http_request: a body over the limit (413)"},
        {r.httpNotJson, "http_request: a body not typed JSON (415)"},
        {r.httpBadRequest, "http_request: a bad request (400, 431, 501)"},
        {r.httpHandled, "http_request: a request for the handler"},
        {r.httpQuery, "http_request: a handled request with a query"},
        {r.httpJsonBody, "http_request: a handled JSON object"},
    };
    // An empty split_message folder, with no extra inputs for it, gives 6 problems: one for the
    // folder and one for each of its five outcomes.
    for (const auto &outcome : outcomes) {
        if (!outcome.reached) {
            std::printf("the corpus never reaches: %s\n", outcome.what);
            ++failures;
        }
    }
    if (failures == 0)
        std::printf("every rule held\n");
    else
        std::printf("%d problems\n", failures);
    // The count itself is not returned, because POSIX keeps only the low 8 bits of an exit status
    // and 256 problems would look like success.
    return failures == 0 ? 0 : 1;
}
