// read, write and go: memory words and blocks, and starting code.
#include <fstream>

#include "tool/device.h"
#include "tool/output.h"
#include "tool/transfer.h"

namespace {

constexpr uint32_t kDefaultDumpLength = 256;
// This is 67108864 bytes. It bounds the buffer that Run allocates in one piece for the whole
// block.
constexpr uint32_t kMaxReadLength = 64u * 1024 * 1024;

// Works in two modes, chosen by whether m_width is set: one value read through the session, or a
// block read by ReadMemory that goes to standard output, a file, JSON or a hex dump.
class Read final : public Action {
public:
    explicit Read(CLI::App& app)
    {
        auto* read = app.add_subcommand("read", "read memory: a hex dump, a file (-o) or one value (--width)");
        read->add_option("ADDR", m_addressText, "address")->required();
        read->add_option("LEN", m_lengthText, "bytes to read (default 256)");
        read->add_option("--output,-o", m_outputPath, "write the bytes to this file ('-': standard output)");
        read->add_option("--width,-w", m_width, "read one value of 8, 16 or 32 bits")
            ->check(CLI::IsMember({8, 16, 32}));
    }

    void Check() override
    {
        m_address = Number(m_addressText, "address");
        // Value mode returns early, so m_length stays 0 and no file is opened. Traffic and Run
        // therefore test m_width before they use either.
        if (m_width) {
            if (m_lengthText || m_outputPath)
                throw ToolError{kExitUsage, "--width reads one value: give no LEN and no --output"};
            CheckAligned(m_address, *m_width);
            return;
        }
        m_length = m_lengthText ? Size(*m_lengthText, "length") : kDefaultDumpLength;
        if (m_length == 0 || m_length > kMaxReadLength)
            throw ToolError{kExitUsage, "length must be 1 to " + std::to_string(kMaxReadLength) + " bytes"};
        // The sum is taken in 64 bits, since in 32 it would wrap. At 0xFFFFFF00, 256 bytes end
        // exactly at 0x100000000 and pass; 257 bytes are refused.
        if (uint64_t{m_address} + m_length > 0x100000000ull)
            throw ToolError{kExitUsage, "reading " + std::to_string(m_length) + " bytes at " + Hex32(m_address) +
                                            " runs past the end of the address space"};
        // An absent path compares unequal to "-", so no separate test for it is needed here.
        if (m_outputPath == std::string("-")) {
            m_toStdout = true;
        } else if (m_outputPath) {
            // Opened during the check, so that a path that cannot be written ends the line before
            // any command runs. An existing file is emptied at this moment, not when the data
            // arrives.
            m_file.open(*m_outputPath, std::ios::binary | std::ios::trunc);
            if (!m_file) throw ToolError{kExitFile, *m_outputPath + ": cannot be written"};
        }
    }

    void Traffic(LineTraffic& t) const override
    {
        // A single value adds nothing to the traffic from which the line's route is planned.
        if (!m_width) t.Add(m_address, m_length);
    }

    void Run(Context& c) override
    {
        // Tested here and not in Check, because the common options come with the Context, which
        // Check does not receive.
        if (m_toStdout && c.options.json)
            throw ToolError{kExitUsage, "-o - and --json both want standard output: give one of them"};
        if (m_width) {
            c.device.Open();
            return RunValue(c);
        }
        c.device.OpenTransfer();
        // ReadMemory gets no length of its own, so the buffer must already have its full size.
        std::vector<uint8_t> data(m_length);
        const TransferFigures figures = ReadMemory(c, m_address, data);
        const std::string summary =
            "read " + std::to_string(m_length) + " bytes at " + Hex32(m_address) + " " + TimeText(figures);
        if (m_toStdout) {
            c.io.out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
            // Pushes the data out before the summary is issued.
            c.io.out.flush();
            return c.output.Summary(summary + " to standard output", true);
        }
        if (m_file.is_open()) {
            m_file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
            // Closing writes out what the stream still buffers, so a full disk may show only now.
            // A failed write above also leaves the stream in error, so the one test after the
            // close covers both.
            m_file.close();
            if (!m_file) throw ToolError{kExitFile, *m_outputPath + ": cannot be written"};
        }
        if (c.options.json) {
            json result{{"command", "read"}, {"device", c.device.Name()}, {"address", m_address}};
            result.update(FiguresJson(figures));
            result["link"] = c.device.LinkRecord();
            // The JSON document names the file or carries the bytes as hex text, never both.
            if (m_outputPath)
                result["output"] = *m_outputPath;
            else
                result["data"] = HexText(data);
            c.output.Emit(result);
            return;
        }
        if (m_outputPath) return c.output.Summary(summary + " to " + *m_outputPath);
        HexDump(c.io.out, m_address, data);
        c.output.Summary(summary, true);
    }

private:
    // Called only from the branch of Run that found m_width set and opened the device, so it
    // dereferences m_width untested.
    void RunValue(Context& c)
    {
        uint32_t value = 0;
        // The status is checked before value is used; the output below relies on Check not
        // returning after a failed read.
        c.device.Check(c.device.session().Read(c.device.Handle(), m_address, *m_width, value),
                       "reading " + Hex32(m_address));
        if (c.options.json)
            c.output.Emit(json{{"command", "read"},
                               {"device", c.device.Name()},
                               {"address", m_address},
                               {"width", *m_width},
                               {"value", value}});
        else
            c.io.out << Hex32(m_address) << ": " << HexValue(value, *m_width) << '\n';
    }

