// The client against the real loader, run natively in a thread on the far
// end of a pty, as on a board: the loader's UART is the pty's master, its
// rate the one it set, and the host's the tty speed that the port leaf set.
// Bytes cross garbled while the two rates differ by more than 3 % or the
// loader's is above what the board can make, and faults drop or spoil bytes
// above 115200 baud.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fastlink/loader_link.h"
#include "loader.h"

namespace fastlink {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kRamSize = 0x100000;
constexpr uint32_t kSelfFirst = 0x20030000, kSelfLast = 0x2003FFFF;
constexpr uint32_t kData = 0x20040000;

uint32_t BaudOf(speed_t speed)
{
    const std::pair<speed_t, uint32_t> known[] = {{B9600, 9600},     {B115200, 115200}, {B230400, 230400},
                                                  {B460800, 460800}, {B921600, 921600}, {B3000000, 3000000}};
    for (const auto& k : known) {
        if (k.first == speed) return k.second;
    }
    return 0;
}

// Every Nth byte of one direction lost or with a bit flipped, above 115200.
struct Faults {
    int rxDrop = 0, rxCorrupt = 0, txDrop = 0, txCorrupt = 0;
};

class Board {
public:
    Board(uint32_t maxRate, Faults faults) : ram(kRamSize), m_maxRate(maxRate), m_faults(faults)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
        slave = ::ptsname(m_master);
        // Held open so that the master never reads a hang-up between two
        // openings of the slave; also where the host's speed is read.
        m_probe = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Board()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_probe >= 0) ::close(m_probe);
        if (m_master >= 0) ::close(m_master);
    }

    bool Ready() const { return m_probe >= 0; }

    // The loader serves until RETURN or its idle time; the monitor then
    // answers "T#" at 115200 until the board is taken down.
    void Start()
    {
        m_thread = std::thread([this] {
            const loader_port port{this,     &Rx,      &TxRoom, &Tx,    &TxIdle, &SetRate,
                                   &RateNow, &NowUs,   &Kick,   &Mem,   &Go};
            ended = loader_serve(&port, kSelfFirst, kSelfLast, 0);
            Flush();
            rate = 115200;
            Monitor();
        });
    }

    std::vector<uint8_t> ram;
    std::string slave;
    std::atomic<uint32_t> rate{115200};
    std::atomic<int> ended{-1};
    std::string monitorHeard;  // once the loader has returned
    std::mutex monitorLock;

