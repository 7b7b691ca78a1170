#pragma once
// The loader's link as the tool uses it: framed, compressed, checked
// transfers over a plain serial port at the loader's rate (fastlink/
// underneath), behind an interface so that the command layer's tests can
// stand in for the board.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct FastFigures {
    uint64_t sent = 0, received = 0;  // line bytes, frames and all
    uint64_t payload = 0;             // data bytes moved
    uint64_t frames = 0, resent = 0;
    double seconds = 0;               // spent in transfers
};

// What a link's failure says: one sentence. `unanswered`: the loader did not
// answer at the link's rate (a lower one may still hold), not a port that
// failed or a request the loader refused.
struct FastLinkError {
    std::string message;
    bool unanswered = false;
};

class FastLink {
public:
    // Bytes the target has confirmed since the last call; it may throw
    // (Ctrl-C) between blocks.
    using Progress = std::function<void(uint32_t)>;
    virtual ~FastLink() = default;
    // The rate the link settled at; 0 when no faster rate held.
    virtual uint32_t Baud() const = 0;
    // Each block is inflated on the target and its CRC-32 checked there.
    virtual void Write(uint32_t address, const uint8_t* data, uint32_t size, const Progress& progress) = 0;
    virtual void Read(uint32_t address, uint8_t* out, uint32_t size, const Progress& progress) = 0;
    virtual uint32_t Crc32(uint32_t address, uint32_t size) = 0;
    // Runs code as the monitor's G does and returns its r0.
    virtual uint32_t Go(uint32_t address, uint32_t timeoutMs) = 0;
    // Hands the board back to its monitor at 115200 baud.
    virtual void Return() = 0;
    // Moves to the next lower of the rates tried that holds, saying each
    // step; 0 when none does (the link stays at its rate).
    virtual uint32_t StepDown(const std::function<void(const std::string&)>& say) = 0;
    virtual FastFigures Figures() const = 0;
};

// Opens the port, greets the loader at 115200 baud and tries the rates in
// order, saying each step that fails through `say`. Throws FastLinkError
// when the loader does not answer at all.
using FastLinkOpener = std::function<std::unique_ptr<FastLink>(
    const std::string& port, const std::vector<uint32_t>& rates, const std::function<void(const std::string&)>& say)>;

// The real one, over fastlink/.
std::unique_ptr<FastLink> OpenLoaderLink(const std::string& port, const std::vector<uint32_t>& rates,
                                         const std::function<void(const std::string&)>& say);
// The rates tried when --baud names none, fastest first.
std::vector<uint32_t> DefaultFastRates();
