// The fault soak on one link: random transfers of random sizes and
// addresses against a simulator that injects faults, each outcome checked
// against a model of the target memory, the handle's state and the call's
// bound; the link is opened again whenever a failure closed it.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "proof_common.h"

namespace {

// ---- the soak ---------------------------------------------------------------

// A model of the target memory that the soak uses: what was written with
// success, byte by byte; bytes not known are never compared.
class Shadow {
public:
    static constexpr uint32_t kBase = 0x20000000;
    static constexpr uint32_t kSpan = 0x100000 + 0x40000;

    Shadow() : m_data(kSpan), m_known(kSpan, 0) {}
    void Forget(uint32_t address, uint32_t size) { Mark(address, size, nullptr); }
    void ForgetAll() { std::fill(m_known.begin(), m_known.end(), 0); }
    void Store(uint32_t address, const uint8_t* data, uint32_t size) { Mark(address, size, data); }
    // Bytes that differ from what is known.
    uint32_t Differences(uint32_t address, const uint8_t* data, uint32_t size) const
    {
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t at = address - kBase + i;
            if (m_known[at] && m_data[at] != data[i]) ++wrong;
        }
        return wrong;
    }

private:
    void Mark(uint32_t address, uint32_t size, const uint8_t* data)
    {
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t at = address - kBase + i;
            m_known[at] = data != nullptr;
            if (data != nullptr) m_data[at] = data[i];
        }
    }
    std::vector<uint8_t> m_data;
    std::vector<uint8_t> m_known;
};

struct SoakOptions {
    std::string kind;
    std::string name;
    long count = 100;
    double seconds = 600;
    uint32_t seed = 1;
    std::string scenario;  // probe only: the substitute library's scenario file
};

enum class Op { WriteData, ReadData, ReadInt, WriteInt, Go };

const char* OpName(Op op)
{
    switch (op) {
    case Op::WriteData: return "write_data";
    case Op::ReadData: return "read_data";
    case Op::ReadInt: return "read_int";
    case Op::WriteInt: return "write_int";
    default: return "go";
    }
}

class Soak {
public:
    Soak(IKORVODLL* object, const SoakOptions& options)
        : m_object(object), m_options(options), m_random(options.seed), m_kind(KindOf(options.kind))
    {
    }

    int Run()
    {
        const double start = NowMs();
        long consecutiveOpenFailures = 0;
        while (m_transfers < m_options.count && NowMs() - start < m_options.seconds * 1000) {
            if (m_handle == 0) {
                if (!Reopen()) {
                    if (++consecutiveOpenFailures > 50) {
                        Counter("gave_up_opening", 1);
                        break;
                    }
                    Sleep(200);
                    continue;
                }
                consecutiveOpenFailures = 0;
            }
            Transfer();
            // The probe's faults change only with a new scenario, read at the
            // next scan: so the probe link is closed and opened again now and then.
            if (m_kind == LinkKind::Probe && m_handle != 0 && ++m_sinceOpen >= kProbeTransfersPerScenario) {
                m_object->QN37Boot_Close(m_handle);
                m_handle = 0;
            }
        }
        if (m_handle != 0) Timed("close", bounds::CloseUs(Timeouts()), [&] { m_object->QN37Boot_Close(m_handle); });
        Print(NowMs() - start);
        return 0;
    }

private:
    // Which faults each link can show for what it is: the soak never relies on
    // a write that the protocol does not acknowledge (raw USB blocks, single
    // values on the monitor), so such writes are only checked by reading back.
    bool Allows(Op op) const
    {
        switch (m_kind) {
        case LinkKind::Serial: return op == Op::WriteData || op == Op::ReadData || op == Op::ReadInt;
        case LinkKind::Usb: return op == Op::WriteData || op == Op::ReadData || op == Op::ReadInt;
        default: return true;
        }
    }

    const PortTimeouts& Timeouts() const { return m_kind == LinkKind::Usb ? kUsbDefaultTimeouts : kSerialTimeouts; }

