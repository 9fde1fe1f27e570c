/*
 * Exercises handle stores at two levels: int pointers in a subclass that records destructions, and
 * counted objects in CStoreObject, with searches, key pairs and certificates on top. An add gives
 * a handle, an acquire takes an access, and a removal hides the object from new acquires until the
 * last open access ends and it is destroyed. Removing by handle also gives back one access, so a
 * test with threads takes its own access before removing a handle that another thread may hold.
 * Objects the store refused stay with the test, and the object fixture checks that none is left
 * alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "pkcs11/Store.h"
#include "pkcs11/StoreObject.h"
#include "pki/DerCertificate.h"

namespace {

// Objects are plain ints; the store records which ones it destroyed.
class RecordingStore : public CStore {
 public:
  // Clear has to run here: once this destructor has finished, a virtual call from the base
  // destructor no longer reaches the DestroyObject below, and the list is gone too.
  ~RecordingStore() override { Clear(); }
  // Nothing is freed, because the ints are elements of the fixture's array. Only the address is
  // noted, and a double destruction would show up as a second entry.
  void DestroyObject(void* object) override { destroyed.push_back(static_cast<int*>(object)); }
  bool WasDestroyed(const int* object) const {
    for (const int* d : destroyed)
      if (d == object) return true;
    return false;
  }
  std::vector<int*> destroyed;
};

class StoreTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
  u32 AddOne(int* object) {
    u32 handle = 0;
    EXPECT_EQ(store.Add(object, &handle), CKR_OK);
    return handle;
  }
  RecordingStore store;
  int objects[8] = {};
};

// Equal bounds are refused as well as reversed ones, so a range needs at least two handles. The
// refusals leave the store usable: the first add falls back to the default range, and the refused
// null object uses up no handle.
TEST_F(StoreTest, InitializeRefusesAnEmptyRangeAndFirstAddStartsAtOne) {
  EXPECT_EQ(store.Initialize(5, 5), CKR_FUNCTION_FAILED);
  EXPECT_EQ(store.Initialize(6, 5), CKR_FUNCTION_FAILED);
  EXPECT_EQ(store.Add(nullptr, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(AddOne(&objects[0]), 1u);
  EXPECT_EQ(store.GetCount(), 1u);
}

// Handles rise and wrap; a handle freed a moment ago comes back only after
// every other free handle of the range; a full range refuses with 6.
TEST_F(StoreTest, HandlesRiseWrapAndAreReusedLast) {
  ASSERT_EQ(store.Initialize(10, 13), CKR_OK);
  EXPECT_EQ(AddOne(&objects[0]), 10u);
  EXPECT_EQ(AddOne(&objects[1]), 11u);
  EXPECT_EQ(AddOne(&objects[2]), 12u);
  store.Remove(10);
  // The search goes on after 12, so 13 is given out before the freed 10; the next add then wraps
  // from 13 to 10.
  EXPECT_EQ(AddOne(&objects[3]), 13u);
  EXPECT_EQ(AddOne(&objects[4]), 10u);
  u32 handle = 99;
  EXPECT_EQ(store.Add(&objects[5], &handle), CKR_FUNCTION_FAILED);
  EXPECT_EQ(handle, 0u);
  // A deleted entry still in use is not free.
  ASSERT_TRUE(store.Acquire(11, nullptr));
  ASSERT_TRUE(store.Acquire(11, nullptr));
  // Two accesses were taken and Remove gives back one, so the entry stays occupied until the
  // Release below. The plain store refuses the add in between instead of forcing the entry free.
  store.Remove(11);
  EXPECT_EQ(store.Add(&objects[5], &handle), CKR_FUNCTION_FAILED);
  store.Release(11);
  EXPECT_EQ(AddOne(&objects[5]), 11u);
}

// The wrap keeps the top four bits of the first handle.
TEST_F(StoreTest, WrapStaysInsideTheTopBitsOfTheRange) {
  ASSERT_EQ(store.Initialize(0x0FFFFFFE, 0x10000001), CKR_OK);
  EXPECT_EQ(AddOne(&objects[0]), 0x0FFFFFFEu);
  EXPECT_EQ(AddOne(&objects[1]), 0x0FFFFFFFu);
  // The next number, 0x10000000, lies inside the range but has top bits 1 instead of 0, so the
  // candidate goes back to the first handle. That leaves two usable handles out of four, and the
  // third add fails.
  EXPECT_EQ(store.NextCandidate(0x0FFFFFFF), 0x0FFFFFFEu);
  EXPECT_EQ(store.Add(&objects[2], nullptr), CKR_FUNCTION_FAILED);
}

TEST_F(StoreTest, RemovedObjectLivesUntilTheLastRelease) {
  ASSERT_EQ(store.Initialize(1, 8), CKR_OK);
  const u32 h = AddOne(&objects[0]);
  void* got = nullptr;
  ASSERT_TRUE(store.Acquire(h, &got));
  EXPECT_EQ(got, &objects[0]);
  ASSERT_TRUE(store.Acquire(h, &got));  // a second call in another thread
  EXPECT_TRUE(store.IsInUse(h));

  store.Remove(h);  // the first caller gives back its access and removes
  EXPECT_FALSE(store.WasDestroyed(&objects[0]));
  // A removed object leaves the count at once, while its handle stays valid and its pointer stays
  // findable until it is destroyed.
  EXPECT_EQ(store.GetCount(), 0u);
  EXPECT_TRUE(store.IsValid(h));
  // A refused Acquire also sets the output pointer to null, so the earlier address cannot be used
  // by mistake.
  EXPECT_FALSE(store.Acquire(h, &got));
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(store.Contains(&objects[0]));

  store.Release(h);
  EXPECT_TRUE(store.WasDestroyed(&objects[0]));
  EXPECT_FALSE(store.IsValid(h));
  EXPECT_FALSE(store.Contains(&objects[0]));
  store.Release(h);  // one too many changes nothing
  EXPECT_EQ(store.destroyed.size(), 1u);
}

// The release that runs no destruction: it gives back an access while more
// remain, and leaves the last access of a removed object, an unknown handle
// and an entry without accesses to Release.
TEST_F(StoreTest, ReleaseUnlessLastLeavesTheDestroyingReleaseToRelease) {
  ASSERT_EQ(store.Initialize(1, 4), CKR_OK);
  const u32 h = AddOne(&objects[0]);
  EXPECT_FALSE(store.ReleaseUnlessLast(h));  // no access to give back
  // With h at 1 this is 5, outside the range; the 3 in the next check is inside it but was never
  // given out.
  EXPECT_FALSE(store.ReleaseUnlessLast(h + 4));
  EXPECT_FALSE(store.ReleaseUnlessLast(3));
  // The accesses run down as 4, then 3 by ReleaseUnlessLast, 2 by Remove and 1 by
  // ReleaseUnlessLast. At 1 it refuses, and Release takes the count to 0 and destroys the object.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.Acquire(h, nullptr));
  EXPECT_TRUE(store.ReleaseUnlessLast(h));  // a live object's access
  store.Remove(h);  // gives back one more
  EXPECT_TRUE(store.ReleaseUnlessLast(h));  // removed, one access still out
  EXPECT_FALSE(store.WasDestroyed(&objects[0]));
  EXPECT_TRUE(store.IsValid(h));
  EXPECT_FALSE(store.ReleaseUnlessLast(h));  // the last one destroys: not here
  EXPECT_FALSE(store.WasDestroyed(&objects[0]));
  EXPECT_TRUE(store.IsValid(h));
  store.Release(h);
  EXPECT_TRUE(store.WasDestroyed(&objects[0]));
  EXPECT_FALSE(store.IsValid(h));
}

TEST_F(StoreTest, RemoveObjectDefersWhileInUseAndRefusesUnknownObjects) {
  ASSERT_EQ(store.Initialize(1, 8), CKR_OK);
  const u32 a = AddOne(&objects[0]);
  AddOne(&objects[1]);
  EXPECT_EQ(store.RemoveObject(&objects[5]), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_TRUE(store.Acquire(a, nullptr));
  // Removal by pointer gives back no access, unlike Remove with a handle: the single access taken
  // above is still open and delays the destruction until Release.
  EXPECT_EQ(store.RemoveObject(&objects[0]), CKR_OK);
  EXPECT_EQ(store.GetCount(), 1u);
  EXPECT_FALSE(store.WasDestroyed(&objects[0]));
  store.Release(a);
  EXPECT_TRUE(store.WasDestroyed(&objects[0]));
  EXPECT_EQ(store.RemoveObject(&objects[1]), CKR_OK);
  EXPECT_TRUE(store.WasDestroyed(&objects[1]));
  EXPECT_EQ(store.GetCount(), 0u);
}

// A handle outside the range shares an entry index with a live handle; it
// must not take away that object's access or remove it.
TEST_F(StoreTest, StaleHandleOfTheSameEntryTouchesNothing) {
  ASSERT_EQ(store.Initialize(1, 4), CKR_OK);
  const u32 h = AddOne(&objects[0]);
  ASSERT_TRUE(store.Acquire(h, nullptr));
  // The range 1 to 4 has four entries, so handle 5 falls on the entry of handle 1.
  const u32 alias = h + 4;
  EXPECT_FALSE(store.IsValid(alias));
  EXPECT_FALSE(store.Acquire(alias, nullptr));
  store.Release(alias);
  store.Remove(alias);
  EXPECT_TRUE(store.IsInUse(h));
  EXPECT_EQ(store.GetCount(), 1u);
  // The one access is still there for Remove to give back, so the object is destroyed right here
  // without a Release.
  store.Remove(h);
  EXPECT_TRUE(store.WasDestroyed(&objects[0]));
}

TEST_F(StoreTest, RemoveAllAndPurgeHonourForce) {
  ASSERT_EQ(store.Initialize(1, 8), CKR_OK);
  const u32 a = AddOne(&objects[0]);
  const u32 b = AddOne(&objects[1]);
  AddOne(&objects[2]);
  ASSERT_TRUE(store.Acquire(a, nullptr));
  ASSERT_TRUE(store.Acquire(b, nullptr));
  // Without force, only the third object, which has no access, is destroyed. The accesses to a and
  // b are left untouched, so each still needs its own Release.
  store.RemoveAll(false);
  EXPECT_EQ(store.GetCount(), 0u);
  EXPECT_EQ(store.destroyed.size(), 1u);
  EXPECT_EQ(store.PurgeDeleted(false), 0u);
  store.Release(b);
  EXPECT_TRUE(store.WasDestroyed(&objects[1]));
  // The access to a was never released; force destroys the object anyway, and the result counts
  // the objects destroyed by this call.
  EXPECT_EQ(store.PurgeDeleted(true), 1u);
  EXPECT_TRUE(store.WasDestroyed(&objects[0]));
  EXPECT_EQ(store.PurgeDeleted(true), 0u);

  AddOne(&objects[3]);
  // NextHandle(0) gives the first live handle, here that of the object just added, since the
  // others are gone.
  ASSERT_TRUE(store.Acquire(store.NextHandle(0), nullptr));
  store.RemoveAll(true);
  EXPECT_TRUE(store.WasDestroyed(&objects[3]));
}

// Both iterations see each live object once, in handle order, skip deleted
// ones, and end — also when the last handle of the range is live.
TEST_F(StoreTest, IterationsVisitEveryLiveObjectOnce) {
  ASSERT_EQ(store.Initialize(1, 4), CKR_OK);
  for (int i = 0; i < 4; ++i) AddOne(&objects[i]);
  store.Remove(2);

  std::vector<u32> handles;
  // Zero both starts the walk and marks its end, which works because no handle is zero. The limit
  // of 10 stops the loop if the walk should ever fail to end.
  for (u32 h = store.NextHandle(0); h && handles.size() < 10; h = store.NextHandle(h)) handles.push_back(h);
  EXPECT_EQ(handles, (std::vector<u32>{1, 3, 4}));

  std::vector<void*> seen;
  u32 cursor = 0;
  // Next keeps its position in the cursor and sets it back to 0 at the end, so the same variable
  // can start another walk.
  for (void* o = store.Next(&cursor); o && seen.size() < 10; o = store.Next(&cursor)) seen.push_back(o);
  EXPECT_EQ(seen, (std::vector<void*>{&objects[0], &objects[2], &objects[3]}));
  EXPECT_EQ(cursor, 0u);

  RecordingStore empty;
  EXPECT_EQ(empty.NextHandle(0), 0u);
  // A leftover cursor in a store that was never initialized must give null as well.
  cursor = 7;
  EXPECT_EQ(empty.Next(&cursor), nullptr);
}

TEST_F(StoreTest, ClearMakesTheStoreUninitialised) {
  ASSERT_EQ(store.Initialize(100, 110), CKR_OK);
  AddOne(&objects[0]);
  // Clear drops the range along with the objects, so handle 100 is no longer found and the next
  // add does not continue at 101.
  store.Clear();
  EXPECT_TRUE(store.WasDestroyed(&objects[0]));
  EXPECT_EQ(store.GetCount(), 0u);
  u32 index = 0;
  EXPECT_FALSE(store.Lookup(100, &index));
  EXPECT_EQ(AddOne(&objects[1]), 1u);  // the default range again
}

// The object limit is the context's "MaxObjects" kept within 8..65535; a
// value never read is the default.
class ObjectLimitTest : public ConfigTestRoot {};

// Zero counts as never read and gives 255, whereas 1 is a real setting and is raised to 8. At the
// other end 70000 is cut to 65535.
TEST_F(ObjectLimitTest, ContextValueWithinItsBounds) {
  const struct {
    u32 held;
    u32 limit;
  } cases[] = {{0, 255}, {1, 8}, {8, 8}, {300, 300}, {65535, 65535}, {70000, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    ctx_->settings.pkcs11MaxObjects = c.held;
    EXPECT_EQ(Pkcs11MaxObjects(), c.limit);
  }
}

// ---- CStoreObject ----------------------------------------------------------

std::atomic<int> gLiveObjects{0};

// Counts live instances so that a leak leaves the total above zero and a double free takes it
// below. The counter is atomic because the last release, and with it the destructor, may run in
// any of the test threads.
class CountedObject : public CObject {
 public:
  CountedObject() { ++gLiveObjects; }
  ~CountedObject() override { --gLiveObjects; }
};

constexpr u32 kAccessAfterLogin = 0x10000;

// The caller owns the object until AddObject succeeds. Further attributes are set on it before the
// add.
CountedObject* MakeObject(u32 objectClass, bool isPrivate = false) {
  auto* object = new CountedObject;
  object->Allocate(8, 0);
  object->SetUlong(CKA_CLASS, objectClass);
  object->SetBool(CKA_PRIVATE, isPrivate);
  // Private objects get an access value besides the private flag; searches are expected to leave
  // them out when their last argument is false.
  if (isPrivate) object->SetUlong(CKA_ACCESS, kAccessAfterLogin);
  return object;
}

class StoreObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLiveObjects = 0;
    ASSERT_EQ(store.Initialize(0x80000001, 0x800000FF), CKR_OK);
  }
  // The store is a member and would be destroyed only after this check, so it has to be cleared
  // explicitly first.
  void TearDown() override {
    store.Clear();
    EXPECT_EQ(gLiveObjects, 0);
  }
  u32 Add(CObject* object) {
    u32 handle = 0;
    EXPECT_EQ(store.AddObject(object, &handle), CKR_OK);
    return handle;
  }
  // Fills a caller's template instead of returning one, because ASSERT needs a void function.
  static void ClassTemplate(CAttributes& templ, u32 objectClass) {
    ASSERT_EQ(templ.Allocate(1, 0), CKR_OK);
    ASSERT_EQ(templ.SetUlong(CKA_CLASS, objectClass), CKR_OK);
  }
  CStoreObject store;
};

TEST_F(StoreObjectTest, FindHonoursTemplateVisibilityAndCount) {
  const u32 data1 = Add(MakeObject(CKO_DATA));
  const u32 data2 = Add(MakeObject(CKO_DATA));
  const u32 hidden = Add(MakeObject(CKO_DATA, true));
  Add(MakeObject(CKO_CERTIFICATE));
  CAttributes templ;
  ClassTemplate(templ, CKO_DATA);

  u32 handles[8] = {};
  // The count goes in as the capacity of the array and comes back as the number found, so it is
  // set again before each search.
  u32 count = 8;
  EXPECT_EQ(store.FindObjects(templ, handles, &count, 0xFF, false), CKR_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::set<u32>(handles, handles + 2), (std::set<u32>{data1, data2}));

  count = 8;
  // Without an array the private object is counted too, which makes three.
  store.FindObjects(templ, nullptr, &count, 0xFF, true);  // only counts
  EXPECT_EQ(count, 3u);
  // Three objects match, but the result stops at the capacity of 1.
  count = 1;
  store.FindObjects(templ, handles, &count, 0xFF, true);
  EXPECT_EQ(count, 1u);

  EXPECT_EQ(store.FindObjectsExact(templ, handles, 3, 0xFF, true), CKR_OK);
  EXPECT_EQ(std::set<u32>(handles, handles + 3), (std::set<u32>{data1, data2, hidden}));
  // An exact search fails unless the number of visible matches is the one asked for: without the
  // private object there are 2, not 3.
  EXPECT_EQ(store.FindObjectsExact(templ, handles, 3, 0xFF, false), CKR_DEVICE_ERROR);
  EXPECT_TRUE(store.HasMatch(templ));
  CAttributes none;
  ClassTemplate(none, CKO_PUBLIC_KEY);
  EXPECT_FALSE(store.HasMatch(none));

  store.Remove(data1);
  count = 8;
  store.FindObjects(templ, handles, &count, 0xFF, true);
  EXPECT_EQ(count, 2u);
}

TEST_F(StoreObjectTest, RemoveMatchingDropsPrivateObjectsAndDefersThoseInUse) {
  const u32 pub = Add(MakeObject(CKO_DATA));
  const u32 priv1 = Add(MakeObject(CKO_DATA, true));
  const u32 priv2 = Add(MakeObject(CKO_DATA, true));
  CObject* inUse = store.AcquireObject(priv2);
  ASSERT_NE(inUse, nullptr);
  EXPECT_EQ(store.RemoveMatchingBool(CKA_PRIVATE, 1), CKR_OK);
  EXPECT_EQ(store.GetCount(), 1u);
  EXPECT_TRUE(store.IsValid(pub));
  EXPECT_FALSE(store.IsValid(priv1));
  // The public object and priv2 remain. RemoveMatchingBool gave back no access, so priv2 stays
  // until the Release below.
  EXPECT_EQ(gLiveObjects, 2);
  EXPECT_TRUE(inUse->EqualsBool(CKA_PRIVATE, true));  // still readable
  store.Release(priv2);
  EXPECT_EQ(gLiveObjects, 1);
}

TEST_F(StoreObjectTest, DestroyingAPrivateKeyRemovesItsPublicKey) {
  const char path[] = "3F00/5015/4401";
  const char other[] = "3F00/5015/4402";
  // Gives both halves of a pair the same path and offset; the path alone sets the other public key
  // apart.
  auto keyAt = [](u32 objectClass, const char* at) {
    CountedObject* key = MakeObject(objectClass);
    key->SetString(CKA_PATH, at);
    key->SetUlong(CKA_OFFSET, 0);
    return key;
  };
  const u32 priv = Add(keyAt(CKO_PRIVATE_KEY, path));
  const u32 pub = Add(keyAt(CKO_PUBLIC_KEY, path));
  const u32 otherPub = Add(keyAt(CKO_PUBLIC_KEY, other));
  // A private key without a path removes no public key.
  CountedObject* bare = MakeObject(CKO_PRIVATE_KEY);
  bare->SetUlong(CKA_OFFSET, 0);
  const u32 bareHandle = Add(bare);

  store.Remove(bareHandle);
  // Four objects less the bare key make three, so both public keys are still there.
  EXPECT_EQ(store.GetCount(), 3u);

  // The public key is in use elsewhere: it goes only at that call's release.
  ASSERT_NE(store.AcquireObject(pub), nullptr);
  // Nobody holds the private key, so it is destroyed at once and takes the public key of the same
  // path with it. That one is only marked removed, because an access is open.
  store.Remove(priv);
  EXPECT_FALSE(store.IsValid(priv));
  EXPECT_FALSE(store.AcquireObject(pub));
  EXPECT_TRUE(store.IsInUse(pub));
  // The held public key and the one with the other path are left.
  EXPECT_EQ(gLiveObjects, 2);
  store.Release(pub);
  EXPECT_EQ(gLiveObjects, 1);
  EXPECT_TRUE(store.IsValid(otherPub));
}

// One thread keeps using an object while another removes its handle; with
// the sanitizers this catches any early free.
TEST_F(StoreObjectTest, ObjectRemovedByAnotherThreadStaysUsableUntilReleased) {
  const u32 h = Add(MakeObject(CKO_DATA));
  // The two promises fix the order: the user thread has its access before the removal starts, and
  // touches the object again only after the removal is done.
  std::promise<void> acquired, removed;
  std::thread user([&] {
    CObject* object = store.AcquireObject(h);
    ASSERT_NE(object, nullptr);
    acquired.set_value();
    removed.get_future().wait();
    EXPECT_TRUE(object->EqualsUlong(CKA_CLASS, CKO_DATA));
    EXPECT_EQ(object->SetUlong(CKA_LABEL, 7), CKR_OK);
    store.Release(h);
  });
  acquired.get_future().wait();
  // The destroying call holds its own access, as every call on a handle does.
  ASSERT_NE(store.AcquireObject(h), nullptr);
  // The two accesses drop to one, the user thread's. That thread is still waiting, so the count of
  // one below cannot change under the check.
  store.Remove(h);
  EXPECT_EQ(gLiveObjects, 1);
  removed.set_value();
  user.join();
  EXPECT_EQ(gLiveObjects, 0);
  EXPECT_FALSE(store.IsValid(h));
}

TEST_F(StoreObjectTest, ConcurrentUseAndRemovalFreesEachObjectOnce) {
  constexpr int kRounds = 200;
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&] {
      while (!stop) {
        // Tries sixteen handles without knowing which are in use; a null result just means that
        // nothing live is there at the moment.
        for (u32 h = 0x80000001; h < 0x80000011; ++h) {
          CObject* object = store.AcquireObject(h);
          if (!object) continue;
          EXPECT_TRUE(object->EqualsUlong(CKA_CLASS, CKO_DATA));
          store.Release(h);
        }
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    u32 h = 0;
    ASSERT_EQ(store.AddObject(MakeObject(CKO_DATA), &h), CKR_OK);
    // Remove gives back one access. Without an access of its own, this thread would use up one
    // that a user thread holds, and the object could be destroyed while still being read.
    ASSERT_NE(store.AcquireObject(h), nullptr);
    store.Remove(h);
  }
  stop = true;
  // A user thread may hold the last access to a removed object, so the count is final only after
  // all of them have been joined.
  for (std::thread& t : users) t.join();
  EXPECT_EQ(gLiveObjects, 0);
}

// Searches and accesses from several threads at once while objects come and
// go: the object that stays is found by every search and each object is
// freed once.
TEST_F(StoreObjectTest, SearchesRunAtOnceWhileObjectsComeAndGo) {
  const u32 kept = Add(MakeObject(CKO_CERTIFICATE));
  CAttributes certificates;
  ClassTemplate(certificates, CKO_CERTIFICATE);
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&] {
      while (!stop) {
        u32 handles[4] = {};
        u32 count = 4;
        store.FindObjects(certificates, handles, &count, 0xFF, true);
        // The template matches certificates and there is one in the store, so the data objects
        // added and removed meanwhile must not change the result.
        if (count != 1 || handles[0] != kept) ++missed;
        if (CObject* object = store.AcquireObject(kept)) {
          if (!object->EqualsUlong(CKA_CLASS, CKO_CERTIFICATE)) ++missed;
          store.Release(kept);
        } else {
          ++missed;
        }
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const u32 h = Add(MakeObject(CKO_DATA));
    u32 count = 4;
    u32 handles[4] = {};
    CAttributes data;
    ClassTemplate(data, CKO_DATA);
    store.FindObjects(data, handles, &count, 0xFF, true);
    // The object of the previous round must no longer be found, although searches are running in
    // other threads.
    EXPECT_EQ(count, 1u);
    // No access is taken first, because the searchers acquire nothing but the kept certificate.
    store.Remove(h);
  }
  stop = true;
  for (std::thread& t : searchers) t.join();
  EXPECT_EQ(missed, 0);
  // The searchers have ended and released their accesses, so this removal destroys the certificate
  // at once.
  store.Remove(kept);
  EXPECT_EQ(gLiveObjects, 0);
}

// ---- certificates: duplicates and newest-first order -----------------------

std::vector<u8> BuildCertificate(const char* notBefore, const u8* usage, u32 usageLength) {
  // RSA key info with a small modulus; the codec checks its form only.
  static const u8 kKeyInfo[] = {0x30, 0x1C, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x0B, 0x00,
                                0x30, 0x08, 0x02, 0x03, 0x00, 0xC3, 0x55, 0x02, 0x01, 0x03};
  // Names, serial number, key and end date are fixed, so two results differ only in the start date
  // and the optional key usage. An empty vector reports a failure at any step.
  CDerCertificate made;
  made.SetVersion(2);
  static const u8 kSerial[] = {0x02, 0x01, 0x05};
  made.serialNumber = {kSerial, sizeof kSerial};
  if (made.SetName(false, "CN=Issuer") != 0 || made.SetName(true, "CN=Holder") != 0 ||
      made.SetValidity(notBefore, "20450101000000Z") != 0 ||
      made.SetPublicKey(kKeyInfo, sizeof kKeyInfo) != 0)
    return {};
  // Without usage bytes the certificate has no key usage extension at all.
  if (usage && made.AddExtension("2.5.29.15", usage, usageLength) != 0) return {};
  static const u8 kSignature[] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
  if (made.SetSignatureAlgorithm("1.2.840.10045.4.3.2", kSignature, sizeof kSignature) != 0) return {};
  std::vector<u8> out(2048);
  // Encode takes the buffer size in this variable and leaves the encoded length in it, to which
  // the vector is then cut.
  u32 length = static_cast<u32>(out.size());
  if (made.Encode(out.data(), &length) != 0) return {};
  out.resize(length);
  return out;
}

class StoreCertificateTest : public StoreObjectTest {
 protected:
  // Issuer and subject come from decoding the encoded bytes, so these attributes agree with the
  // stored value. Everything is set before the add, since duplicates are expected to be flagged by
  // then.
  u32 AddCertificate(const char* notBefore, const u8* usage = nullptr, u32 usageLength = 0) {
    std::vector<u8> der = BuildCertificate(notBefore, usage, usageLength);
    EXPECT_FALSE(der.empty());
    CDerCertificate decoded;
    EXPECT_EQ(decoded.Load(der.data(), static_cast<u32>(der.size())), 0);
    CountedObject* object = MakeObject(CKO_CERTIFICATE);
    object->SetValue(CKA_VALUE, der.data(), static_cast<u32>(der.size()));
    object->SetValue(CKA_ISSUER, decoded.issuer.data, decoded.issuer.length);
    object->SetValue(CKA_SUBJECT, decoded.subject.data, decoded.subject.length);
    // Starts as false, so a true value read later was set by the store.
    object->SetBool(CKA_DUPLICATE, false);
    return Add(object);
  }
  // Reads the flag under an access and gives it back, so the check leaves no access open that
  // would delay a later removal.
  bool IsDuplicate(u32 handle) {
    CObject* object = store.AcquireObject(handle);
    EXPECT_NE(object, nullptr);
    const bool duplicate = object && object->EqualsBool(CKA_DUPLICATE, true);
    store.Release(handle);
    return duplicate;
  }
  // Returns the handles in the order the search gave them, which the sorting tests compare
  // directly.
  std::vector<u32> FindCertificates() {
    CAttributes templ;
    ClassTemplate(templ, CKO_CERTIFICATE);
    u32 handles[8] = {};
    u32 count = 8;
    store.FindObjects(templ, handles, &count, 0xFF, true);
    return std::vector<u32>(handles, handles + count);
  }
};

TEST_F(StoreCertificateTest, OlderOfTwoSameCertificatesIsFlagged) {
  // The older certificate is flagged whichever comes first: added as 2030 then 2031 the first gets
  // the flag, added as 2031 then 2030 the second does.
  struct Case {
    const char* first;
    const char* second;
    bool firstFlagged;
  } cases[] = {{"20300101000000Z", "20310101000000Z", true}, {"20310101000000Z", "20300101000000Z", false}};
  for (const Case& c : cases) {
    const u32 a = AddCertificate(c.first);
    const u32 b = AddCertificate(c.second);
    EXPECT_EQ(IsDuplicate(a), c.firstFlagged) << c.first;
    EXPECT_EQ(IsDuplicate(b), !c.firstFlagged) << c.first;
    // The store is emptied between the cases, as the next pair has the same names and would be
    // compared with the leftovers.
    store.RemoveAll(false);
  }
}

// A certificate the full store refused flags nothing that is stored.
TEST_F(StoreCertificateTest, RefusedCertificateFlagsNoStoredOne) {
  // Replaces the range from SetUp with one of two handles, so that one certificate and one data
  // object fill the store.
  ASSERT_EQ(store.Initialize(1, 2), CKR_OK);
  const u32 older = AddCertificate("20300101000000Z");
  Add(MakeObject(CKO_DATA));
  std::vector<u8> der = BuildCertificate("20310101000000Z", nullptr, 0);
  CDerCertificate decoded;
  ASSERT_EQ(decoded.Load(der.data(), static_cast<u32>(der.size())), 0);
  // Built by hand because AddCertificate expects its add to succeed. With the same names and a
  // later date it would flag the stored one if it were accepted.
  CountedObject* newer = MakeObject(CKO_CERTIFICATE);
  newer->SetValue(CKA_VALUE, der.data(), static_cast<u32>(der.size()));
  newer->SetValue(CKA_ISSUER, decoded.issuer.data, decoded.issuer.length);
  newer->SetValue(CKA_SUBJECT, decoded.subject.data, decoded.subject.length);
  u32 handle = 5;
  EXPECT_EQ(store.AddObject(newer, &handle), CKR_FUNCTION_FAILED);
  EXPECT_EQ(handle, 0u);
  // The store did not take the object over; without this delete the live count in TearDown would
  // be one.
  delete newer;
  EXPECT_FALSE(IsDuplicate(older));
}

TEST_F(StoreCertificateTest, DifferentKeyUsageIsNoDuplicate) {
  static const u8 kSign[] = {0x04, 0x04, 0x03, 0x02, 0x07, 0x80};
  static const u8 kEncipher[] = {0x04, 0x04, 0x03, 0x02, 0x05, 0x20};
  // Names match and the dates differ, as in a flagged pair; the different key usage alone keeps
  // both unflagged.
  const u32 a = AddCertificate("20300101000000Z", kSign, sizeof kSign);
  const u32 b = AddCertificate("20310101000000Z", kEncipher, sizeof kEncipher);
  EXPECT_FALSE(IsDuplicate(a));
  EXPECT_FALSE(IsDuplicate(b));
}

TEST_F(StoreCertificateTest, SearchResultsComeNewestFirst) {
  const u32 a = AddCertificate("20300101000000Z");
  const u32 b = AddCertificate("20320101000000Z");
  const u32 c = AddCertificate("20310101000000Z");
  const u32 plain = Add(MakeObject(CKO_CERTIFICATE));  // no value: keeps its place
  // Start dates of 2032, 2031 and 2030 put b before c before a, although c was added last of the
  // three.
  EXPECT_EQ(FindCertificates(), (std::vector<u32>{b, c, a, plain}));

  // Mode 0 turns date sorting off and leaves the order in which the certificates were added.
  store.SetSortMode(0);
  EXPECT_EQ(FindCertificates(), (std::vector<u32>{a, b, c, plain}));
  // The order stays that of mode 0; a return to the initial mode would put b first again.
  store.SetSortMode(7);  // ignored
  EXPECT_EQ(FindCertificates(), (std::vector<u32>{a, b, c, plain}));
}

// By day, two certificates of the same day keep their order.
TEST_F(StoreCertificateTest, SortByDayIgnoresTheTimeOfDay) {
  const u32 morning = AddCertificate("20300101080000Z");
  const u32 evening = AddCertificate("20300101200000Z");
  // The initial mode compares the time as well, so 20:00 comes before 08:00 of the same day.
  EXPECT_EQ(FindCertificates(), (std::vector<u32>{evening, morning}));
  store.SetSortMode(1);
  EXPECT_EQ(FindCertificates(), (std::vector<u32>{morning, evening}));
  // Midnight is just four hours after the evening certificate, but it is a new day and therefore
  // sorts first.
  const u32 next = AddCertificate("20300102000000Z");
  EXPECT_EQ(FindCertificates().front(), next);
}

}  // namespace