    std::string m_addressText;
    std::optional<std::string> m_lengthText, m_outputPath;
    // Has no default, because being empty is what selects block mode.
    std::optional<int> m_width;
    uint32_t m_address = 0, m_length = 0;
    std::ofstream m_file;
    bool m_toStdout = false;
};

// Like Go, it leaves Traffic as the base class has it and uses Open, not OpenTransfer.
class Write final : public Action {
public:
    explicit Write(CLI::App& app)
    {
        auto* write = app.add_subcommand("write", "write one value");
        write->add_option("ADDR", m_addressText, "address")->required();
        write->add_option("VALUE", m_valueText, "value")->required();
        write->add_option("--width,-w", m_width, "8, 16 or 32 bits (default 32)")->check(CLI::IsMember({8, 16, 32}));
    }

    void Check() override
    {
        m_address = Number(m_addressText, "address");
        m_value = Number(m_valueText, "value");
        // The width is tested first because shifting a 32-bit value by 32 is undefined. At 8 bits,
        // 0x1FF shifted right by 8 leaves 1 and is refused, while 0xFF leaves 0 and passes.
        if (m_width < 32 && m_value >> m_width != 0)
            throw ToolError{kExitUsage,
                            "value " + m_valueText + " does not fit in " + std::to_string(m_width) + " bits"};
        // Comes before any device access, so an address that does not suit the width stops the
        // whole line and not just this command.
        CheckAligned(m_address, m_width);
    }

    void Run(Context& c) override
    {
        c.device.Open();
        c.device.Check(c.device.session().Write(c.device.Handle(), m_address, m_width, m_value),
                       "writing " + Hex32(m_address));
        if (c.options.json)
            c.output.Emit(json{{"command", "write"},
                               {"device", c.device.Name()},
                               {"address", m_address},
                               {"width", m_width},
                               {"value", m_value}});
        else
            c.output.Summary("wrote " + HexValue(m_value, m_width) + " to " + Hex32(m_address));
    }

private:
    std::string m_addressText, m_valueText;
    // A plain int, unlike the one in Read: here a missing --width means 32 and does not change the
    // mode.
    int m_width = 32;
    uint32_t m_address = 0, m_value = 0;
};

class Go final : public Action {
public:
    explicit Go(CLI::App& app)
    {
        app.add_subcommand("go", "start code at an address")->add_option("ADDR", m_addressText, "address")->required();
    }

    void Check() override { m_address = Number(m_addressText, "address"); }

    void Run(Context& c) override
    {
        c.device.Open();
        // A start is judged by CheckRun, as in load --go, whereas single reads and writes use
        // Check. The success message follows only if it returns.
        c.device.CheckRun(c.device.session().Go(c.device.Handle(), m_address), "starting at " + Hex32(m_address));
        if (c.options.json)
            c.output.Emit(json{{"command", "go"}, {"device", c.device.Name()}, {"address", m_address}});
        else
            c.output.Summary("started at " + Hex32(m_address));
    }

private:
    std::string m_addressText;
    uint32_t m_address = 0;
};

}  // namespace

std::unique_ptr<Action> AddRead(CLI::App& app) { return std::make_unique<Read>(app); }
std::unique_ptr<Action> AddWrite(CLI::App& app) { return std::make_unique<Write>(app); }
std::unique_ptr<Action> AddGo(CLI::App& app) { return std::make_unique<Go>(app); }
