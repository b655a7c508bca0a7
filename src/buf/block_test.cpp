#include "buf/block.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace buf {
namespace {

constexpr size_t kBlock = size_t{2} << 20;  // mapped, like a slice

TEST(BlockPool, ReusesFreedBlocksUpToItsBoundThenHandsThemBackWhenIdle) {
  auto pool = BlockPool::Make(kBlock, 2, 8, std::chrono::milliseconds(200));
  char* last = nullptr;
  {
    Block a = pool->Take(kBlock), b = pool->Take(kBlock), c = pool->Take(kBlock);
    std::memset(a.data(), 1, kBlock);
    last = c.data();
    a = Block();  // freed into the pool
    EXPECT_EQ(pool->Kept(), 1u);
  }
  EXPECT_EQ(pool->Kept(), 2u) << "the third freed block goes back to the system";

  Block again = pool->Take(kBlock);
  EXPECT_EQ(again.data(), last) << "the most recently freed block is taken first";
  EXPECT_EQ(again.capacity(), kBlock);
  {
    Block other = pool->Take(kBlock / 2);  // another size never comes from or goes to the pool
    EXPECT_EQ(other.capacity(), kBlock / 2);
    EXPECT_EQ(pool->Kept(), 1u);
  }
  EXPECT_EQ(pool->Kept(), 1u);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool->Kept() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool->Kept(), 0u) << "idle blocks are handed back";
  std::memset(again.data(), 2, kBlock);  // a block in use is never taken back
}

TEST(BlockPool, BlocksInUseAndKeptNeverExceedItsTotal) {
  auto pool = BlockPool::Make(kBlock, 4, 3, std::chrono::seconds(60));
  Block a = pool->Take(kBlock), b = pool->Take(kBlock), c = pool->Take(kBlock), d = pool->Take(kBlock);
  d = Block();
  EXPECT_EQ(pool->Kept(), 0u) << "three still in use fill the total";
  c = Block();
  EXPECT_EQ(pool->Kept(), 1u);
  b = Block();
  a = Block();
  EXPECT_EQ(pool->Kept(), 3u);
}

TEST(BlockPool, ABlockOutlivingItsPoolsOtherOwnersIsFreedSafely) {
  Block b;
  {
    auto pool = BlockPool::Make(kBlock, 4, 8, std::chrono::seconds(60));
    b = pool->Take(kBlock);
  }
  std::memset(b.data(), 3, kBlock);
  b = Block();  // the last owner of the pool: kept, then freed with it
}

}  // namespace
}  // namespace buf
