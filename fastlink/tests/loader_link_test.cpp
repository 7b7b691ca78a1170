// The client against a loader below the port seam: transfers give the right
// bytes through lost, spoilt and stale answers; failures end in one sentence;
// rates that do not hold fall back; the link survives a caller that stops.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fastlink/loader_link.h"
#include "fake_loader.h"

namespace fastlink {
namespace {

using Bytes = std::vector<uint8_t>;
using Fault = FakeLoader::Fault;

constexpr uint32_t kData = 0x20040000;

Bytes Mixed(size_t size)
{
    // Half random, half repetitive: both stored and compressed blocks.
    std::mt19937 random(7);
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = i < size / 2 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i / 64);
    return out;
}

std::unique_ptr<LoaderLink> Opened()
{
    LinkError why;
    std::unique_ptr<LoaderLink> link = LoaderLink::Open("\\\\.\\COM5", &why);
    EXPECT_TRUE(link) << why.message;
    return link;
}

// The message of the LinkError that `call` throws, or "" when it throws none.
template <typename Call>
std::string Failure(Call call)
{
    try {
        call();
    } catch (const LinkError& error) {
        return error.message;
    }
    return "";
}

TEST(LoaderLink, WritesReadsChecksRunsAndReturns)
{
    FakeLoader loader;
    auto link = Opened();
    const LoaderInfo info = link->Hello();
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.blockMax, FakeLoader::kBlockMax);
    EXPECT_EQ(info.first, FakeLoader::kFirst);
    EXPECT_EQ(info.last, FakeLoader::kLast);
    EXPECT_EQ(info.rate, 115200u);

    const Bytes data = Mixed(100000);
    std::vector<uint32_t> written;
    link->Write(kData, data.data(), static_cast<uint32_t>(data.size()), [&](uint32_t n) { written.push_back(n); });
    EXPECT_EQ(Bytes(loader.At(kData), loader.At(kData) + data.size()), data);
    EXPECT_EQ(written, (std::vector<uint32_t>{32768, 65536, 98304, 100000}));
    EXPECT_EQ(loader.ran[Command::kInflate], 4);
    // Deflated: the random first block in 9 frames, the mixed second in 5,
    // the repetitive others in one each (raw, it would take 25).
    EXPECT_EQ(loader.ran[Command::kData], 9 + 5 + 1 + 1);

    Bytes back(data.size());
    uint32_t read = 0;
    link->Read(kData, back.data(), static_cast<uint32_t>(back.size()), [&](uint32_t n) { read = n; });
    EXPECT_EQ(back, data);
    EXPECT_EQ(read, data.size());
    EXPECT_EQ(loader.ran[Command::kRead], 25);  // 100000 / 4092, rounded up

    EXPECT_EQ(link->Crc32(kData, 100000), Crc32Of(data.data(), data.size()));
    EXPECT_EQ(link->Go(0x20001001, 100), 0x20001001u ^ 0xC0DE);

    const LinkFigures& figures = link->Figures();
    EXPECT_EQ(figures.payloadBytes, 2 * data.size());
    EXPECT_EQ(figures.resent, 0u);
    EXPECT_EQ(figures.naks, 0u);
    EXPECT_EQ(figures.frames, static_cast<uint64_t>(1 + loader.ran[Command::kData] + 4 + 25 + 1 + 1));
    EXPECT_GT(figures.lineBytesReceived, data.size());
    EXPECT_GT(figures.seconds, 0.0);

    link->Return();
    EXPECT_TRUE(loader.returned);
    EXPECT_EQ(loader.monitorHeard, "T#");
    EXPECT_EQ(loader.HostRate(), 115200u);
    EXPECT_EQ(Failure([&] { link->Crc32(kData, 4); }), "the loader has returned to the monitor");
}