    bool Reopen()
    {
        if (m_kind == LinkKind::Probe) NewProbeFaults();
        std::vector<std::string> names;
        Timed("scan", 30e6, [&] { names = ScanNames(m_object); });
        int handle = -1;
        std::vector<uint8_t> name(m_options.name.begin(), m_options.name.end());
        name.push_back(0);
        const uint64_t bound = m_kind == LinkKind::Probe ? kProbeConnectUs
                                                         : bounds::OpenUs(Timeouts(), m_kind == LinkKind::Serial) +
                                                               bounds::CloseUs(Timeouts());
        Timed("open", bound, [&] { m_object->QN37Boot_Open(name.data(), &handle); });
        ++m_opens;
        if (handle == 0 || handle == -1) {
            ++m_openFailures;
            return false;
        }
        m_handle = handle;
        m_sinceOpen = 0;
        return true;
    }

    // A fresh scenario for the substitute library, read at the next scan: it
    // starts its target afresh, so nothing is known of the memory.
    void NewProbeFaults()
    {
        m_failRead = m_failWrite = {0, 0};
        m_runNeverHalts = false;
        const uint32_t window = Shadow::kSpan - 0x10000;
        std::string text = "# round " + std::to_string(++m_rounds) + "\n[probe 4711]\nfamily = 3\n";
        char line[96];
        // Ranges of up to 256 KiB: about one probe transfer in six meets one.
        if (Chance(0.4)) {
            const uint32_t first = Shadow::kBase + Below(window);
            m_failRead = {first, first + Below(0x40000)};
            std::snprintf(line, sizeof line, "fail_read = 0x%08X-0x%08X\n", m_failRead.first, m_failRead.second);
            text += line;
        }
        if (Chance(0.4)) {
            const uint32_t first = Shadow::kBase + Below(window);
            m_failWrite = {first, first + Below(0x40000)};
            std::snprintf(line, sizeof line, "fail_write = 0x%08X-0x%08X\n", m_failWrite.first, m_failWrite.second);
            text += line;
        }
        if (Chance(0.3)) {
            m_runNeverHalts = true;
            text += "go_return_after = never\n";
        }
        WriteUnixFile(m_options.scenario, text);
        m_shadow.ForgetAll();
    }

    static bool Touches(std::pair<uint32_t, uint32_t> range, uint32_t address, uint32_t size)
    {
        return size != 0 && range.second != 0 && address <= range.second && address + size - 1 >= range.first;
    }

