/*
 * Checks the global pipe list and the pipes themselves: lookup by handle and by name, removal, the
 * byte counters, and the conversion between a pipe's address and its 32-bit handle. The Registry
 * tests add the fixture's pipes by address, and the fixture empties the list around each test. The
 * CountedIo and PipeMemory tests need no list and leave their pipes unregistered.
 */
#include <gtest/gtest.h>

#include "doubles.h"

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override { g_pipeList.DropAll(); }
    // The list holds plain pointers to the members below. TearDown runs before they are destroyed,
    // so no entry outlives its pipe.
    void TearDown() override { g_pipeList.DropAll(); }
    FakePipe a{kPipeSerial, "COM5"}, b{kPipeUsb, "\\USBserial\\COM6"}, c{kPipeProbe, "\\jlink\\ARM0"};
};

TEST_F(Registry, CheckHandleMatchesOnlyRegisteredAddresses)
{
    // As a signed number this is -32765. A registered pipe gives 0, so callers can test for zero.
    EXPECT_EQ(g_pipeList.CheckHandle(0), static_cast<int32_t>(0xFFFF8003u));
    g_pipeList.AddPipe(&a);
    EXPECT_EQ(g_pipeList.CheckHandle(PipeHandle(&a)), 0);
    EXPECT_NE(g_pipeList.CheckHandle(PipeHandle(&b)), 0);
    // Any integer is safe: nothing is dereferenced.
    for (int32_t junk : {1, -1, 0x7FFFFFFF, PipeHandle(&a) + 1})
        EXPECT_EQ(g_pipeList.CheckHandle(junk), kNotRegistered);
    g_pipeList.RemovePipe(&a);
    EXPECT_EQ(g_pipeList.CheckHandle(PipeHandle(&a)), kNotRegistered);
}

TEST_F(Registry, FindVirtualNameIsExactAndCaseSensitive)
{
    g_pipeList.AddPipe(&a);
    // Only the name counts: same is of another kind than the registered pipe and is still found.
    // The name must match in full, so COM55 is not taken for COM5.
    FakePipe same(kPipeProbe, "COM5"), lower(kPipeSerial, "com5"), longer(kPipeSerial, "COM55");
    EXPECT_EQ(g_pipeList.FindVirtualName(&same), 0);
    EXPECT_EQ(g_pipeList.FindVirtualName(&lower), kNotRegistered);
    EXPECT_EQ(g_pipeList.FindVirtualName(&longer), kNotRegistered);
}

TEST_F(Registry, RemoveKeepsOrderAndTakesEveryEqualEntry)
{
    g_pipeList.AddPipe(&a);
    g_pipeList.AddPipe(&b);
    g_pipeList.AddPipe(&c);
    g_pipeList.RemovePipe(&b);
    EXPECT_EQ(std::vector<CPipe*>(g_pipeList.Entries().begin(), g_pipeList.Entries().end()),
              (std::vector<CPipe*>{&a, &c}));
    g_pipeList.RemovePipe(&b);  // not registered: nothing changes
    EXPECT_EQ(g_pipeList.Entries().size(), 2u);
    // AddPipe makes no test, so a pipe may stand twice; removal takes both.
    g_pipeList.AddPipe(&a);
    // The list is a, c, a at this point, and one removal leaves only c.
    g_pipeList.RemovePipe(&a);
    EXPECT_EQ(std::vector<CPipe*>(g_pipeList.Entries().begin(), g_pipeList.Entries().end()), std::vector<CPipe*>{&c});
}

