// Host-given strings in messages and log lines: quoted, escaped so that no
// control character passes, shortened when very long; the same text in
// an-host's messages and in the library's log lines.

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging.h"
#include "common/shown_text.h"

namespace {

using an::common::shown;
using an::common::withoutControls;
using testing::HasSubstr;

TEST(ShownText, HostGivenStringsAreShownEscapedAndShortened) {
    const struct {
        std::string text;
        const char* shown;
    } cases[] = {
        {"camera-1", "\"camera-1\""},
        {std::string("a\0b", 3), "\"a\\x00b\""},
        {"red\x1b[31m!\a", "\"red\\x1b[31m!\\x07\""},
        {"line\r\nnext\ttab", "\"line\\r\\nnext\\ttab\""},
        {"quote \" and \\", "\"quote \\\" and \\\\\""},
        {"del\x7f", "\"del\\x7f\""},
        {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},  // UTF-8 stays
        {"c1 \xc2\x9b" "31m", "\"c1 \\u009b31m\""},                    // CSI as one character
        {"bad \xff\xc3", "\"bad \\xff\\xc3\""},                       // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shown(c.text), c.shown);
        // A log line's argument is written as the host's messages show it.
        EXPECT_EQ(fmt::format("id {}.", an::core::logShown(c.text)), std::string("id ") + c.shown + ".");
    }

    const std::string id = std::string(300, 'h') + std::string(700, 't');
    const std::string shortened = shown(id);
    EXPECT_LT(shortened.size(), an::common::kShownLimit + 32);
    EXPECT_THAT(shortened, testing::StartsWith("\"hhhh"));
    EXPECT_THAT(shortened, testing::EndsWith("tttt\" (1000 bytes)"));
    EXPECT_THAT(shortened, HasSubstr("..."));
    // A multi-byte character at the cut is never split.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(shown(wide).find("\\x"), std::string::npos);

    // Whole messages and names: controls escaped, quotes and backslashes as
    // they are, nothing shortened.
    EXPECT_EQ(withoutControls("id \"a\x1b\" in C:\\x\n"), "id \"a\\x1b\" in C:\\x\\n");
    EXPECT_EQ(withoutControls(id), id);
}

}  // namespace