    void Transfer()
    {
        Op op;
        do {
            const double pick = Uniform();
            op = pick < 0.42 ? Op::WriteData : pick < 0.84 ? Op::ReadData : pick < 0.92 ? Op::ReadInt
                 : pick < 0.97 ? Op::WriteInt : Op::Go;
        } while (!Allows(op));
        // Sizes spread over every order of magnitude up to 256 KiB.
        uint32_t size = static_cast<uint32_t>(std::pow(2.0, Uniform() * 18.0)) - 1;
        // On USB a block of a multiple of 64 bytes ends with a lone byte read,
        // a reply that noise of one byte could replace unseen.
        if (m_kind == LinkKind::Usb && size % 64 == 0) ++size;
        if (op == Op::ReadInt || op == Op::WriteInt || op == Op::Go) size = 4;
        uint32_t address = Shadow::kBase + Below(Shadow::kSpan - 0x40000);
        if (size == 4 && op != Op::WriteData && op != Op::ReadData) address &= ~3u;

        std::vector<uint8_t> data(size);
        for (uint8_t& byte : data) byte = static_cast<uint8_t>(m_random() >> 24);
        int err = -1;
        int value = 0;
        const uint64_t bound = Bound(op, size);
        switch (op) {
        case Op::WriteData:
            Timed(OpName(op), bound, [&] {
                m_object->QN37Boot_Write_Data(m_handle, static_cast<int>(address), data.data(),
                                              static_cast<int>(size), &err);
            });
            break;
        case Op::ReadData:
            // Filled with what no target holds here, so that a byte left unread shows.
            std::fill(data.begin(), data.end(), 0xA5);
            Timed(OpName(op), bound, [&] {
                m_object->QN37Boot_Read_Data(m_handle, static_cast<int>(address), data.data(),
                                             static_cast<int>(size), &err);
            });
            break;
        case Op::ReadInt:
            Timed(OpName(op), bound, [&] { m_object->QN37Boot_Read_Int(m_handle, &value, static_cast<int>(address), &err); });
            std::memcpy(data.data(), &value, 4);
            break;
        case Op::WriteInt:
            std::memcpy(&value, data.data(), 4);
            Timed(OpName(op), bound, [&] { m_object->QN37Boot_Write_Int(m_handle, value, static_cast<int>(address), &err); });
            break;
        case Op::Go:
            Timed(OpName(op), bound, [&] { m_object->QN37Boot_Go(m_handle, static_cast<int>(address), &err); });
            break;
        }
        ++m_transfers;
        m_bytes += size;
        const bool writes = op == Op::WriteData || op == Op::WriteInt;
        const bool reads = op == Op::ReadData || op == Op::ReadInt;
        if (m_kind == LinkKind::Probe) {
            if (reads && Touches(m_failRead, address, size)) Counter("fault probe-read", 1);
            if (writes && Touches(m_failWrite, address, size)) Counter("fault probe-write", 1);
            if (op == Op::Go && m_runNeverHalts) Counter("fault run-never-halts", 1);
        }
        if (err == 0) {
            if (reads) {
                const uint32_t wrong = m_shadow.Differences(address, data.data(), size);
                if (wrong != 0) {
                    ++m_silentCorruptions;
                    Report("silent corruption", op, address, size, wrong);
                }
            }
            if (writes) {
                // A write the target refused, reported as done, is a corruption too.
                if (m_kind == LinkKind::Probe && Touches(m_failWrite, address, size)) {
                    ++m_silentCorruptions;
                    Report("refused write reported done", op, address, size, 0);
                    m_shadow.Forget(address, size);
                } else {
                    m_shadow.Store(address, data.data(), size);
                }
            }
            if (op == Op::Go && m_runNeverHalts) {
                ++m_silentCorruptions;
                Report("a run that never returned reported done", op, address, size, 0);
            }
            return;
        }
        if (writes) m_shadow.Forget(address, size);
        ++m_failures[err];
        if (err != kCodeBlockTransfer && err != kCodeLink) {
            ++m_wrongCodes;
            Report("code outside 61444 and 61445", op, address, size, static_cast<uint32_t>(err));
        }
        // Where the handle stands now, asked without touching the link: a
        // misaligned read is refused before any I/O, open or not.
        int state = -1;
        int ignored = 0;
        m_object->QN37Boot_Read_Int(m_handle, &ignored, static_cast<int>(Shadow::kBase + 1), &state);
        const bool open = state == kCodeMisaligned;
        if (!open && state != kCodeBadHandle) {
            ++m_wrongStates;
            Report("handle neither open nor closed after a failure", op, address, size, static_cast<uint32_t>(state));
        }
        if (err == kCodeBlockTransfer && !open) {
            ++m_wrongStates;
            Report("61444 closed the link", op, address, size, 0);
        }
        if (!open) {
            ++m_closedByFailure;
            m_handle = 0;
        }
    }

    uint64_t Bound(Op op, uint32_t size) const
    {
        if (m_kind == LinkKind::Probe) return op == Op::Go ? kProbeRunUs : kProbeCallUs;
        const PortTimeouts& t = Timeouts();
        // A failing call also closes the link.
        const uint64_t close = bounds::CloseUs(t);
        switch (op) {
        case Op::WriteData:
            return close + (m_kind == LinkKind::Usb ? bounds::UsbBlockUs(t, size) : bounds::SerialBlockUs(t, size, false));
        case Op::ReadData:
            return close + (m_kind == LinkKind::Usb ? bounds::UsbBlockUs(t, size) : bounds::SerialBlockUs(t, size, true));
        case Op::ReadInt: return close + bounds::ScalarReadUs(t);
        case Op::WriteInt: return close + bounds::ScalarWriteUs(t);
        default: return close + bounds::GoUs(t);
        }
    }

