#include "app/wizard_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/path_text.h"

namespace {

// The search page's instructions: 379 characters, every line ended by CR LF, the doubled
// ampersands kept for the static to show as one.
TEST(WizardPages, SearchInstructionsAreFiveLinesOfCrLf) {
    QZString text = SearchInstructionsText();
    EXPECT_EQ(text.GetLength(), 379);
    std::string utf8 = KelvoUtf8Path(text);
    size_t lines = 0;
    for (size_t at = utf8.find("\r\n"); at != std::string::npos; at = utf8.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, 5u);
    EXPECT_EQ(utf8.substr(utf8.size() - 2), "\r\n");
    EXPECT_NE(utf8.find("Download && Install"), std::string::npos);
}

}  // namespace
