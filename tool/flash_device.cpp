/*
 * Turns the flash options and the chip's identity into a FlashTarget, and gives the flashing code
 * a link and a progress reporter for the line's device. Check() loads what the user named before a
 * device is needed; Resolve() then opens the transfer path and fills each open choice from the
 * chip. A FlashSession built after that picks one of two links: plain DLL calls, or the loader's
 * own protocol. Both report a failed transfer as a ToolError, which the runner relies on to word a
 * time-out.
 */
#include "tool/flash_device.h"

#include "automation/device_name.h"
#include "automation/errors.h"
#include "tool/device.h"
#include "tool/flash_builtin.h"
#include "tool/output.h"

namespace {

// The longest a run may take before the DLL gives up waiting: a serial read
// notices a silent board after 0.6 s, a USB read after 10 s (4.5 s with the
// long time-outs); a probe run is bounded by the time-out set for it, up to
// the DLL's own limit of 10 minutes.
constexpr uint32_t kSerialRunLimitMs = 400;
constexpr uint32_t kUsbRunLimitMs = 8000;
constexpr uint32_t kUsbLongRunLimitMs = 4000;
constexpr uint32_t kProbeRunLimitMs = 10u * 60u * 1000u;
// A probe run's wait is counted in polls of the core; 10 us is a fast poll.
constexpr uint64_t kProbePollsPerMs = 100;
constexpr uint64_t kProbeDefaultPolls = 9472, kProbePollsPerUnit = 500;
// The loader waits for a run as long as asked; the board's watchdog (3 s
// from the start of a run on the simulated boards) bounds it.
constexpr uint32_t kLoaderRunLimitMs = 2000;
// Added to a run's own time before the loader's GO gives up: a run of 2000 ms is waited for 3000
// ms, the watchdog's 3 s.
constexpr uint32_t kLoaderRunMarginMs = 1000;

}  // namespace

class FlashSession::DeviceLink final : public FlashLink {
public:
    explicit DeviceLink(Context& c) : m_c(c) {}
    ~DeviceLink() override
    {
        // The time-out is set on the DLL session, not on this object, so the line's own value goes
        // back in unless it was the last one set.
        if (m_units != Given()) m_c.device.session().JlinkTimeout(Given());
    }

    void Write(uint32_t address, const uint8_t* data, uint32_t size) override
    {
        // In this link only writes look for an interrupt. Each runner call starts with a mailbox
        // write, so a stop takes effect between runs and not while the target is in the middle of
        // an erase.
        m_c.StopIfInterrupted();
        m_c.device.Check(m_c.device.session().WriteBlock(m_c.device.Handle(), address, data, size),
                         "writing " + std::to_string(size) + " bytes at " + Hex32(address));
    }
    void Read(uint32_t address, uint8_t* data, uint32_t size) override
    {
        m_c.device.Check(m_c.device.session().ReadBlock(m_c.device.Handle(), address, data, size),
                         "reading " + std::to_string(size) + " bytes at " + Hex32(address));
    }
    uint32_t ReadWord(uint32_t address) override
    {
        uint32_t value = 0;
        m_c.device.Check(m_c.device.session().Read(m_c.device.Handle(), address, 32, value),
                         "reading " + Hex32(address));
        return value;
    }
    void Go(uint32_t address) override
    {
        m_c.device.CheckRun(m_c.device.session().Go(m_c.device.Handle(), address), "starting the runner at " + Hex32(address));
    }
    uint32_t RunLimitMs() const override
    {
        switch (KindOfDeviceName(m_c.device.Name())) {
            case DeviceKind::Probe:
                return kProbeRunLimitMs;
            case DeviceKind::BootUsb:
                return m_c.options.usbCommType.value_or(0) == 1 ? kUsbLongRunLimitMs : kUsbRunLimitMs;
            case DeviceKind::PlainPort:
                break;
        }
        return kSerialRunLimitMs;
    }
    void CoverRun(uint32_t ms) override
    {
        if (KindOfDeviceName(m_c.device.Name()) != DeviceKind::Probe) return;
        // Worked out in 64 bits, since ms times 100 can pass 32. With 0 units the wait is 9472
        // polls and each unit adds 500, rounded up: 94 ms is 9400 polls and needs 0 units, 1000 ms
        // is 100000 polls and needs (100000 - 9472 + 499) / 500 = 182.
        const uint64_t polls = uint64_t{ms} * kProbePollsPerMs;
        uint64_t units = polls > kProbeDefaultPolls ? (polls - kProbeDefaultPolls + kProbePollsPerUnit - 1) / kProbePollsPerUnit : 0;
        // Never below what the line asked for, so a user's longer time-out stays in force for
        // short runs.
        units = std::max<uint64_t>(units, static_cast<uint64_t>(Given()));
        const int wanted = static_cast<int>(std::min<uint64_t>(units, 0x7FFFFFFF));
        if (wanted == m_units) return;
        m_c.device.session().JlinkTimeout(wanted);
        m_units = wanted;
    }

private:
    int Given() const { return std::max(0, m_c.options.runTimeout.value_or(0)); }
    Context& m_c;
    // The last value given to the DLL; -1 means none yet and differs from all that Given() can
    // return, so the first CoverRun on a probe is not skipped.
    int m_units = -1;
};