    template <typename Call>
    void Timed(const char* what, double boundUs, Call call)
    {
        const double start = NowMs();
        call();
        const double tookUs = (NowMs() - start) * 1000;
        if (tookUs > boundUs) {
            ++m_overBound;
            std::printf("OVER_BOUND %s %.0f ms bound %.0f ms\n", what, tookUs / 1000, boundUs / 1000);
        }
        if (tookUs / boundUs > m_worstRatio) {
            m_worstRatio = tookUs / boundUs;
            m_worst = std::string(what) + " " + std::to_string(static_cast<long>(tookUs / 1000)) + " ms of " +
                      std::to_string(static_cast<long>(boundUs / 1000)) + " ms";
        }
    }

    void Report(const char* what, Op op, uint32_t address, uint32_t size, uint32_t detail)
    {
        std::printf("PROBLEM %s: %s at 0x%08X size %u (%u)\n", what, OpName(op), address, size, detail);
        std::fflush(stdout);
    }

    void Counter(const std::string& name, long add) { m_counters[name] += add; }

    void Print(double elapsedMs) const
    {
        std::printf("KIND %s\n", m_options.kind.c_str());
        std::printf("TRANSFERS %ld\n", m_transfers);
        std::printf("BYTES %llu\n", static_cast<unsigned long long>(m_bytes));
        std::printf("OPENS %ld\n", m_opens);
        std::printf("OPEN_FAILURES %ld\n", m_openFailures);
        long failures = 0;
        for (const auto& f : m_failures) {
            std::printf("FAILED %d %ld\n", f.first, f.second);
            failures += f.second;
        }
        std::printf("FAILURES %ld\n", failures);
        std::printf("CLOSED_BY_FAILURE %ld\n", m_closedByFailure);
        std::printf("SILENT_CORRUPTIONS %ld\n", m_silentCorruptions);
        std::printf("WRONG_CODES %ld\n", m_wrongCodes);
        std::printf("WRONG_STATES %ld\n", m_wrongStates);
        std::printf("OVER_BOUND %ld\n", m_overBound);
        std::printf("WORST_CALL %s\n", m_worst.c_str());
        for (const auto& c : m_counters) std::printf("COUNT %s %ld\n", c.first.c_str(), c.second);
        std::printf("SECONDS %.1f\n", elapsedMs / 1000);
        std::fflush(stdout);
    }

    double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(m_random); }
    bool Chance(double p) { return Uniform() < p; }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(m_random() % n); }

    // A probe call has no time-out of its own; a connection waits three
    // times at most 3 s; a run polls at most 9472 times.
    static constexpr uint64_t kProbeCallUs = 10000000;
    static constexpr uint64_t kProbeConnectUs = 15000000;
    static constexpr uint64_t kProbeRunUs = 3000000 + 9472 * 1000;
    static constexpr long kProbeTransfersPerScenario = 20;

    IKORVODLL* m_object;
    SoakOptions m_options;
    std::mt19937 m_random;
    LinkKind m_kind;
    Shadow m_shadow;
    int m_handle = 0;
    long m_sinceOpen = 0;
    long m_transfers = 0, m_opens = 0, m_openFailures = 0, m_closedByFailure = 0;
    long m_silentCorruptions = 0, m_wrongCodes = 0, m_wrongStates = 0, m_overBound = 0, m_rounds = 0;
    uint64_t m_bytes = 0;
    std::map<int, long> m_failures;
    std::map<std::string, long> m_counters;
    double m_worstRatio = 0;
    std::string m_worst = "none";
    std::pair<uint32_t, uint32_t> m_failRead{0, 0}, m_failWrite{0, 0};
    bool m_runNeverHalts = false;
};

}  // namespace

int RunSoak(IKORVODLL* object, int argc, char** argv)
{
    SoakOptions options;
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--kind") options.kind = value;
        else if (key == "--name") options.name = value;
        else if (key == "--count") options.count = std::atol(value.c_str());
        else if (key == "--seconds") options.seconds = std::atof(value.c_str());
        else if (key == "--seed") options.seed = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        else if (key == "--scenario") options.scenario = value;
        else Fail("soak: unknown option " + key);
    }
    if (options.name.empty()) Fail("soak: --name is required");
    if (KindOf(options.kind) == LinkKind::Probe && options.scenario.empty()) Fail("soak: a probe needs --scenario");
    return Soak(object, options).Run();
}
