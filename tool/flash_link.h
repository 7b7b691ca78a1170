#pragma once
// What flashing needs of a board: memory and Go, as the DLL gives them on
// every link kind. Failures are thrown as ToolError with the DLL's sentence.
#include <cstdint>

class FlashLink {
public:
    virtual ~FlashLink() = default;
    virtual void Write(uint32_t address, const uint8_t* data, uint32_t size) = 0;
    virtual void Read(uint32_t address, uint8_t* data, uint32_t size) = 0;
    virtual uint32_t ReadWord(uint32_t address) = 0;
    virtual void Go(uint32_t address) = 0;
    // The longest one run may take before the link gives up waiting for it.
    virtual uint32_t RunLimitMs() const = 0;
    // Makes the link wait at least `ms` for the next runs where it can
    // (the probe's run time-out); a no-op elsewhere.
    virtual void CoverRun(uint32_t ms) = 0;
};