// Each fault hits one frame of a write of two blocks and a read back; every
// one is mended by a resend, at once for a NAK.
TEST(LoaderLink, MendsLostSpoiltAndStaleAnswers)
{
    struct Case {
        const char* name;
        std::map<int, Fault> faults;
        uint64_t resent, naks;
    };
    const Case cases[] = {
        {"a DATA frame lost", {{3, Fault::LoseFrame}}, 1, 0},
        {"DATA's answer lost: stored once, answered again", {{3, Fault::LoseAnswer}}, 1, 0},
        {"INFLATE's answer spoilt", {{10, Fault::SpoilAnswer}}, 1, 0},
        {"READ's answer cut short", {{22, Fault::CutAnswer}}, 1, 0},
        {"READ's answer with a len spoilt", {{22, Fault::SpoilLength}}, 1, 0},
        {"a NAK, twice", {{4, Fault::Nak}, {5, Fault::Nak}}, 2, 2},
        {"a burst of NAKs for one spoilt frame: one resend", {{4, Fault::NakStorm}}, 1, 1},
        {"an answer with another seq first", {{5, Fault::StaleFirst}, {21, Fault::StaleFirst}}, 0, 0},
        {"a false start first", {{6, Fault::GarbageFirst}}, 0, 0},
        {"a false header first: given up when the line falls silent", {{7, Fault::FalseHeader}}, 0, 0},
        {"five tries lost in a row", {{3, Fault::LoseFrame}, {4, Fault::LoseAnswer}, {5, Fault::Nak},
                                      {6, Fault::SpoilAnswer}, {7, Fault::CutAnswer}}, 5, 1},
    };
    const Bytes data = Mixed(2 * FakeLoader::kBlockMax);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoader loader;
        loader.faults = c.faults;
        auto link = Opened();
        link->Write(kData, data.data(), static_cast<uint32_t>(data.size()), nullptr);
        Bytes back(data.size());
        link->Read(kData, back.data(), static_cast<uint32_t>(back.size()), nullptr);
        EXPECT_EQ(Bytes(loader.At(kData), loader.At(kData) + data.size()), data);
        EXPECT_EQ(back, data);
        EXPECT_EQ(link->Figures().resent, c.resent);
        EXPECT_EQ(link->Figures().naks, c.naks);
        EXPECT_EQ(loader.ran[Command::kInflate], 2);  // none run twice
    }
}

// GO may run for two seconds, but an answer that came spoilt (or cut
// short) is resent as soon as the line is quiet after it.
TEST(LoaderLink, ASpoiltAnswerIsResentWithoutWaitingOutTheTry)
{
    for (Fault fault : {Fault::SpoilAnswer, Fault::CutAnswer}) {
        FakeLoader loader;
        auto link = Opened();
        loader.faults[1] = fault;
        const uint64_t start = loader.NowMs();
        EXPECT_EQ(link->Go(0x20001001, 2000), 0x20001001u ^ 0xC0DE);
        EXPECT_EQ(link->Figures().resent, 1u);
        EXPECT_LT(loader.NowMs() - start, 200u);
        EXPECT_EQ(loader.ran[Command::kGo], 1);
    }
}

// The first try waits the line time of the frame and of its answer plus
// 50 ms, try k k times that (and each at most one read slice of 25 ms more):
// a silent loader is given up after six, 21 first waits in all. The fake
// line also charges each write its line time; 115200 baud moves 11.52 bytes
// a millisecond.
TEST(LoaderLink, GivesUpAfterSixTriesInBoundedTime)
{
    struct Case {
        const char* name;
        int deafFrom;
        const char* message;
        uint64_t atMostMs;
    };
    const Case cases[] = {
        {"silent from the start", 1, "the loader did not answer HELLO after 6 tries at 115200 baud",
         6 * (1 + 25) + 21 * (5 + 50)},
        {"silent from the third frame", 3, "the loader did not answer DATA after 6 tries at 115200 baud",
         1000 + 6 * (357 + 25) + 21 * (358 + 50)},  // two frames first, then a full DATA frame and its answer
    };
    const Bytes data = Mixed(40000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoader loader;
        loader.deafFrom = c.deafFrom;
        auto link = Opened();
        const uint64_t start = loader.NowMs();
        EXPECT_EQ(Failure([&] { link->Write(kData, data.data(), static_cast<uint32_t>(data.size()), nullptr); }),
                  c.message);
        EXPECT_LE(loader.NowMs() - start, c.atMostMs);
        EXPECT_EQ(loader.received, c.deafFrom - 1 + kTries);
    }
}

