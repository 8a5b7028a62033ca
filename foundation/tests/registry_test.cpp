/*
 * Tests a registry emulation that maps the machine and user roots onto key-value store files in a
 * temporary directory. The fixture writes one machine value straight into the store, then points
 * the machine root at that file and the user root at a file not yet created. Tests reach keys
 * through QZRegKey paths and values through QZRegValue. They cover path normalization,
 * case-insensitive names, the read-only machine root, write and delete rules, and how text is read
 * from stored bytes.
 */
#include "foundation/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/temp_dir.h"
#include "platform/key_value_store.h"
#include "foundation/testing/path_text.h"

namespace {

// Converts registry strings to UTF-8 for comparison with the tests' literals; W converts the other
// way.
std::string U(const QZString& s) { return KelvoUtf8Path(s); }

QZString W(const std::string& utf8) { return KelvoWidePath(utf8); }

class RegistryTest : public testing::Test {
protected:
    void SetUp() override {
        // The machine store is filled through KeyValueStore before the registry is pointed at it,
        // so reads go through the registry's own lookup.
        m_machine = m_dir.Join("machine/registry.dat");
        KeyValueStore machine(m_machine, false);
        ASSERT_TRUE(machine.CreateKey("SOFTWARE\\Microsoft\\Cryptography"));
        // sizeof includes the terminating zero unit, so the stored value is five UTF-16 units, 10
        // bytes.
        const char16_t guid[] = u"Guid";
        ASSERT_TRUE(machine.SetValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", kQZRegSz,
                                     reinterpret_cast<const uint8_t*>(guid), sizeof guid));
        QZSetRegistryStoreFile(QZRegKey::kLocalMachine, m_machine.c_str());
        QZSetRegistryStoreFile(QZRegKey::kCurrentUser, m_dir.Join("user/registry.dat").c_str());
    }
    // Detaching both roots runs before m_dir and its files are destroyed.
    void TearDown() override {
        QZSetRegistryStoreFile(QZRegKey::kLocalMachine, nullptr);
        QZSetRegistryStoreFile(QZRegKey::kCurrentUser, nullptr);
    }

    KelvoTempDir m_dir;
    std::string m_machine;
};

TEST_F(RegistryTest, SubPathsAreNormalizedBeforeOpening) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"SOFTWARE\\\\Microsoft\\", "SOFTWARE\\Microsoft"},
        {"a\\\\\\b\\\\", "a\\b"},
        {"\\\\lead", "\\lead"},
        {"plain", "plain"},
        {"", ""},
    };
    // Each run of backslashes shrinks to one and trailing ones are dropped, so a leading pair
    // leaves one leading backslash.
    for (const auto& c : cases) EXPECT_EQ(U(QZRegKey::NormalizeSubPath(W(c.in))), c.out) << c.in;

    QZRefPtr<QZRegKey> root = QZRegKey::LocalMachine();
    EXPECT_EQ(U(root->GetPath()), "HKEY_LOCAL_MACHINE");
    QZRefPtr<QZRegKey> key = root->OpenSubKeyPath(u"SOFTWARE\\\\Microsoft\\", false, 0);
    ASSERT_TRUE(key);
    EXPECT_EQ(U(key->GetPath()), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft");
    EXPECT_FALSE(key->IsWritable());
    // The lowercase name still finds Cryptography, and the 64-bit view flag is accepted.
    QZRefPtr<QZRegKey> crypto = key->OpenSubKeyPath(u"cryptography", false, kQZRegView64);
    ASSERT_TRUE(crypto);
    QZString guid;
    // Value names match regardless of case as well.
    EXPECT_TRUE(crypto->QueryString(u"machineguid", guid));
    EXPECT_EQ(U(guid), "Guid");

    EXPECT_FALSE(root->OpenSubKeyPath(u"SOFTWARE\\Missing", false, 0));
    // A leading backslash, as normalized above, names no key under the root.
    EXPECT_FALSE(root->OpenSubKeyPath(u"\\SOFTWARE", false, 0));
    // A flags value of 3 is refused even though the path exists.
    EXPECT_FALSE(root->OpenSubKeyPath(u"SOFTWARE", false, 3));
}

TEST_F(RegistryTest, TheMachineRootIsReadOnly) {
    QZRefPtr<QZRegKey> root = QZRegKey::LocalMachine();
    EXPECT_FALSE(root->OpenSubKeyPath(u"SOFTWARE", true, 0));
    EXPECT_FALSE(root->CreateSubKey(u"SOFTWARE\\Kelvo", 0));
    QZRefPtr<QZRegValue> text = QZRegValue::CreateText(u"x");
    EXPECT_FALSE(root->SetValue(u"name", text));
    // Reading the store file directly shows the refused create left no trace.
    EXPECT_FALSE(KeyValueStore(m_machine, true).HasKey("SOFTWARE\\Kelvo"));
}

