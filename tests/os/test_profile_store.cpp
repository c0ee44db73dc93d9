/*
 * Builds the profile store's tree of files, sections and entries by hand, calls
 * ProfileStoreRelease, and checks what reached the disk and what is left in memory. The tree and
 * the lock slots are shared by all tests here, not owned by the fixture, so a test has to leave
 * the root without children and the slots null for the next one. Files go into a fresh folder for
 * each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os/os.h"
#include "os/profile_store_testing.h"
#include "platform/seams.h"
#include "support/tempdir.h"

namespace {

namespace profile = qvt::profile;

// The store writes text files: lines end as the host's text files do.
std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class ProfileStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }
    qvt::testing::TempDir temp_{"qvt-profile"};
    const std::string& dir_ = temp_.path();
};

TEST_F(ProfileStore, EmptyStoreReleaseOnlyCreatesAndDeletesItsLock) {
    EXPECT_EQ(profile::Root()->child, nullptr);
    EXPECT_STREQ(profile::Root()->name, "(dbListHead)");
    // With nothing added there is no file to write, and the slot must be null again whether or not
    // a lock was made on the way.
    qvt::ProfileStoreRelease();
    EXPECT_EQ(*profile::StoreLockSlot(), nullptr);
    EXPECT_EQ(profile::Root()->child, nullptr);
}

TEST_F(ProfileStore, ChangedFilesAreWrittenAndEverythingFreed) {
    const std::string a = dir_ + "/a.ini", b = dir_ + "/b.ini", c = dir_ + "/c.ini";
    // The flag marks the file as changed, which is what makes the release write it.
    profile::Node* fa = profile::AddFile(a.c_str(), true);
    ASSERT_NE(fa, nullptr);
    profile::Node* s1 = profile::AddSection(fa, "section");
    ASSERT_NE(profile::AddEntry(s1, "name", "value"), nullptr);
    // A null value is written as an empty one: the line is "empty=".
    ASSERT_NE(profile::AddEntry(s1, "empty", nullptr), nullptr);
    profile::Node* s2 = profile::AddSection(fa, "second");
    ASSERT_NE(profile::AddEntry(s2, "k", "v w"), nullptr);
    // Unchanged: not written.
    profile::Node* fb = profile::AddFile(b.c_str(), false);
    ASSERT_NE(profile::AddEntry(profile::AddSection(fb, "x"), "y", "z"), nullptr);
    // Cannot be opened: skipped without retries, still freed.
    profile::Node* fc = profile::AddFile((dir_ + "/no/such/dir/c.ini").c_str(), true);
    ASSERT_NE(profile::AddSection(fc, "s"), nullptr);

    qvt::ProfileStoreRelease();

    // Sections and entries come out in the order they were added, with no blank line between
    // sections.
    EXPECT_EQ(ReadText(a), "[section]\nname=value\nempty=\n[second]\nk=v w\n");
    EXPECT_FALSE(std::filesystem::exists(b));
    EXPECT_FALSE(std::filesystem::exists(c));
    EXPECT_EQ(profile::Root()->child, nullptr);  // the leak checker sees the rest
    EXPECT_EQ(*profile::StoreLockSlot(), nullptr);
}

TEST_F(ProfileStore, ReleaseWithoutMemoryForItsLockStillWritesAndFrees) {
    const std::string a = dir_ + "/a.ini";
    profile::Node* fa = profile::AddFile(a.c_str(), true);
    ASSERT_NE(profile::AddEntry(profile::AddSection(fa, "s"), "n", "v"), nullptr);
    // Armed only once the tree is built, so that the failure hits the release and not AddFile,
    // AddSection or AddEntry.
    qvt::seams::failAllocationAfter(1);
    qvt::ProfileStoreRelease();
    qvt::seams::failAllocationAfter(0);
    EXPECT_EQ(ReadText(a), "[s]\nn=v\n");
    EXPECT_EQ(profile::Root()->child, nullptr);
    EXPECT_EQ(*profile::StoreLockSlot(), nullptr);
}

TEST_F(ProfileStore, SecondLockIsDeletedAndCleared) {
    ASSERT_EQ(qvt::LockCreate(profile::SecondLockSlot()), 0);
    qvt::ProfileStoreRelease();
    EXPECT_EQ(*profile::SecondLockSlot(), nullptr);
    // A second call is allowed: the first one cleared the slot, so the lock is not deleted twice.
    qvt::ProfileStoreRelease();  // nothing set: nothing to delete
    EXPECT_EQ(*profile::SecondLockSlot(), nullptr);
}

}  // namespace
