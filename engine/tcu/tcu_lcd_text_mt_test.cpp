// LCD texts folded on several threads at once (the driver on the main thread, the model's window
// or a test on others): every thread gets the text one thread alone gets, while the shared
// transliterator and its store of recent texts are used and refilled by all of them.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/tcu/tcu_output.h"

using namespace OrvaneSDK;

namespace {

struct FoldCase {
  const char* text;
  const char* shown;
};

constexpr FoldCase kFoldCases[] = {
    {"S\u0142o\u0144ce i Deszcz", "Slonce i Deszcz"},
    {"\u041f\u0451\u0442\u0440 \u0427\u0430\u0439\u043a\u043e\u0432\u0441\u043a\u0438\u0439", "Petr Cajkovskij"},
    {"\u4e2d\u6587\u6b4c\u66f2", "zhong wen ge qu"},
    {"Ska \U0001F3B7", "Ska ?"},
};

}  // namespace

TEST(TcuLcdTextThreads, EveryThreadGetsWhatOneThreadGets) {
  constexpr int kThreads = 4;
  constexpr int kNumbers = 150;  // more distinct texts than the store keeps, so it is refilled
  constexpr size_t kCells = 30;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNumbers; ++i)
        for (const FoldCase& c : kFoldCases) {
          const std::string number = " " + std::to_string(t * kNumbers + i);
          std::string expected = c.shown + number;
          expected.append(kCells - expected.size(), ' ');
          if (TcuFitText((c.text + number).c_str(), kCells) != expected) ++wrong[t];
        }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