TEST_F(RegistryTest, UserValuesAreWrittenReadAndDeleted) {
    // Every missing level of the path is created, and the returned key is writable.
    QZRefPtr<QZRegKey> run = QZRegKey::CurrentUser()->CreateSubKey(
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->IsWritable());
    EXPECT_EQ(U(run->GetPath()), "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    QZRefPtr<QZRegValue> entry = QZRegValue::CreateText(u"\"/opt/kelvo/kelvo\" /startup");
    EXPECT_FALSE(run->HasValue(u"Kelvo"));
    EXPECT_TRUE(run->SetValue(u"Kelvo", entry));
    // A null value is refused rather than stored.
    EXPECT_FALSE(run->SetValue(u"Null", nullptr));

    QZRefPtr<QZRegKey> again = QZRegKey::CurrentUser()->OpenSubKeyPath(
        u"software\\microsoft\\windows\\currentversion\\run", false, 0);
    ASSERT_TRUE(again);
    QZString text;
    EXPECT_TRUE(again->HasValue(u"KELVO"));
    EXPECT_TRUE(again->QueryString(u"Kelvo", text));
    EXPECT_EQ(U(text), "\"/opt/kelvo/kelvo\" /startup");
    QZRefPtr<QZRegValue> raw = again->QueryValue(u"Kelvo");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->GetType(), kQZRegSz);
    // The size counts the terminator: 27 characters plus one give 28 units, 56 bytes.
    EXPECT_EQ(raw->GetSize(), uint32_t(text.GetLength() + 1) * 2);

    // Opened read-only: no writes. Names of 256 characters: no writes either.
    EXPECT_FALSE(again->SetValue(u"Other", entry));
    EXPECT_FALSE(again->DeleteValue(u"Kelvo"));
    // Names of 256 characters fail for both set and delete, while 255 succeeds, so 255 is the
    // longest name accepted.
    EXPECT_FALSE(run->SetValue(W(std::string(256, 'n')), entry));
    EXPECT_FALSE(run->DeleteValue(W(std::string(256, 'n'))));
    EXPECT_TRUE(run->SetValue(W(std::string(255, 'n')), entry));

    EXPECT_TRUE(run->DeleteValue(u"Kelvo"));
    // The second delete fails because the value is already gone.
    EXPECT_FALSE(run->DeleteValue(u"Kelvo"));
    EXPECT_FALSE(again->QueryString(u"Kelvo", text));
    EXPECT_FALSE(again->QueryValue(u"Kelvo"));
}

TEST_F(RegistryTest, OnlyTextValuesReadAsStrings) {
    QZRefPtr<QZRegKey> key = QZRegKey::CurrentUser()->CreateSubKey(u"Types", 0);
    ASSERT_TRUE(key);
    const char16_t units[] = u"%HOME%";
    QZRefPtr<QZRegValue> expand = QZRegValue::Create(kQZRegExpandSz, units, sizeof units);
    QZRefPtr<QZRegValue> binary = QZRegValue::Create(kQZRegBinary, "\1\2\3", 3);
    ASSERT_TRUE(key->SetValue(u"expand", expand));
    ASSERT_TRUE(key->SetValue(u"binary", binary));
    // The failed queries below leave this text untouched.
    QZString text = u"kept";
    EXPECT_FALSE(key->QueryString(u"expand", text));
    EXPECT_FALSE(key->QueryString(u"binary", text));
    EXPECT_EQ(U(text), "kept");
    QZRefPtr<QZRegValue> back = key->QueryValue(u"binary");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetType(), kQZRegBinary);
    // Binary data is compared byte for byte over GetSize bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->GetData()), back->GetSize()), "\1\2\3");
}

TEST_F(RegistryTest, TextStopsAtTheEndOfTheValueOrItsFirstZero) {
    const struct {
        const char* bytes;
        uint32_t size;
        const char* text;
    } cases[] = {
        {"a\0b\0", 4, "ab"},          // no terminator stored
        {"a\0\0\0b\0", 6, "a"},       // stops at the zero unit
        {"a\0b\0c", 5, "ab"},         // an odd last byte is no unit
        {"", 0, ""},
        {"\0\0", 2, ""},
    };
    for (const auto& c : cases) {
        QZRefPtr<QZRegValue> v = QZRegValue::Create(kQZRegSz, c.bytes, c.size);
        ASSERT_TRUE(v);
        EXPECT_EQ(U(v->GetText()), c.text) << c.size;
    }
    // A size past kMaxSize is refused even with null data.
    EXPECT_FALSE(QZRegValue::Create(kQZRegBinary, nullptr, QZRegValue::kMaxSize + 1));
}

}  // namespace
