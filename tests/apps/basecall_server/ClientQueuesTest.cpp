// Reads waiting to be called, taken in turn across clients.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/basecall_server/ClientQueues.h"
#include "pipeline/ReadHolder1D.h"

namespace {

using BasecallService::ClientQueues;

ClientQueues::Holder Read(const std::string& id) {
    auto read = std::make_unique<AsyncCaller::ReadHolder1D>();
    read->info.read_id = id;
    return read;
}

std::string IdOf(const ClientQueues::Holder& read) {
    return dynamic_cast<const AsyncCaller::ReadHolder1D&>(*read).info.read_id;
}

std::string Next(ClientQueues& queues, const std::function<bool(std::uint16_t)>& eligible) {
    const ClientQueues::Holder read = queues.TakeNext(eligible);
    return read ? IdOf(read) : "-";
}

const auto kAll = [](std::uint16_t) { return true; };

TEST(ClientQueuesTest, ClientsTakeTurnsWhateverTheirBacklog) {
    ClientQueues queues;
    // Client 3 floods first; clients 0 and 65535 come after it.
    for (int i = 0; i < 5; ++i) {
        queues.Push(3, Read("flood" + std::to_string(i)));
    }
    queues.Push(65535, Read("last"));
    queues.Push(0, Read("a0"));
    queues.Push(0, Read("a1"));
    EXPECT_EQ(queues.Size(), 8u);
    EXPECT_EQ(queues.CountOf(3), 5u);
    std::vector<std::string> order;
    while (queues.Size() > 0) {
        order.push_back(Next(queues, kAll));
    }
    // By id from the first, round and round; each client's reads in order.
    EXPECT_EQ(order, (std::vector<std::string>{"a0", "flood0", "last", "a1", "flood1", "flood2", "flood3",
                                               "flood4"}));
    EXPECT_EQ(Next(queues, kAll), "-");
}

TEST(ClientQueuesTest, ClientsPassedOverKeepTheirReadsAndTurn) {
    ClientQueues queues;
    queues.Push(1, Read("b0"));
    queues.Push(1, Read("b1"));
    queues.Push(2, Read("c0"));
    queues.Push(2, Read("c1"));
    queues.Push(2, Read("c2"));
    // Client 1 may not be served (over its share): client 2's reads go.
    const auto notOne = [](std::uint16_t id) { return id != 1; };
    EXPECT_EQ(Next(queues, notOne), "c0");
    EXPECT_EQ(Next(queues, notOne), "c1");
    EXPECT_EQ(Next(queues, [](std::uint16_t) { return false; }), "-");
    // Its turn comes next once it may.
    EXPECT_EQ(Next(queues, kAll), "b0");
    EXPECT_EQ(Next(queues, kAll), "c2");
    // The newest goes first when a client gives way; all go with it.
    queues.Push(1, Read("b2"));
    EXPECT_EQ(IdOf(queues.TakeNewest(1)), "b2");
    EXPECT_EQ(queues.TakeNewest(7), nullptr);
    EXPECT_EQ(queues.TakeAll(1).size(), 1u);
    EXPECT_EQ(queues.TakeAll(1).size(), 0u);
    EXPECT_EQ(queues.Size(), 0u);
    EXPECT_TRUE(queues.Queues().empty());
}

}  // namespace
