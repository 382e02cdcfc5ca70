#include "base/escape.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControls, ControlsAsUpperCaseHexEverythingElseAsItIs) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, 100% \\ \"quoted\"", "plain text, 100% \\ \"quoted\""},
        {std::string("a\0b\x1f\x20\x7e\x7f", 7), "a\\x00b\\x1F ~\\x7F"},
        {"\xc2\x80 \xc2\x9b[2J \xc2\x9f", "\\xC2\\x80 \\xC2\\x9B[2J \\xC2\\x9F"},
        {"caf\xc3\xa9 \xc2\xa0 \xc2\x7f \xc2", "caf\xc3\xa9 \xc2\xa0 \xc2\\x7F \xc2"},
        {"\x9b lone \x80", "\x9b lone \x80"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(base::escapeControls(text), shown);
    }
    std::string out = "x=";
    base::appendEscaped(out, "a\\b\"\n", "\\\"");
    EXPECT_EQ(out, "x=a\\x5Cb\\x22\\x0A");
}

}  // namespace
