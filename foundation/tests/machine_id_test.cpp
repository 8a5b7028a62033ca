/*
 * Checks QZGetMachineId, which reads the file set with QZSetMachineIdFile (nullptr selects the
 * system's own) and turns its text into a version-5 UUID. Letter case, surrounding blanks and the
 * line end do not change the id. A missing, empty, blank-only or 5000-byte file gives the null
 * UUID.
 */
#include "foundation/machine_id.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/temp_dir.h"

namespace {

class MachineIdTest : public testing::Test {
protected:
    // Resetting to nullptr keeps one test's file from reaching the next test.
    void TearDown() override { QZSetMachineIdFile(nullptr); }

    QZUuid IdOf(const std::string& content) {
        QZSetMachineIdFile(m_dir.WriteFile("machine-id", content).c_str());
        return QZGetMachineId();
    }

    KelvoTempDir m_dir;
};

TEST_F(MachineIdTest, SameIdForEveryFormOfTheSameText) {
    QZUuid id = IdOf("0123456789abcdef0123456789abcdef\n");
    ASSERT_FALSE(id.IsNull());
    EXPECT_EQ(id.GetData3() >> 12, 5);             // version 5
    EXPECT_EQ((id.Bytes()[8] & 0xC0), 0x80);      // RFC 4122 variant
    for (const char* form : {"0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF\n",
                             "  \t0123456789abcdef0123456789abcdef \r\n"}) {
        SCOPED_TRACE(form);
        EXPECT_EQ(IdOf(form), id);
    }
    // Changing a single hex digit must give a different id.
    EXPECT_NE(IdOf("0123456789abcdef0123456789abcdee\n"), id);
    EXPECT_EQ(IdOf("0123456789abcdef0123456789abcdef\n"), id);  // stable
}

TEST_F(MachineIdTest, NoUsableIdGivesZeros) {
    QZSetMachineIdFile(m_dir.Join("missing").c_str());
    EXPECT_TRUE(QZGetMachineId().IsNull());
    EXPECT_TRUE(IdOf("").IsNull());
    EXPECT_TRUE(IdOf(" \n\t").IsNull());
    EXPECT_TRUE(IdOf(std::string(5000, 'a')).IsNull());
}

TEST_F(MachineIdTest, TheSystemsIdIsReadWhenThere) {
    QZSetMachineIdFile(nullptr);
    QZUuid first = QZGetMachineId();
    EXPECT_EQ(QZGetMachineId(), first);
}

}  // namespace
