#pragma once
// The value each board gets after its image (--stamp ADDR:FORMAT): a 32-bit
// word, from a counter in the order the boards are taken, or from a CSV file
// of "device,value" lines.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

class Stamp {
public:
    // Parses the option's text and reads a CSV file; throws ToolError.
    explicit Stamp(const std::string& spec);

    uint32_t Address() const { return m_address; }
    // The value of the next board taken; throws ToolError when a CSV file
    // has no line for the device.
    uint32_t Take(const std::string& device);

private:
    uint32_t m_address = 0;
    std::optional<uint64_t> m_next;  // the counter; none with a CSV file
    std::map<std::string, uint32_t> m_values;
    std::string m_file;
};
