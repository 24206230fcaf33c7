// The command line of an-host.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/an-host/host_options.h"

namespace {

using an::host::HostOptions;
using an::host::parseOptions;
using an::host::UsageError;

// The three options parseOptions requires. Each test below adds to a copy of these, so a refusal
// can only come from the option that case adds.
const std::vector<std::string> kRequired = {"--video", "v.mp4", "--models", "nets", "--out", "out"};

// Copies kRequired and appends extra after it. For example, withRequired({"--streams", "0"}) gives
// eight arguments, with the bad value last.
std::vector<std::string> withRequired(std::vector<std::string> extra) {
    std::vector<std::string> args = kRequired;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Given only the required three, every optional field must keep its default. The second parse then
// sets each optional option, using both the "--name value" and the "--name=value" forms.
TEST(HostOptions, DefaultsAndEveryOption) {
    HostOptions options = parseOptions(kRequired);
    EXPECT_EQ(options.video, "v.mp4");
    EXPECT_EQ(options.models, "nets");
    EXPECT_EQ(options.out, "out");
    EXPECT_EQ(options.config, "");
    EXPECT_EQ(options.streams, 1);
    EXPECT_EQ(options.format, an::v1::ImageFormat::NV12);
    EXPECT_FALSE(options.realtime);
    EXPECT_EQ(options.maxFrames, 0u);
    EXPECT_FALSE(options.annotate);

    options = parseOptions(withRequired({"--config", "c.json", "--streams=3", "--format", "YUVJ422", "--realtime",
                                         "--max-frames", "40", "--annotate"}));
    EXPECT_EQ(options.config, "c.json");
    EXPECT_EQ(options.streams, 3);
    EXPECT_EQ(options.format, an::v1::ImageFormat::YUVJ422);
    EXPECT_TRUE(options.realtime);
    EXPECT_EQ(options.maxFrames, 40u);
    EXPECT_TRUE(options.annotate);

    // --help needs nothing else.
    EXPECT_TRUE(parseOptions({"--help"}).help);
}

// Each case pairs arguments with a part of the UsageError text. Matching is by substring, so a
// case names only the part that shows its reason, such as "not \"2x\"" or the start of the list of
// known formats.
TEST(HostOptions, MistakesAreRefusedWithTheirReason) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--models", "n", "--out", "o"}, "--video is required"},
        {{"--video", "v", "--out", "o"}, "--models is required"},
        {{"--video", "v", "--models", "n"}, "--out is required"},
        {withRequired({"--speed"}), "unknown option \"--speed\""},
        {withRequired({"extra.mp4"}), "unknown option \"extra.mp4\""},
        {withRequired({"--config"}), "--config needs a value"},
        {withRequired({"--out="}), "--out needs a value"},
        {withRequired({"--realtime=yes"}), "--realtime takes no value"},
        {withRequired({"--annotate=mp4"}), "--annotate takes no value"},
        {withRequired({"--streams", "0"}), "--streams takes a whole number from 1 to 64"},
        {withRequired({"--streams", "65"}), "--streams takes a whole number from 1 to 64"},
        {withRequired({"--streams", "2x"}), "not \"2x\""},
        {withRequired({"--streams", "-1"}), "--streams takes a whole number"},
        {withRequired({"--max-frames", "99999999999999999999999"}), "--max-frames takes a whole number"},
        {withRequired({"--format", "nv21"}), "unknown --format \"nv21\" (known: bgr, rgb, bgrp"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        try {
            parseOptions(args);
            // Reached only when parseOptions returns normally, so an accepted mistake fails the
            // test. An exception of any type other than UsageError is not caught here and also
            // fails it.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(message));
        }
    }
}

}  // namespace
