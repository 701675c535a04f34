#include "common/json_text.h"

#include <gtest/gtest.h>

namespace qvr {
namespace {

TEST(JsonText, QuotesAndEscapes) {
    const struct {
        std::string_view in;
        const char* out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a \"quoted\" word", R"("a \"quoted\" word")"},
        {"C:\\path", R"("C:\\path")"},
        {"two\nlines\r\tand a tab", R"("two\nlines\r\tand a tab")"},
        {std::string_view("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string_view("nul\0byte", 8), R"("nul\u0000byte")"},
        {"f\xC3\xBCr", "\"f\xC3\xBCr\""}, // UTF-8 passes unchanged
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_string(c.in), c.out) << c.out;
}

} // namespace
} // namespace qvr
