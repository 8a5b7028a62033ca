// The set-up wizard's pages on the virtual display, the wizard run on its own.
#include "app/wizard_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/photos_page.h"
#include "app/resource_ids.h"
#include "app/setup_wizard.h"
#include "app/tests/ui_testing.h"
#include "foundation/testing/message_pump.h"
#include "foundation/testing/path_text.h"
#include "foundation/testing/temp_dir.h"

namespace {

// Browse... opens where the user looks: in the folder typed in the field when there is one, else
// in the folder last chosen.
TEST(WizardFolderPage, BrowseStartsInTheFolderTypedInTheField) {
    ASSERT_TRUE(StartUiForTests()) << "no display";
    KelvoTempDir dir;
    std::string chosen = dir.Join("chosen"), typed = dir.Join("typed");
    ASSERT_EQ(::mkdir(chosen.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(typed.c_str(), 0700), 0);
    std::vector<std::string> starts;
    std::string answer;
    SetFolderBrowserForTesting([&](const QZString& start) {
        starts.push_back(KelvoUtf8Path(start));
        return KelvoWidePath(answer);
    });
    CSetupWizardDlg wizard;
    RunLater(0, [&] {
        CWizardFolderPage* page = nullptr;
        KelvoPumpUntil([&] { return (page = dynamic_cast<CWizardFolderPage*>(wizard.GetCurrentPage())) != nullptr; });
        ASSERT_NE(page, nullptr);
        const struct {
            std::string typed;
            std::string answer;  // what the browser gives back ("" : cancelled)
            std::string start;
        } rows[] = {
            {chosen, chosen, chosen},
            {typed, "", typed},                            // typed after a choice: the typed one
            {typed + "/", "", typed},                      // its trailing '/' left out
            {dir.Join("nowhere"), "", chosen},             // typed but missing: the last choice
            {"", "", chosen},
        };
        for (const auto& row : rows) {
            page->FolderEdit().SetWindowText(KelvoWidePath(row.typed));
            answer = row.answer;
            page->SendCommand(IDC_WIZARD_BROWSE, BN_CLICKED);
        }
        ASSERT_EQ(starts.size(), std::size(rows));
        for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], rows[i].start) << "row " << i;
        wizard.EndDialog(IDCANCEL);
    });
    wizard.DoModal();
    SetFolderBrowserForTesting(nullptr);
}

}  // namespace
