/*
 * Tests for the window-class layer, which keeps a table of classes registered under generated
 * names and supports lookup and bulk unregistration. The fixture's tear-down unregisters
 * everything and recreates the table, so each test starts empty. Results are checked against the
 * platform's own class registry through GetClassInfo.
 */
#include "foundation/windowing.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/message_loop.h"

namespace {

std::string Narrow(const QZString& s) { return QZStringA::FromWide(s).GetText(); }

// A procedure distinct from DefWindowProc, so a derived class can be shown to take its base's
// procedure.
LRESULT BaseProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) { return DefWindowProc(hwnd, message, w, l); }

// The test program's library has the layer started; each test leaves the table empty again.
class WindowingTest : public testing::Test {
protected:
    // Unregistering deletes the table and registration fails without one, so the table must be
    // created again for the next test.
    void TearDown() override {
        QZUnregisterWindowClasses();
        QZCreateWindowClassTable();
    }
};

TEST_F(WindowingTest, StartingTwiceChangesNothing) {
    ASSERT_TRUE(QZIsWindowingStarted());
    QZWindowClass* before = QZRegisterWindowClass(nullptr, 0x8);
    ASSERT_NE(before, nullptr);
    // A second start reports success and keeps the existing table.
    EXPECT_TRUE(QZInitWindowing(true));
    EXPECT_TRUE(QZInitCommonControls());
    EXPECT_EQ(QZFindWindowClass(before->name), before) << "the table survives a second start";
}

TEST_F(WindowingTest, ClassesAreNamedByStyleModuleAndThreadAndRegisteredOnce) {
    QZWindowClass* plain = QZRegisterWindowClass(nullptr, 0x20);
    ASSERT_NE(plain, nullptr);
    char expected[64];
    // Expected name: "_qzw_", then style, module instance cut to 32 bits, and thread id, all in
    // hex.
    std::snprintf(expected, sizeof(expected), "_qzw_%x_%x_%x", 0x20u,
                  uint32_t(reinterpret_cast<uintptr_t>(GetProgramInstance())), GetCurrentThreadId());
    EXPECT_EQ(Narrow(plain->name), expected);
    EXPECT_NE(plain->atom, 0);
    EXPECT_EQ(plain->style, 0x20u);
    EXPECT_TRUE(plain->baseName.IsEmpty());
    // The same style returns the same record; another style gets a new one.
    EXPECT_EQ(QZRegisterWindowClass(nullptr, 0x20), plain);
    EXPECT_NE(QZRegisterWindowClass(nullptr, 0x21), plain);
    WNDCLASS wc{};
    ASSERT_TRUE(GetClassInfo(expected, &wc));
    // With no base class, the registered procedure is DefWindowProc.
    EXPECT_EQ(wc.lpfnWndProc, &DefWindowProc);

    // A registered base class lends its procedure; the name carries the base's name.
    ASSERT_NE(RegisterClass(WNDCLASS{0, &BaseProc, "KelvoBase"}), 0);
    QZWindowClass* derived = QZRegisterWindowClass(u"KelvoBase", 0x20);
    ASSERT_NE(derived, nullptr);
    EXPECT_EQ(Narrow(derived->name), std::string(expected) + "_KelvoBase");
    EXPECT_EQ(Narrow(derived->baseName), "KelvoBase");
    ASSERT_TRUE(GetClassInfo((std::string(expected) + "_KelvoBase").c_str(), &wc));
    EXPECT_EQ(wc.lpfnWndProc, &BaseProc);
    EXPECT_TRUE(UnregisterClass("KelvoBase"));
}

TEST_F(WindowingTest, UnregisteringDropsEveryClassButSkipsThoseWithoutAnAtom) {
    QZWindowClass* a = QZRegisterWindowClass(nullptr, 0x1);
    // A second record, here with "Button" as its base name.
    QZWindowClass* b = QZRegisterWindowClass(u"Button", 0x1);
    ASSERT_TRUE(a && b);
    std::string aName = Narrow(a->name), bName = Narrow(b->name);
    b->atom = 0;  // as if already unregistered: must not be unregistered again
    HWND hwnd = CreateMessageWindow(aName.c_str(), nullptr);
    ASSERT_NE(hwnd, nullptr);
    DestroyWindow(hwnd);  // a class outlives its windows until shut-down
    EXPECT_TRUE(GetClassInfo(aName.c_str(), nullptr));

    QZUnregisterWindowClasses();
    EXPECT_FALSE(GetClassInfo(aName.c_str(), nullptr));
    EXPECT_TRUE(GetClassInfo(bName.c_str(), nullptr)) << "a record without an atom is only freed";
    EXPECT_EQ(QZRegisterWindowClass(nullptr, 0x1), nullptr) << "no table, no registration";
    EXPECT_TRUE(UnregisterClass(bName.c_str()));

    QZCreateWindowClassTable();
    QZUnregisterWindowClasses();  // an empty table is only deleted
    QZCreateWindowClassTable();
    EXPECT_NE(QZRegisterWindowClass(nullptr, 0x1), nullptr);
}

}  // namespace
