#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "recordcase/cddb/cddb.h"

using namespace Orvane::Cddb;

namespace {

// Notes how many calls are inside the service library at once, and whether a call ever finds it
// left online by another operation.
class CountingService : public ICddbBackend {
 public:
  bool Open(const OVCddbSettings&) override { return Enter(); }
  void Close() override { Enter(); }
  void SetCacheOnly(bool c) override {
    Enter();
    cacheOnly.store(c);
  }
  bool Probe() override { return Enter(); }
  bool Query(const CddbDiscData&, std::vector<CddbDiscData>& matches) override {
    Enter(true);
    matches.clear();
    CddbDiscData d;
    d.category = 4;
    d.discid = 1;
    matches.push_back(d);
    return true;
  }
  bool Read(CddbDiscData& d) override {
    Enter(true);
    d.title = "t";
    return true;
  }
  bool Submit(const CddbDiscData&) override { return Enter(); }

  std::atomic<int> inside{0}, most{0}, calls{0}, leftOnline{0};
  std::atomic<bool> cacheOnly{true};

 private:
  // Lookups and reads start from the cache: finding the library online there means an online
  // stretch of another operation was interleaved.
  bool Enter(bool expectCacheFirst = false) {
    const int now = inside.fetch_add(1) + 1;
    int m = most.load();
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    if (expectCacheFirst && !cacheOnly.load()) leftOnline.fetch_add(1);
    calls.fetch_add(1);
    std::this_thread::yield();
    inside.fetch_sub(1);
    return true;
  }
};

}  // namespace

TEST(CddbLockTest, OneCallInsideTheServiceLibraryAtATime) {
  CountingService service;
  OVCddb::SetBackend(&service);
  OVCddbSettings settings;
  settings.cacheDir = "/nonexistent-not-used";
  ASSERT_EQ(OVCddb::Startup(settings), 1);  // the probe succeeds: look-ups may go online
  OVCddbDisc* disc = nullptr;
  ASSERT_EQ(OVCddb::GetNewDisc("2 150 450 900", &disc), 0u);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        switch ((i + t) % 4) {
          case 0:
            OVCddb::LookupMediaByToc("2 150 450 900");
            break;
          case 1:
            disc->GetFullDiscInfo();
            break;
          case 2:
            OVCddb::SubmitDisc(disc);
            break;
          default: {
            OVCddbDisc* matched = nullptr;
            if (OVCddb::GetMatchedDisc(&matched) == 0) matched->Release();
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  disc->Release();
  OVCddb::Shutdown();
  OVCddb::SetBackend(nullptr);
  EXPECT_EQ(service.most.load(), 1);
  EXPECT_EQ(service.leftOnline.load(), 0);
  EXPECT_TRUE(service.cacheOnly.load());
  EXPECT_GT(service.calls.load(), 1200);
}
