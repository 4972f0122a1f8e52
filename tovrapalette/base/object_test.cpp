/*
 * Tests the reference counting shared by OVObject, OVArray and OVString: a new object starts with
 * one reference, Retain and Release move the count, and reaching zero destroys the object. Probe
 * appends its id to a caller-owned log when it is destroyed, which shows when and in what order
 * objects die. Every Create given a null out-pointer must fail with OV_INVALIDARG.
 */
#include "tovrapalette/base/object.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace Orvane;

namespace {
// Records the order in which objects are destroyed.
struct Probe : OVObject {
  // The log is shared, not copied, so it must outlive every Probe that writes to it.
  Probe(std::vector<int>* log, int id) : log(log), id(id) {}
  ~Probe() override { log->push_back(id); }
  std::vector<int>* log;
  int id;
};
}  // namespace

TEST(ObjectTest, RetainAndReleaseCountAndDestroyAtZero) {
  std::vector<int> log;
  Probe* p = new Probe(&log, 1);
  EXPECT_EQ(p->RetainCount(), 1);
  p->Retain();
  EXPECT_EQ(p->RetainCount(), 2);
  p->Release();
  EXPECT_EQ(p->RetainCount(), 1);
  EXPECT_TRUE(log.empty());
  p->Release();
  EXPECT_EQ(log, std::vector<int>{1});
}

TEST(ObjectTest, CreateWithNullOutPointerAllocatesNothing) {
  EXPECT_EQ(OVArray::Create(nullptr), OV_INVALIDARG);
  EXPECT_EQ(OVArray::Create(0, nullptr), OV_INVALIDARG);
  EXPECT_EQ(OVString::Create(nullptr), OV_INVALIDARG);
  EXPECT_EQ(OVString::Create("x", nullptr), OV_INVALIDARG);
  // Preset to a non-null value so that the later ASSERT_NE proves Create wrote the pointer rather
  // than leaving it alone.
  OVArray* a = reinterpret_cast<OVArray*>(0x1);
  ASSERT_EQ(OVArray::Create(&a), OV_OK);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->RetainCount(), 1);
  a->Release();
}

TEST(ObjectTest, ArrayHoldsOneReferencePerEntryAndReleasesInOrder) {
  std::vector<int> log;
  OVArray* a = nullptr;
  ASSERT_EQ(OVArray::Create(&a), OV_OK);
  EXPECT_EQ(a->Add(nullptr), OV_INVALIDARG);
  EXPECT_EQ(a->Count(), 0u);
  for (int i = 1; i <= 3; ++i) {
    Probe* p = new Probe(&log, i);
    ASSERT_EQ(a->Add(p), OV_OK);
    // Two references: the one new gave the test, plus the one Add took for the array.
    EXPECT_EQ(p->RetainCount(), 2);
    p->Release();  // the array's reference keeps it alive
  }
  EXPECT_EQ(a->Count(), 3u);

  OVObject* got = nullptr;
  EXPECT_EQ(a->At(99, nullptr), OV_INVALIDARG);  // null out-pointer wins over the bad index
  ASSERT_EQ(a->At(1, &got), OV_OK);
  EXPECT_EQ(static_cast<Probe*>(got)->id, 2);
  // At hands back a retained reference: the caller owns one and must Release it, and the array
  // keeps the other.
  EXPECT_EQ(got->RetainCount(), 2);
  got->Release();
  EXPECT_EQ(got->RetainCount(), 1);
  EXPECT_TRUE(log.empty());

  try {
    a->At(3, &got);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "vector [] access out of range");
  }

  a->Release();
  // Releasing the array's last reference releases its entries from first to last, so the Probes
  // die in the order they were added.
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(ObjectTest, SizedArrayHandsOutEmptyEntriesSafely) {
  OVArray* a = nullptr;
  ASSERT_EQ(OVArray::Create(2, &a), OV_OK);
  EXPECT_EQ(a->Count(), 2u);
  // A non-null preset, so the null read back shows that At wrote the empty slot.
  OVObject* got = reinterpret_cast<OVObject*>(0x1);
  EXPECT_EQ(a->At(0, &got), OV_OK);
  EXPECT_EQ(got, nullptr);
  a->Release();
}

TEST(ObjectTest, StringKeepsEveryByte) {
  struct Case {
    const char* text;
    uint32_t length;
  } cases[] = {{"", 0}, {"abc", 3}, {"a\0b", 3}, {"truncate me", 8}};
  for (const auto& c : cases) {
    OVString* s = nullptr;
    ASSERT_EQ(OVString::Create(c.text, c.length, &s), OV_OK);
    EXPECT_EQ(s->Length(), c.length);
    EXPECT_EQ(std::string(s->cString(), s->Length()), std::string(c.text, c.length));
    EXPECT_EQ(s->cString()[c.length], '\0');
    s->Release();
  }
  OVString* s = nullptr;
  ASSERT_EQ(OVString::Create("hello", &s), OV_OK);
  EXPECT_EQ(s->Length(), 5u);
  s->Release();
  ASSERT_EQ(OVString::Create(&s), OV_OK);
  EXPECT_EQ(s->Length(), 0u);
  EXPECT_STREQ(s->cString(), "");
  s->Release();
}

TEST(ObjectTest, IsEqualIsIdentity) {
  OVString *a = nullptr, *b = nullptr;
  OVString::Create("same", &a);
  OVString::Create("same", &b);
  EXPECT_TRUE(a->IsEqual(a));
  // Same contents but different objects, and IsEqual compares identity, so this is false.
  EXPECT_FALSE(a->IsEqual(b));
  a->Release();
  b->Release();
}
