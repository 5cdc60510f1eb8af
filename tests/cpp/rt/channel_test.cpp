#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

TEST(Channel, SmokeSendRecv) {
  auto [tx, rx] = rt::channel<int>(2);
  auto got = rt::test::run([](rt::Sender<int> tx, rt::Receiver<int> rx) -> rt::Task<int> {
    (void)co_await tx.send(5);
    auto v = co_await rx.recv();
    co_return *v;
  }(tx, std::move(rx)));
  EXPECT_EQ(got, 5);
}

}  // namespace