private:
    static Board& Of(void* ctx) { return *static_cast<Board*>(ctx); }

    // The host's rate, read from the tty when bytes come (it changes only
    // between its frames).
    void ReadHostRate()
    {
        termios tio{};
        m_hostRate = ::tcgetattr(m_probe, &tio) == 0 ? BaudOf(::cfgetospeed(&tio)) : 0;
    }
    bool Garbled() const
    {
        const double host = m_hostRate;
        return std::fabs(host - rate) > 0.03 * rate || rate > m_maxRate;
    }

    static int Count(int& counter, int every) { return every > 0 && ++counter % every == 0; }

    static int Rx(void* ctx)
    {
        Board& b = Of(ctx);
        b.Flush();
        if (b.m_in.empty()) {
            pollfd p{b.m_master, POLLIN, 0};
            if (::poll(&p, 1, 1) <= 0 || !(p.revents & POLLIN)) return -1;
            uint8_t buffer[512];
            const ssize_t n = ::read(b.m_master, buffer, sizeof buffer);
            b.ReadHostRate();
            const bool garbled = b.Garbled();
            const bool fast = b.rate > 115200;
            for (ssize_t i = 0; i < n; ++i) {
                uint8_t byte = buffer[i];
                if (garbled) byte ^= 0x55;
                if (fast && Count(b.m_rxDropped, b.m_faults.rxDrop)) continue;
                if (fast && Count(b.m_rxCorrupted, b.m_faults.rxCorrupt)) byte ^= 0x10;
                b.m_in.push_back(byte);
            }
            b.m_taken = 0;
        }
        if (b.m_taken == b.m_in.size()) {
            b.m_in.clear();
            return -1;
        }
        return b.m_in[b.m_taken++];
    }
    static int TxRoom(void*) { return 64; }
    static void Tx(void* ctx, uint8_t byte)
    {
        Board& b = Of(ctx);
        const bool fast = b.rate > 115200;
        if (fast && Count(b.m_txDropped, b.m_faults.txDrop)) return;
        if (fast && Count(b.m_txCorrupted, b.m_faults.txCorrupt)) byte ^= 0x10;
        if (b.Garbled()) byte ^= 0x55;
        b.m_out.push_back(byte);
        if (b.m_out.size() >= 4096) b.Flush();
    }
    static int TxIdle(void* ctx)
    {
        Of(ctx).Flush();
        return 1;
    }
    static void SetRate(void* ctx, uint32_t baud) { Of(ctx).rate = baud; }
    static uint32_t RateNow(void* ctx) { return Of(ctx).rate; }
    static uint32_t NowUs(void*)
    {
        using namespace std::chrono;
        return static_cast<uint32_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }
    static void Kick(void*) {}
    static int Mem(void* ctx, uint32_t address, uint32_t size, uint8_t** out)
    {
        Board& b = Of(ctx);
        if (address < kRam || size > kRamSize || address - kRam > kRamSize - size) return 0;
        *out = b.ram.data() + (address - kRam);
        return 1;
    }
    static uint32_t Go(void*, uint32_t address) { return address ^ 0xC0DE; }

    void Flush()
    {
        size_t at = 0;
        while (at < m_out.size()) {
            const ssize_t n = ::write(m_master, m_out.data() + at, m_out.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        m_out.clear();
    }

    void Monitor()
    {
        std::string heard;
        while (!m_stop) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
            char buffer[256];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::string bytes(buffer, static_cast<size_t>(n));
            ReadHostRate();
            if (Garbled()) continue;  // the monitor sees noise
            {
                std::lock_guard<std::mutex> lock(monitorLock);
                monitorHeard += bytes;
            }
            heard += bytes;
            if (heard.size() >= 2 && heard.compare(heard.size() - 2, 2, "T#") == 0) {
                const char bye[] = "BYE";
                if (::write(m_master, bye, 3) != 3) break;
                heard.clear();
            }
        }
    }

    int m_master = -1, m_probe = -1;
    uint32_t m_hostRate = 115200;
    uint32_t m_maxRate;
    Faults m_faults;
    int m_rxDropped = 0, m_rxCorrupted = 0, m_txDropped = 0, m_txCorrupted = 0;
    Bytes m_in;
    size_t m_taken = 0;
    Bytes m_out;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

Bytes Random(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes out(size);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// Like code: short words from a small vocabulary, with counters.
Bytes Compressible(size_t size)
{
    std::mt19937 random(3);
    Bytes out(size);
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t word = (random() % 16) * 0x01000100u + static_cast<uint32_t>(i / 256);
        for (size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    return out;
}

std::unique_ptr<LoaderLink> Connected(Board& board)
{
    LinkError why;
    std::unique_ptr<LoaderLink> link = LoaderLink::Open(board.slave, &why);
    EXPECT_TRUE(link) << why.message;
    if (link) board.Start();
    return link;
}

void ReturnsToTheMonitor(Board& board, LoaderLink& link)
{
    link.Return();
    EXPECT_EQ(board.ended, LOADER_RETURN);
    std::lock_guard<std::mutex> lock(board.monitorLock);
    EXPECT_EQ(board.monitorHeard.substr(board.monitorHeard.size() - 2), "T#");
}

TEST(LoaderOnABoard, LoadsReadsAndChecksAtTheFastestRate)
{
    Board board(3000000, {});
    ASSERT_TRUE(board.Ready());
    auto link = Connected(board);
    ASSERT_TRUE(link);
    std::vector<std::string> said;
    ASSERT_EQ(link->Negotiate(DefaultRates(), [&](const std::string& line) { said.push_back(line); }), 921600u);
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(board.rate, 921600u);

    const Bytes noise = Random(256 * 1024, 1);
    const Bytes code = Compressible(256 * 1024);
    const uint32_t codeAt = kData + static_cast<uint32_t>(noise.size());
    link->Write(kData, noise.data(), static_cast<uint32_t>(noise.size()), nullptr);
    const uint64_t sentBefore = link->Figures().lineBytesSent;
    link->Write(codeAt, code.data(), static_cast<uint32_t>(code.size()), nullptr);
    const uint64_t codeLineBytes = link->Figures().lineBytesSent - sentBefore;
    EXPECT_LT(codeLineBytes, code.size() / 2);  // deflated on the way

    EXPECT_EQ(Bytes(board.ram.begin() + (kData - kRam), board.ram.begin() + (kData - kRam) + noise.size()), noise);
    EXPECT_EQ(link->Crc32(kData, static_cast<uint32_t>(noise.size())), Crc32Of(noise.data(), noise.size()));
    EXPECT_EQ(link->Crc32(codeAt, static_cast<uint32_t>(code.size())), Crc32Of(code.data(), code.size()));
    Bytes back(noise.size() + code.size());
    link->Read(kData, back.data(), static_cast<uint32_t>(back.size()), nullptr);
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), back.begin()));
    EXPECT_TRUE(std::equal(code.begin(), code.end(), back.begin() + noise.size()));
    EXPECT_EQ(link->Go(0x20001001, 100), 0x20001001u ^ 0xC0DE);
    EXPECT_EQ(link->Figures().resent, 0u);

    ReturnsToTheMonitor(board, *link);
}