// Six first waits of HELLO are over in about 330 ms; growing waits hear a
// loader that says nothing for half a second.
TEST(LoaderLink, ALoaderThatStallsAWhileIsStillHeard)
{
    FakeLoader loader;
    loader.stallUntilMs = 500;
    auto link = Opened();
    EXPECT_EQ(link->Hello().version, 1u);
    EXPECT_GE(loader.NowMs(), 500u);
    EXPECT_GE(link->Figures().resent, 1u);
    EXPECT_EQ(loader.ran[Command::kHello], 1);
}

TEST(LoaderLink, AFailingPortEndsTheTransferAtOnce)
{
    struct Case {
        const char* name;
        int readFailsAt, writeFailsAt;
        const char* message;
    };
    const Case cases[] = {
        {"a read fails mid-transfer", 40, 0, "the serial port failed: it could not be read at 115200 baud"},
        {"a write fails mid-transfer", 0, 9, "the serial port failed: it could not be written at 115200 baud"},
    };
    const Bytes data = Mixed(100000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoader loader;
        loader.readFailsAt = c.readFailsAt;
        loader.writeFailsAt = c.writeFailsAt;
        auto link = Opened();
        EXPECT_EQ(Failure([&] { link->Write(kData, data.data(), static_cast<uint32_t>(data.size()), nullptr); }),
                  c.message);
        EXPECT_EQ(link->Figures().resent, 0u);  // not tried again
    }
}

TEST(LoaderLink, RefusalsNameTheCommandAndWhy)
{
    FakeLoader loader;
    auto link = Opened();
    const Bytes data = Mixed(1000);
    EXPECT_EQ(Failure([&] { link->Write(FakeLoader::kLast - 10, data.data(), 1000, nullptr); }),
              "the loader refused INFLATE to 0x2003FFF5: the range overlaps the loader");
    Bytes back(16);
    EXPECT_EQ(Failure([&] { link->Read(0x10000000, back.data(), 16, nullptr); }),
              "the loader refused READ at 0x10000000: the length or the arguments are wrong");
    // A refusal is an answer: nothing was sent twice.
    EXPECT_EQ(link->Figures().resent, 0u);
}

// Ctrl-C between blocks: the progress callback throws; what was confirmed is
// in place and the link still returns the loader to the monitor.
TEST(LoaderLink, AProgressThatThrowsLeavesTheLinkUsable)
{
    FakeLoader loader;
    auto link = Opened();
    const Bytes data = Mixed(3 * FakeLoader::kBlockMax);
    struct Interrupted {};
    EXPECT_THROW(link->Write(kData, data.data(), static_cast<uint32_t>(data.size()),
                             [](uint32_t done) {
                                 if (done >= FakeLoader::kBlockMax) throw Interrupted{};
                             }),
                 Interrupted);
    EXPECT_EQ(loader.ran[Command::kInflate], 1);
    EXPECT_EQ(Bytes(loader.At(kData), loader.At(kData) + FakeLoader::kBlockMax),
              Bytes(data.begin(), data.begin() + FakeLoader::kBlockMax));
    EXPECT_EQ(link->Crc32(kData, FakeLoader::kBlockMax), Crc32Of(data.data(), FakeLoader::kBlockMax));
    link->Return();
    EXPECT_TRUE(loader.returned);
    EXPECT_EQ(loader.monitorHeard, "T#");
}

