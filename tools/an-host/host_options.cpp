/*
 * Turns the command-line words into HostOptions and gives the usage text shown for --help.
 * parseOptions walks the words in order, splitting "--name=value" and otherwise taking the next
 * word as the value, and checks numbers with parseCount and pixel formats with formatFromName. Any
 * bad word throws UsageError at once; the required options are checked only after every word is
 * read, and not at all when --help was given.
 */
#include "tools/an-host/host_options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "tools/an-host/frame_convert.h"
#include "tools/an-host/host_text.h"

namespace an::host {

namespace {

// A whole decimal number in [minimum, maximum].
uint64_t parseCount(const std::string& option, const std::string& text, uint64_t minimum, uint64_t maximum) {
    // Only plain digits pass, because strtoull would also take leading spaces, a sign or "+": "-1"
    // would wrap to the largest value instead of failing.
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    // errno is cleared so that an ERANGE seen afterwards comes from this conversion alone;
    // "18446744073709551616" sets it and is refused.
    errno = 0;
    const unsigned long long value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    // An empty text, a non-digit, an overflow and a value outside the bounds all give the same
    // message; "0" against a minimum of 1 fails here.
    if (!digits || errno == ERANGE || value < minimum || value > maximum) {
        throw UsageError(option + " takes a whole number from " + std::to_string(minimum) + " to " +
                         std::to_string(maximum) + ", not " + shown(text));
    }
    return value;
}

}  // namespace

std::string usageText() {
    return "usage: an-host --video FILE --models DIR --out DIR [options]\n"
           "\n"
           "Runs the road-analytics library on a video file: every decoded frame is pushed\n"
           "into the library, events and per-frame tracks are written to the output folder.\n"
           "\n"
           "  --video FILE       video file to decode (anything OpenCV's videoio reads)\n"
           "  --models DIR       networks folder: openvino/<model name>.xml.enc and .bin.enc\n"
           "                     (OpenVINO), or onnx/<model name>.onnx.enc in a library built\n"
           "                     without it, decrypted with the key of the file named by\n"
           "                     AN_MODEL_KEY_FILE\n"
           "  --out DIR          output folder: events.jsonl, event images, tracks.jsonl,\n"
           "                     summary.json (created once the inputs are checked); a\n"
           "                     run replaces a file of those names only when it can show\n"
           "                     that an-host wrote it (the earlier run's summary.json\n"
           "                     records it, unchanged), refuses to start (exit status 2)\n"
           "                     when anything else has such a name, and removes the\n"
           "                     files the earlier run recorded that it does not write\n"
           "                     again, while they are as that run wrote them; it never\n"
           "                     writes over its own inputs\n"
           "  --config FILE      JSON: stream calibration and analytics (see README.md)\n"
           "  --streams N        run the same video as N streams (default 1)\n"
           "  --format NAME      pixel format of the pushed frames (default nv12):\n"
           "                     " + formatNames() + "\n"
           "  --realtime         push frames at the video's frame rate (default: as fast as\n"
           "                     the library takes them)\n"
           "  --max-frames N     stop after N frames\n"
           "  --annotate         also write annotated.mp4 (the video with the zones, lanes,\n"
           "                     tracks, ids, speeds and events drawn on every frame; the\n"
           "                     first stream) and contact-sheet.png (a few of its frames)\n"
           "  --help             show this text\n"
           "\n"
           "Standard output carries the summary; the progress and the library's log go\n"
           "to standard error.\n"
           "\n"
           "Exit status: 0 done, 1 the run failed, 2 bad command line or inputs,\n"
           "130 interrupted (outputs hold the frames processed until then; before the\n"
           "first frame: nothing written), 3 interrupted\n"
           "a second time before the outputs were written (stopped at once, nothing\n"
           "written). SIGINT, SIGTERM and SIGHUP interrupt; SIGPIPE is ignored; SIGQUIT,\n"
           "SIGKILL and the other signals that end a program end it at once, and can\n"
           "leave its temporary files (<output>.XXXXXX.part and the like, safe to\n"
           "delete; see README.md).\n";
}

HostOptions parseOptions(const std::vector<std::string>& args) {
    HostOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        // Only words starting with "--" are split at their first '=', so "-h" never carries a
        // value and "--out=a=b" gives the value "a=b".
        if (name.rfind("--", 0) == 0) {
            const std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inlineValue = true;
            }
        }
        auto takeValue = [&]() -> std::string {
            if (inlineValue) {
                // "--video=" is refused here, while a separate empty word ("--video ''") passes
                // and is caught later by the required checks.
                if (value.empty()) throw UsageError(name + " needs a value");
                return value;
            }
            if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
            // The next word is consumed whatever it is, so "--out --help" takes "--help" as the
            // output folder.
            return args[++i];
        };
        auto noValue = [&]() {
            // Flags refuse any inline value, so "--realtime=1" fails instead of being read as
            // true.
            if (inlineValue) throw UsageError(name + " takes no value");
        };

        // An option given twice keeps its last value.
        if (name == "--video") {
            options.video = takeValue();
        } else if (name == "--models") {
            options.models = takeValue();
        } else if (name == "--config") {
            options.config = takeValue();
        } else if (name == "--out") {
            options.out = takeValue();
        } else if (name == "--streams") {
            // Bounded by kMaxStreams before the narrowing to int.
            options.streams = static_cast<int>(parseCount(name, takeValue(), 1, kMaxStreams));
        } else if (name == "--format") {
            const std::string text = takeValue();
            const auto format = formatFromName(text);
            if (!format) throw UsageError("unknown --format " + shown(text) + " (known: " + formatNames() + ")");
            options.format = *format;
        } else if (name == "--realtime") {
            noValue();
            options.realtime = true;
        } else if (name == "--max-frames") {
            // Capped at the largest 32-bit count, although the field is filled from a 64-bit
            // parse.
            options.maxFrames = parseCount(name, takeValue(), 1, std::numeric_limits<uint32_t>::max());
        } else if (name == "--annotate") {
            noValue();
            options.annotate = true;
        } else if (name == "--help" || name == "-h") {
            noValue();
            options.help = true;
        } else {
            // Shows the whole word, "=value" included; a word without dashes also lands here.
            throw UsageError("unknown option " + shown(args[i]));
        }
    }
    // --help skips the required checks, but an unknown or malformed word anywhere, even after
    // --help, has already thrown.
    if (options.help) return options;
    if (options.video.empty()) throw UsageError("--video is required");
    if (options.models.empty()) throw UsageError("--models is required");
    if (options.out.empty()) throw UsageError("--out is required");
    return options;
}

}  // namespace an::host