// Bytes lost or spoilt at the fast rate, in either direction: resends mend
// them and the data arrives whole. (A fault every N bytes with N below a
// frame's 4106 would spoil every full frame and each of its resends.)
TEST(LoaderOnABoard, FaultsAtTheFastRateStillGiveTheRightBytes)
{
    struct Case {
        const char* name;
        Faults faults;
    };
    const Case cases[] = {
        {"every 20011th byte to the loader lost", {20011, 0, 0, 0}},
        {"every 20021st byte to the loader spoilt", {0, 20021, 0, 0}},
        {"every 20023rd byte from the loader lost", {0, 0, 20023, 0}},
        {"every 20029th byte from the loader spoilt", {0, 0, 0, 20029}},
    };
    const Bytes data = Random(128 * 1024, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board(3000000, c.faults);
        ASSERT_TRUE(board.Ready());
        auto link = Connected(board);
        ASSERT_TRUE(link);
        ASSERT_EQ(link->Negotiate({921600}, nullptr), 921600u);
        link->Write(kData, data.data(), static_cast<uint32_t>(data.size()), nullptr);
        Bytes back(data.size());
        link->Read(kData, back.data(), static_cast<uint32_t>(back.size()), nullptr);
        EXPECT_EQ(back, data);
        EXPECT_EQ(link->Crc32(kData, static_cast<uint32_t>(data.size())), Crc32Of(data.data(), data.size()));
        EXPECT_GT(link->Figures().resent, 0u);
        ReturnsToTheMonitor(board, *link);

    }
}

// A board whose clock cannot make 921600: every byte at that rate arrives
// garbled, the loader goes back after its probation, and the next rate holds.
TEST(LoaderOnABoard, ARateTheBoardCannotKeepFallsBack)
{
    Board board(460800, {});
    ASSERT_TRUE(board.Ready());
    auto link = Connected(board);
    ASSERT_TRUE(link);
    std::vector<std::string> said;
    EXPECT_EQ(link->Negotiate(DefaultRates(), [&](const std::string& line) { said.push_back(line); }), 460800u);
    EXPECT_EQ(said, std::vector<std::string>{"921600 baud did not hold; trying 460800"});
    EXPECT_EQ(board.rate, 460800u);
    const Bytes data = Compressible(100 * 1024);
    link->Write(kData, data.data(), static_cast<uint32_t>(data.size()), nullptr);
    EXPECT_EQ(link->Crc32(kData, static_cast<uint32_t>(data.size())), Crc32Of(data.data(), data.size()));
    ReturnsToTheMonitor(board, *link);
}

}  // namespace
}  // namespace fastlink