// The same over the loader's link: its GO runs the runner and answers when
// the runner has returned.
class FlashSession::OverLoader final : public FlashLink {
public:
    OverLoader(Context& c, FastLink& link) : m_c(c), m_link(link) {}

    void Write(uint32_t address, const uint8_t* data, uint32_t size) override
    {
        m_c.StopIfInterrupted();
        Do("writing " + std::to_string(size) + " bytes at " + Hex32(address),
           [&] { m_link.Write(address, data, size, {}); });
    }
    void Read(uint32_t address, uint8_t* data, uint32_t size) override
    {
        Do("reading " + std::to_string(size) + " bytes at " + Hex32(address),
           [&] { m_link.Read(address, data, size, {}); });
    }
    uint32_t ReadWord(uint32_t address) override { return m_c.device.ReadWord(address, "reading " + Hex32(address)); }
    void Go(uint32_t address) override
    {
        // The wait comes from the last CoverRun, which therefore has to come before Go.
        Do("starting the runner at " + Hex32(address), [&] { m_link.Go(address, m_runMs + kLoaderRunMarginMs); });
    }
    uint32_t RunLimitMs() const override { return kLoaderRunLimitMs; }
    void CoverRun(uint32_t ms) override { m_runMs = ms; }

private:
    template <typename Call>
    void Do(const std::string& what, Call call)
    {
        // Runner::Run catches ToolError alone, so a loader error has to change type here to be
        // reported as a run that did not return.
        try {
            call();
        } catch (const FastLinkError& e) {
            throw ToolError{kExitTransfer, what + " over the loader: " + e.message};
        }
    }
    Context& m_c;
    FastLink& m_link;
    uint32_t m_runMs = 0;
};

class FlashSession::Progressing final : public FlashReporter {
public:
    explicit Progressing(Context& c) : m_c(c) {}
    void Begin(const std::string& phase, uint64_t total) override
    {
        // A fresh Progress for each phase; Advance and End use it unchecked, so both need a Begin
        // before them.
        m_progress = std::make_unique<Progress>(phase, total, m_c.io.err, m_c.io.errTerminal, m_c.Quiet(), m_c.io.clock);
    }
    void Advance(uint64_t bytes) override { m_progress->Advance(bytes); }
    TransferFigures End() override
    {
        const TransferFigures f = m_progress->Finish();
        m_progress.reset();
        return f;
    }
    void Note(const std::string& text) override { m_c.output.Verbose(text); }

private:
    Context& m_c;
    std::unique_ptr<Progress> m_progress;
};

FlashSession::FlashSession(Context& context) : m_reporter(std::make_unique<Progressing>(context))
{
    // Asked once: the loader's link has to be open by now, which is why Resolve comes before the
    // session.
    if (FastLink* fast = context.device.Fast())
        m_link = std::make_unique<OverLoader>(context, *fast);
    else
        m_link = std::make_unique<DeviceLink>(context);
}

