#pragma once
// Flashing on the line's device: the options the flash commands share
// (--algo, --ram, --core), which algorithm and RAM a target gets (the
// built-in one chosen by the chip identity, or the user's), the link over
// the DLL's methods, and progress per phase.
#include <memory>
#include <optional>
#include <string>

#include "tool/action.h"
#include "tool/flash_sequence.h"

struct FlashTarget {
    std::optional<uint32_t> chipId;
    const KnownChip* chip = nullptr;
    FlashAlgorithm algorithm;
    RamWindow ram;
    CoreKind core = CoreKind::CortexM;
};

class FlashOptions {
public:
    // Adds --algo, --ram and --core to a command.
    void Add(CLI::App& command);
    // Reads the algorithm file and the RAM option; no device needed.
    void Check();
    bool Complete() const { return m_algorithm && m_ram; }
    // Both given on the command line: what they are, before any device.
    const FlashAlgorithm& Algorithm() const { return *m_algorithm; }
    const RamWindow& Ram() const { return *m_ram; }
    // The RAM given with --ram: the line's transfers touch it.
    void Traffic(LineTraffic& t) const
    {
        if (m_ram) t.Add(m_ram->address, m_ram->size, false);
    }
    // Opens the device for transfers (the loader's link when the line takes
    // it) and reads the chip identity where the algorithm or the RAM is
    // still open.
    FlashTarget Resolve(Context& context, bool identityAlways = false);

private:
    std::optional<std::string> m_algoPath, m_ramText, m_coreText;
    std::optional<FlashAlgorithm> m_algorithm;
    std::optional<RamWindow> m_ram;
};

// Reads the controller's identity register, or nothing when no known
// controller answers.
std::optional<uint32_t> ReadChipId(Context& context);

// The line's device as a FlashLink (the loader's link when it is open), with progress; puts the probe's run
// time-out back as the line gave it when done.
class FlashSession {
public:
    explicit FlashSession(Context& context);
    ~FlashSession();
    FlashLink& Link();
    FlashReporter& Reporter();

private:
    class DeviceLink;
    class OverLoader;
    class Progressing;
    std::unique_ptr<FlashLink> m_link;
    std::unique_ptr<Progressing> m_reporter;
};

// Stands for the flash's name in messages: "the flash 0x00000000-0x0007FFFF".
std::string FlashRange(const FlashAlgorithm& algorithm);
