// The engine's storage: the ring keeps its order across wrap-around and growth from either end,
// erasing from the middle keeps the rest in order, and the byte buffer's edits keep its bytes.
#include "service/fallible_storage.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace t7::service {
namespace {

// Each step applied to the ring and to a std::deque alike; the contents must agree after each.
TEST(FallibleStorage, RingAgreesWithADequeThroughWrapAroundGrowthAndErasure) {
  Ring<Bytes> ring;
  std::deque<std::string> model;
  auto same = [&] {
    ASSERT_EQ(ring.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(std::string(ring[i].begin(), ring[i].end()), model[i]) << i;
    }
  };
  auto item = [](int n) {
    Bytes bytes;
    const std::string text = std::to_string(n);
    EXPECT_TRUE(bytes.Assign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return bytes;
  };
  for (int n = 0; n < 200; ++n) {
    switch (n % 7) {
      case 0:
      case 3:
        ASSERT_TRUE(ring.PushFront(item(n)));
        model.push_front(std::to_string(n));
        break;
      case 5:
        ring.PopFront();
        model.pop_front();
        break;
      case 6:
        ring.EraseAt(model.size() / 2);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(model.size() / 2));
        break;
      default:
        ASSERT_TRUE(ring.PushBack(item(n)));
        model.push_back(std::to_string(n));
        break;
    }
    same();
    if (HasFailure()) return;
  }
  while (!model.empty()) {
    ring.PopBack();
    model.pop_back();
    same();
  }
  ring.clear();
  EXPECT_TRUE(ring.empty());
}

TEST(FallibleStorage, BytesGrowEraseAndMoveKeepTheirBytes) {
  Bytes empty;
  EXPECT_TRUE(empty.Assign({})) << "nothing to hold is no failure, with no room yet";
  EXPECT_TRUE(empty.empty());
  Bytes bytes;
  const std::string text = "0123456789";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(bytes.Append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  EXPECT_EQ(bytes.size(), 200u);
  bytes.EraseFront(195);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "56789");
  Bytes moved = std::move(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(std::string(moved.begin(), moved.end()), "56789");
  moved.EraseFront(10);
  EXPECT_TRUE(moved.empty());
  moved.Release();
  EXPECT_EQ(moved.data(), nullptr);

  // A copy of a short payload holds room for its bytes, not a growing buffer's least room; it
  // still grows when appended to.
  Bytes copy;
  ASSERT_TRUE(copy.Assign({reinterpret_cast<const std::uint8_t*>(text.data()), 5}));
  EXPECT_EQ(copy.capacity(), 5u);
  ASSERT_TRUE(copy.Append(reinterpret_cast<const std::uint8_t*>(text.data()) + 5, 5));
  EXPECT_EQ(std::string(copy.begin(), copy.end()), text);
}

// Release gives back a ring's room only when it is empty; a released ring takes items again.
TEST(FallibleStorage, RingReleasesItsRoomOnlyWhenEmpty) {
  Ring<int> ring;
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(ring.PushBack(int{n}));
  const std::size_t room = ring.room();
  ASSERT_GE(room, 5 * sizeof(int));
  ring.Release();
  EXPECT_EQ(ring.room(), room) << "a ring that holds items keeps its room";
  EXPECT_EQ(ring.front(), 0);
  ring.clear();
  ring.Release();
  EXPECT_EQ(ring.room(), 0u);
  ASSERT_TRUE(ring.PushFront(7));
  ASSERT_TRUE(ring.PushBack(8));
  EXPECT_EQ(ring.front(), 7);
  EXPECT_EQ(ring.back(), 8);
}

}  // namespace
}  // namespace t7::service