FlashSession::~FlashSession() = default;
FlashLink& FlashSession::Link() { return *m_link; }
FlashReporter& FlashSession::Reporter() { return *m_reporter; }

void FlashOptions::Add(CLI::App& command)
{
    command.add_option("--algo", m_algoPath,
                       "flash algorithm (CMSIS-Pack .FLM); default: the built-in one for the chip's identity");
    command.add_option("--ram", m_ramText,
                       "RAM for the algorithm, the runner and the buffers, ADDR:SIZE (default: the chip's)");
    command.add_option("--core", m_coreText, "cortex-m or arm (default: the chip's, else the algorithm's code)")
        ->check(CLI::IsMember({"cortex-m", "arm"}));
}

// Fills m_algorithm and m_ram, the only form in which Resolve sees --algo and --ram, so it has to
// run first.
void FlashOptions::Check()
{
    if (m_algoPath) {
        try {
            m_algorithm = LoadFlashAlgorithm(*m_algoPath);
        } catch (const FileError& e) {
            throw ToolError{kExitFile, e.what()};
        }
    }
    if (m_ramText) {
        m_ram = ParseRamWindow(*m_ramText);
        if (!m_ram)
            throw ToolError{kExitUsage, "--ram '" + *m_ramText + "' is not ADDR:SIZE (a word-aligned address, a size)"};
    }
}

std::optional<uint32_t> ReadChipId(Context& c)
{
    // Tries the registers in order and returns the first value that names a known chip; a value
    // FindChip does not know only moves on to the next register.
    for (uint32_t reg : ChipIdRegisters()) {
        const uint32_t value = c.device.ReadWord(reg, "reading the chip identity at " + Hex32(reg));
        if (FindChip(value)) return value;
    }
    return std::nullopt;
}

FlashTarget FlashOptions::Resolve(Context& c, bool identityAlways)
{
    FlashTarget t;
    c.device.OpenTransfer();
    // With both the algorithm and the RAM given, the identity is not read unless asked for and
    // chip stays null, so the core then comes from --core or the algorithm's code.
    if (identityAlways || !Complete()) {
        t.chipId = ReadChipId(c);
        if (t.chipId) t.chip = FindChip(*t.chipId);
    }
    // The user's file wins over the chip's built-in algorithm, so --algo also serves a chip that
    // is not known, as long as --ram is given too.
    if (m_algorithm) {
        t.algorithm = *m_algorithm;
    } else {
        if (!t.chip)
            throw ToolError{kExitUsage, "the chip is not one korvo knows (no known flash controller answered): give its "
                                        "flash algorithm with --algo FILE and its RAM with --ram ADDR:SIZE"};
        const std::string file = BuiltinFile(t.chip->algorithm);
        if (file.empty())
            throw ToolError{kExitUsage, std::string("this korvo was built without the built-in algorithm ") +
                                            t.chip->algorithm + " (arm-none-eabi-gcc was missing); give one with --algo"};
        try {
            t.algorithm = ParseFlashAlgorithm(std::string("built-in ") + t.chip->algorithm, file);
        } catch (const FileError& e) {
            throw ToolError{kExitFile, e.what()};
        }
    }
    if (m_ram) {
        t.ram = *m_ram;
    } else if (t.chip) {
        t.ram = t.chip->ram;
    } else {
        throw ToolError{kExitUsage, "the chip is not one korvo knows: give the RAM the algorithm may use with --ram ADDR:SIZE"};
    }
    if (m_coreText)
        t.core = *m_coreText == "arm" ? CoreKind::Arm : CoreKind::CortexM;
    else if (t.chip)
        t.core = t.chip->core;
    else
        t.core = t.algorithm.thumb ? CoreKind::CortexM : CoreKind::Arm;
    c.output.Verbose("flash algorithm " + t.algorithm.origin + ": " + t.algorithm.deviceName + ", " + FlashRange(t.algorithm));
    return t;
}

// End() is one past the last byte, so base 0 and size 0x80000 give 0x00000000-0x0007FFFF.
std::string FlashRange(const FlashAlgorithm& a) { return Hex32(a.base) + "-" + Hex32(a.End() - 1); }
