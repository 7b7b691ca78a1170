// The in-process object's lifetime. Its methods are tested through it by
// every suite that drives them (automation, monitor, probe, scan); under
// ASan a missing or early destruction shows as a leak or a use after free.
#include <gtest/gtest.h>

#include "wiring/in_process.h"

namespace {

KorvoServices NoServices() { return KorvoServices{{nullptr, nullptr, nullptr}, nullptr, nullptr}; }

TEST(InProcess, CountsReferencesAndTheLastReleaseDestroysIt)
{
    CKorvoInProcess* object = CKorvoInProcess::Create(NoServices()).release();
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->AddRef(), 3u);
    EXPECT_EQ(object->Release(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);
}

TEST(InProcess, TheHolderGivesBackExactlyItsOneReference)
{
    CKorvoInProcess* object = nullptr;
    {
        CKorvoInProcess::Ref ref = CKorvoInProcess::Create();
        object = ref.get();
        EXPECT_EQ(object->AddRef(), 2u);
    }
    EXPECT_EQ(object->Release(), 0u);
}

}  // namespace
