/*
 * Checks that each in-house control class, and the dialog class, reports its own class name
 * through GetRuntimeClassName when reached through a CWnd pointer.
 */
#include "app/qzc_dialog.h"

#include <gtest/gtest.h>

#include <iterator>

#include "app/link_label.h"
#include "app/picture_static.h"
#include "app/resource_ids.h"
#include "app/roller.h"

namespace {

TEST(InHouseControls, ClassesAreKnownByTheirNamesAtRunTime) {
    QZCCheck check;
    QZCEdit edit;
    QZCLinkLabel link;
    QZCRoller1 roller;
    QZCPictureStatic2 picture;
    QZCDialog dialog(IDD_LINK_DEVICE);
    const CWnd* objects[] = {&check, &edit, &link, &roller, &picture, &dialog};
    const char* names[] = {"QZCCheck", "QZCEdit", "QZCLinkLabel", "QZCRoller1", "QZCPictureStatic2", "QZCDialog"};
    // objects and names are matched by index, so the two arrays must stay in the same order.
    for (size_t i = 0; i < std::size(objects); ++i) EXPECT_STREQ(objects[i]->GetRuntimeClassName(), names[i]);
}

}  // namespace
