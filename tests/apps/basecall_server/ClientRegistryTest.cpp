// The server's client table on its own: ids in turn and never two clients
// on one, and the clients that fall silent taken out.

#include "apps/basecall_server/ClientRegistry.h"

#include <gtest/gtest.h>

namespace {

using BasecallService::ClientRegistry;

TEST(ClientRegistryTest, IdsGoInTurnSkippingThoseInUse) {
    ClientRegistry registry(1000);
    EXPECT_EQ(registry.Add({}, 0), 0);
    EXPECT_EQ(registry.Add({}, 0), 1);
    EXPECT_TRUE(registry.Remove(0));
    EXPECT_FALSE(registry.Remove(0));
    // A freed id waits for its turn.
    EXPECT_EQ(registry.Add({}, 0), 2);
    for (int id = 3; id < 65536; ++id) {
        ASSERT_EQ(registry.Add({}, 0), id);
    }
    EXPECT_EQ(registry.Add({}, 0), 0);  // the counter wrapped: 0 is free, 1 is not
    EXPECT_EQ(registry.Add({}, 0), std::nullopt);
    EXPECT_EQ(registry.Size(), ClientRegistry::kIdCount);
    // Each registration is told apart from earlier holders of its id.
    EXPECT_NE(registry.Find(0)->session, 1u);
}

TEST(ClientRegistryTest, ClientsSilentForLongerThanTheTimeOutAreTakenOut) {
    ClientRegistry registry(1000);
    ClientRegistry::Client client;
    client.configId = 2;
    client.barcodeKits = "K1";
    ASSERT_EQ(registry.Add(client, 0), 0);
    ASSERT_EQ(registry.Add(client, 0), 1);
    ASSERT_EQ(registry.Add(client, 500), 2);
    EXPECT_TRUE(registry.Touch(1, 900));
    EXPECT_FALSE(registry.Touch(7, 900));
    EXPECT_TRUE(registry.TakeIdle(1000).empty());  // exactly the time-out is not yet longer
    EXPECT_EQ(registry.TakeIdle(1001), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(registry.Find(0), nullptr);
    EXPECT_EQ(registry.TakeIdle(1901), (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(registry.Size(), 0u);
}

}  // namespace

namespace {

TEST(ClientRegistryTest, OnlyClientsThatSendAreCountedForTheShares) {
    BasecallService::ClientRegistry registry(1000);
    for (int i = 0; i < 5; ++i) {
        registry.Add({}, 0);
    }
    EXPECT_EQ(registry.SendingCount(), 1u);  // none yet: at least one, for dividing
    EXPECT_TRUE(registry.MarkSending(1));
    EXPECT_TRUE(registry.MarkSending(1));
    EXPECT_TRUE(registry.MarkSending(3));
    EXPECT_FALSE(registry.MarkSending(9));
    EXPECT_EQ(registry.SendingCount(), 2u);
    EXPECT_TRUE(registry.Remove(1));
    EXPECT_EQ(registry.SendingCount(), 1u);
    registry.Touch(0, 5000);
    // Client 3 (and 2, 4) fall silent: the count goes with them.
    EXPECT_EQ(registry.TakeIdle(2000).size(), 3u);
    EXPECT_EQ(registry.SendingCount(), 1u);
    EXPECT_TRUE(registry.MarkSending(0));
    EXPECT_EQ(registry.SendingCount(), 1u);
    // A client's first malformed request is told once.
    EXPECT_TRUE(registry.FirstRefusal(0));
    EXPECT_FALSE(registry.FirstRefusal(0));
    EXPECT_FALSE(registry.FirstRefusal(9));
}

}  // namespace