TEST_F(Registry, APipeThatLeavesKeepsNoNamesAndOneThatWasNotKeepsItsOwn)
{
    // Longer than any string keeps inside itself, so that storage is held.
    FakePipe probe(kPipeProbe, "\\jlink\\ARM0\\SN:123456789-and-more");
    g_pipeList.AddPipe(&probe);
    g_pipeList.RemovePipe(&probe);
    EXPECT_TRUE(probe.m_name.empty());
    EXPECT_TRUE(probe.m_virtual_name.empty());
    // A capacity equal to that of a new string shows that the storage was given back; clearing the
    // text alone would usually keep it.
    EXPECT_EQ(probe.m_name.capacity(), std::string().capacity());
    EXPECT_EQ(probe.m_virtual_name.capacity(), std::string().capacity());
    // b was never added, so removing it must leave its names alone.
    g_pipeList.RemovePipe(&b);
    EXPECT_EQ(b.m_virtual_name, "\\USBserial\\COM6");
    EXPECT_EQ(b.m_name, "\\USBserial\\COM6");
}

TEST(CountedIo, CountersGrowOnlyForSuccessfulTransfers)
{
    FakePipe pipe(kPipeSerial);
    const uint8_t command[] = "W20000000,000000A5#";
    uint8_t in[4];
    // The command has 19 characters; the array's closing zero is not sent.
    EXPECT_EQ(pipe.CountedWrite(command, 19), 0);
    EXPECT_EQ(pipe.m_bytesWritten, 19);
    EXPECT_EQ(pipe.written, "W20000000,000000A5#");

    pipe.writeStatus = kStatusNotOpen;
    EXPECT_EQ(pipe.CountedWrite(command, 19), kStatusNotOpen);
    EXPECT_EQ(pipe.m_bytesWritten, 19);

    // The status is set back to success, so the exception is the only thing that can hold the
    // counter at 19.
    pipe.writeStatus = 0;
    pipe.writeThrows = true;
    EXPECT_THROW(pipe.CountedWrite(command, 19), CERRORTarget);
    EXPECT_EQ(pipe.m_bytesWritten, 19);

    EXPECT_EQ(pipe.CountedRead(in, 4), 0);
    EXPECT_EQ(pipe.m_bytesRead, 4);
    pipe.readStatus = kStatusReadTimeout;
    EXPECT_EQ(pipe.CountedRead(in, 4), kStatusReadTimeout);
    pipe.readStatus = 0;
    pipe.readThrows = true;
    EXPECT_THROW(pipe.CountedRead(in, 4), CERRORTarget);
    EXPECT_EQ(pipe.m_bytesRead, 4);
}

// A host that runs for days moves more than 2 GiB through one pipe.
TEST(CountedIo, CountersWrapAt32Bits)
{
    FakePipe pipe(kPipeSerial);
    const uint8_t command[] = "W20000000,000000A5#";
    uint8_t in[4];
    pipe.m_bytesWritten = INT32_MAX - 9;
    pipe.m_bytesRead = INT32_MAX - 1;
    EXPECT_EQ(pipe.CountedWrite(command, 19), 0);
    EXPECT_EQ(pipe.CountedRead(in, 4), 0);
    // INT32_MAX - 9 plus 19 is 10 past the maximum. The first step past it lands on INT32_MIN,
    // which leaves INT32_MIN + 9. The read counter goes 3 past and ends at INT32_MIN + 2.
    EXPECT_EQ(pipe.m_bytesWritten, INT32_MIN + 9);
    EXPECT_EQ(pipe.m_bytesRead, INT32_MIN + 2);
}

TEST(PipeMemory, HandlesRoundTripExactly)
{
    // Every pipe address must survive the trip through a signed 32-bit
    // handle, natively as in the DLL.
    std::vector<FakePipe*> pipes;
    // All 64 pipes are alive together, so each has an address of its own.
    for (int i = 0; i < 64; ++i) pipes.push_back(new FakePipe(kPipeSerial));
    for (FakePipe* pipe : pipes) {
        EXPECT_EQ(PipeFromHandle(PipeHandle(pipe)), pipe);
        // A positive handle means an address below 2 GiB, and it can never be mistaken for the 0
        // that stands for no pipe.
        EXPECT_GT(PipeHandle(pipe), 0);
    }
    for (FakePipe* pipe : pipes) delete pipe;
}

}  // namespace
