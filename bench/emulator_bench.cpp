// emulator_bench: how fast the simulators' emulated core runs, natively.
//   instructions per second, one run to its budget and in the probe's
//   steps of 1000 instructions, on a Cortex-M and an ARM9 core;
//   the firmware's CRC-32 applet over 64 KiB: its instructions and time,
//   against the time the same 64 KiB take on a 115200-baud line.
// Usage: emulator_bench FIRMWARE_DIR [runs [loop instructions]]
//   (median of runs, default 3; the loop runs 200 million instructions)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "armcore.h"
#include "layout.h"

using namespace armcore;

namespace {

// Sparse memory for the core: a map from chunk address to kChunk bytes, where Write makes a chunk,
// filled with zeros, at its first byte. The masks work only while kChunk is a power of two.
class BenchMemory : public Memory {
public:
    // The base has to be the start of a chunk, as the map is searched for exactly that key. For an
    // absent chunk the buffer is zeroed and the result is false.
    bool Load(uint32_t base, uint8_t* out) override
    {
        auto it = chunks.find(base);
        if (it == chunks.end()) {
            std::memset(out, 0, kChunk);
            return false;
        }
        std::memcpy(out, it->second.data(), kChunk);
        return true;
    }
    void Store(uint32_t address, const uint8_t* in, uint32_t count) override { Write(address, in, count); }
    void Write(uint32_t address, const void* in, size_t n)
    {
        const uint8_t* p = static_cast<const uint8_t*>(in);
        // Finding the chunk anew for each byte lets a write cross chunk borders, as the images and
        // the 64 KiB block may.
        for (size_t i = 0; i < n; ++i) {
            std::vector<uint8_t>& c = chunks[(address + i) & ~(kChunk - 1)];
            if (c.empty()) c.assign(kChunk, 0);
            c[(address + i) % kChunk] = p[i];
        }
    }
    void Word(uint32_t address, uint32_t v) { Write(address, &v, 4); }
    // Copies four bytes out of a single chunk, so the word must not cross a chunk's end; an
    // aligned address never does.
    uint32_t Word(uint32_t address)
    {
        uint32_t v = 0;
        std::vector<uint8_t>& c = chunks[address & ~(kChunk - 1)];
        if (!c.empty()) std::memcpy(&v, c.data() + address % kChunk, 4);
        return v;
    }
    std::map<uint32_t, std::vector<uint8_t>> chunks;
};

// A file that is absent or empty ends the program with status 2, so callers can rely on at least
// one byte.
std::vector<uint8_t> Image(const std::string& dir, const char* name)
{
    std::ifstream f(dir + "/" + name, std::ios::binary);
    std::vector<uint8_t> v((std::istreambuf_iterator<char>(f)), {});
    if (v.empty()) {
        std::fprintf(stderr, "emulator_bench: cannot read %s/%s\n", dir.c_str(), name);
        std::exit(2);
    }
    return v;
}

// Needs at least one value, which main ensures by raising the runs to 1. For an even count it
// gives the upper of the middle two.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

// Starts an image the way the board's Go does; returns the core.
void Prepare(Core& core, BenchMemory& m, bool arm, uint32_t load)
{
    // An ARM image is entered at its first byte with a stack set here. A Cortex-M image begins
    // with its vector table: the first word is the stack pointer, the second the entry address.
    if (arm) {
        core.Set(Reg::Psr, 0xD3);
        core.Set(Reg::Pc, load);
        core.Set(Reg::Lr, kMonitorReturn);
        core.Set(Reg::Sp, 0x00204000);
    } else {
        core.Set(Reg::Sp, m.Word(load));
        core.Set(Reg::Pc, m.Word(load + 4));
        // Bit 0 of a return address marks Thumb state, the only one a Cortex-M has. The breakpoint
        // below is set on the address without it.
        core.Set(Reg::Lr, kMonitorReturn | 1);
    }
    // An image that returns from its entry code arrives here and stops, which is how CrcSeconds
    // knows that the applet is done.
    core.AddBreakpoint(kMonitorReturn);
}

// Seconds for `budget` instructions of the fill application's endless loop.
double LoopSeconds(const std::string& dir, const char* kind, uint64_t budget, uint64_t step)
{
    CoreKind k;
    KindByName(kind, k);
    const bool arm = k.isa == Isa::Arm;
    const uint32_t load = arm ? ARM_LOAD : CORTEX_M_LOAD, data = arm ? ARM_DATA : CORTEX_M_DATA;
    BenchMemory m;
    std::vector<uint8_t> image = Image(dir, arm ? "fill_arm.bin" : "fill_cortex_m.bin");
    m.Write(load, image.data(), image.size());
    // The image finds its parameters in the mailbox: the address of the data, then its length in
    // bytes. They have to be there before the core starts.
    m.Word(MAILBOX_AT(load), data);
    m.Word(MAILBOX_AT(load) + 4, 64);
    Core core(k, m, Limits{budget, 600000});
    Prepare(core, m, arm, load);
    const Clock::time_point t0 = Clock::now();
    Outcome o;
    // A step of 0 runs straight to the budget, while 1000 comes back after each thousand
    // instructions, so the two timings differ by the cost of the returns.
    do o = core.Step(step);
    while (o.stop == Stop::Running);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The loop is endless, so only the spent budget is a proper end; any other stop would make the
    // time meaningless.
    if (o.stop != Stop::Budget) {
        std::fprintf(stderr, "emulator_bench: the loop ended with %s\n", StopName(o.stop));
        std::exit(1);
    }
    return s;
}

// Seconds for the CRC applet over 64 KiB; its instruction count by steps of one.
double CrcSeconds(const std::string& dir, const char* kind, uint64_t* instructions)
{
    CoreKind k;
    KindByName(kind, k);
    const bool arm = k.isa == Isa::Arm;
    const uint32_t load = arm ? ARM_LOAD : CORTEX_M_LOAD, data = arm ? ARM_DATA : CORTEX_M_DATA;
    // Builds the same start state in each memory it is given, so the timed run and the two
    // counting runs execute the same instructions.
    auto fresh = [&](BenchMemory& m) {
        std::vector<uint8_t> image = Image(dir, arm ? "crc32_arm.bin" : "crc32_cortex_m.bin");
        m.Write(load, image.data(), image.size());
        std::vector<uint8_t> block(65536);
        for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + (i >> 8));
        m.Write(data, block.data(), block.size());
        m.Word(MAILBOX_AT(load), data);
        m.Word(MAILBOX_AT(load) + 4, uint32_t(block.size()));
    };
    BenchMemory m;
    fresh(m);
    Core core(k, m, {});
    Prepare(core, m, arm, load);
    const Clock::time_point t0 = Clock::now();
    Outcome o = core.Step(0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (o.stop != Stop::Breakpoint) std::exit(1);
    if (instructions) {
        // Whole steps of 1000, then single ones: the exact count.
        BenchMemory m2;
        fresh(m2);
        Core counted(k, m2, {});
        Prepare(counted, m2, arm, load);
        // Counts only steps that ran in full. An applet of 2500 instructions leaves n at 2000, as
        // the third step meets the breakpoint.
        uint64_t n = 0;
        while (counted.Step(1000).stop == Stop::Running) n += 1000;
        // The second core has already run past n, so a new one is brought to that point and goes
        // on singly.
        BenchMemory m3;
        fresh(m3);
        Core exact(k, m3, {});
        Prepare(exact, m3, arm, load);
        // Without the check, an n of 0 would run the applet to its end, since a step of 0 has no
        // bound.
        if (n) exact.Step(n);
        while (exact.Step(1).stop == Stop::Running) ++n;
        *instructions = n;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: emulator_bench FIRMWARE_DIR [runs]\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Text that is no number gives 0 and is raised to 1, because Median needs a value.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const uint64_t kLoop = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200000000;
    std::printf("%-44s %14s %10s\n", "emulated core (native, median of runs)", "figure", "seconds");
    for (const char* kind : {"cortex-m4", "arm9"}) {
        for (uint64_t step : {uint64_t(0), uint64_t(1000)}) {
            std::vector<double> t;
            for (int i = 0; i < runs; ++i) t.push_back(LoopSeconds(dir, kind, kLoop, step));
            const double s = Median(t);
            // The budget over the median time, in millions: 200 million instructions in 2 seconds
            // show as 100.0 M/s.
            std::printf("%-44s %10.1f M/s %10.3f\n",
                        (std::string(kind) + (step ? " loop, steps of 1000" : " loop, one run")).c_str(),
                        kLoop / s / 1e6, s);
        }
    }
    // A byte takes ten bits on the line with its start and stop bits, so 11520 bytes pass per
    // second and 64 KiB need about 5.69 seconds.
    const double line = 65536.0 / (115200 / 10.0);  // seconds of 64 KiB on a 115200-baud line
    for (const char* kind : {"cortex-m4", "arm9"}) {
        uint64_t instructions = 0;
        std::vector<double> t;
        // The count is the same in each run and costs two more passes over the applet, so only the
        // first run asks for it; those passes lie outside the measured time.
        for (int i = 0; i < runs; ++i) t.push_back(CrcSeconds(dir, kind, i == 0 ? &instructions : nullptr));
        const double s = Median(t);
        std::printf("%-44s %10llu ins %10.4f\n", (std::string(kind) + " CRC-32 applet, 64 KiB").c_str(),
                    static_cast<unsigned long long>(instructions), s);
        std::printf("%-44s %10.1f M/s\n", "  its instructions per second", instructions / s / 1e6);
        std::printf("%-44s %10.0f x   %10.3f\n", "  faster than 64 KiB on a 115200-baud line", line / s, line);
    }
    return 0;
}
