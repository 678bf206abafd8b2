// The bounded channel: order, back-pressure, and closing from either side.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/channel.hpp"

namespace loftwise::util {
namespace {

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
  auto [sender, receiver] = util::make_channel<int>(4);
  std::jthread producer([sender = std::move(sender)] {
    for (int value = 0; value < 1000; ++value) ASSERT_TRUE(sender.send(value));
  });
  for (int expected = 0; expected < 1000; ++expected) ASSERT_EQ(receiver.receive(), expected);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, AFullChannelHoldsTheSender) {
  auto [sender, receiver] = util::make_channel<int>(2);
  std::atomic<int> sent = 0;
  std::jthread producer([&, sender = std::move(sender)] {
    for (int value = 0; value < 3; ++value) {
      (void)sender.send(value);
      ++sent;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sent.load(), 2) << "the third send must wait for room";
  EXPECT_EQ(receiver.receive(), 0);
  producer.join();
  EXPECT_EQ(sent.load(), 3);
}

TEST(Channel, CopiesOfASenderKeepItOpen) {
  auto [sender, receiver] = util::make_channel<int>(8);
  auto copy = sender;
  sender.close();
  ASSERT_TRUE(copy.send(7));
  EXPECT_EQ(receiver.receive(), 7);
  copy.close();
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneEvenWhenItWasFull) {
  auto channel = util::make_channel<int>(1);
  auto sender = channel.first;
  ASSERT_TRUE(sender.send(1));
  std::jthread blocked([sender] { EXPECT_FALSE(sender.send(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  { auto gone = std::move(channel.second); }
  blocked.join();
  EXPECT_FALSE(sender.send(3));
}

TEST(Channel, AReceiverMovedOverClosesTheChannelItReadFrom) {
  auto first = util::make_channel<int>(1);
  auto second = util::make_channel<int>(1);
  ASSERT_TRUE(first.first.send(1));
  std::jthread blocked([sender = first.first] { EXPECT_FALSE(sender.send(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  first.second = std::move(second.second);
  blocked.join();  // would wait for ever if the first channel still had a receiver
  ASSERT_TRUE(second.first.send(3));
  EXPECT_EQ(first.second.receive(), 3);
}

}  // namespace
}  // namespace loftwise::util