TEST(LoaderLink, NegotiatesTheFastestRateThatHolds)
{
    struct Case {
        const char* name;
        uint32_t maxRate;
        std::set<uint32_t> refused;
        bool setLineFails;
        uint32_t held;
        std::vector<std::string> said;
        int bauds;  // BAUD commands the loader ran
    };
    const Case cases[] = {
        {"the fastest holds", 3000000, {}, false, 921600, {}, 1},
        {"the board garbles above 460800", 460800, {}, false, 460800,
         {"921600 baud did not hold; trying 460800"}, 2},
        {"the board refuses 921600", 3000000, {921600}, false, 460800,
         {"921600 baud was refused (the rate is not possible); trying 460800"}, 2},
        {"nothing above 115200 holds", 115200, {}, false, 0,
         {"921600 baud did not hold; trying 460800", "460800 baud did not hold; trying 230400",
          "230400 baud did not hold; staying at 115200"}, 3},
        {"the host's port cannot take the rates", 3000000, {}, true, 0,
         {"921600 baud is not possible on this port; trying 460800",
          "460800 baud is not possible on this port; trying 230400",
          "230400 baud is not possible on this port; staying at 115200"}, 0},
    };
    const Bytes data = Mixed(FakeLoader::kBlockMax + 5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLoader loader;
        loader.maxRate = c.maxRate;
        loader.refused = c.refused;
        loader.setLineFails = c.setLineFails;
        auto link = Opened();
        std::vector<std::string> said;
        EXPECT_EQ(link->Negotiate(DefaultRates(), [&](const std::string& line) { said.push_back(line); }), c.held);
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(loader.ran[Command::kBaud], c.bauds);
        const uint32_t rate = c.held ? c.held : 115200;
        EXPECT_EQ(link->Rate(), rate);
        EXPECT_EQ(loader.HostRate(), rate);
        // Both ends agree: the loader's probation has ended there, and data
        // moves at that rate.
        loader.faults.clear();
        link->Write(kData, data.data(), static_cast<uint32_t>(data.size()), nullptr);
        EXPECT_EQ(loader.loaderRate, rate);
        EXPECT_EQ(Bytes(loader.At(kData), loader.At(kData) + data.size()), data);
        link->Return();
        EXPECT_EQ(loader.HostRate(), 115200u);
        EXPECT_EQ(loader.monitorHeard, "T#");
    }
}

// RETURN ran but its answer was lost: the monitor's answer to "T#" shows that
// the loader has gone, so Return succeeds; a loader that neither answers nor
// leaves gives RETURN's failure.
TEST(LoaderLink, ReturnAsksTheMonitorWhenRETURNIsNotAnswered)
{
    {
        FakeLoader loader;
        auto link = Opened();
        ASSERT_EQ(link->Negotiate({921600}, nullptr), 921600u);
        loader.faults[loader.received + 1] = Fault::LoseAnswer;
        link->Return();
        EXPECT_TRUE(loader.returned);
        EXPECT_EQ(loader.monitorHeard.substr(loader.monitorHeard.size() - 2), "T#");
    }
    {
        FakeLoader loader;
        auto link = Opened();
        link->Hello();
        loader.deafFrom = loader.received + 1;
        EXPECT_EQ(Failure([&] { link->Return(); }), "the loader did not answer RETURN after 6 tries at 115200 baud");
        EXPECT_FALSE(loader.returned);
    }
}

TEST(LoaderLink, OpenSaysWhichPortItCannotOpen)
{
    struct NoPort final : CPortPrimitives {
        PortHandle Open(const char*) override { return InvalidPort(); }
        bool SetTimeouts(PortHandle, const PortTimeouts&) override { return false; }
        bool SetQueues(PortHandle, uint32_t, uint32_t) override { return false; }
        bool GetLine(PortHandle, PortLine&) override { return false; }
        bool SetLine(PortHandle, const PortLine&) override { return false; }
        bool Read(PortHandle, uint8_t*, uint32_t, uint32_t&) override { return false; }
        bool Write(PortHandle, const uint8_t*, uint32_t, uint32_t&) override { return false; }
        void FlushBuffers(PortHandle) override {}
        void DiscardInput(PortHandle) override {}
        void Close(PortHandle) override {}
    } none;
    ScopedPortPrimitives scope(none);
    LinkError why;
    EXPECT_EQ(LoaderLink::Open("/dev/ttyNONE", &why), nullptr);
    EXPECT_EQ(why.message, "the serial port /dev/ttyNONE could not be opened");
}

}  // namespace
}  // namespace fastlink
