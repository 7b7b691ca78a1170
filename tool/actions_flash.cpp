// flash, erase, blank-check and info: the board's flash, through a flash
// algorithm run on the target by the resident runner.
#include <cstdio>

#include "tool/device.h"
#include "tool/flash_device.h"
#include "tool/image_argument.h"
#include "tool/output.h"

namespace {

// A phase without figures reads as "0.00 s"; 1.234 seconds reads as "1.23 s".
std::string Seconds(const std::optional<TransferFigures>& f)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", f ? f->seconds : 0.0);
    return text;
}

// A phase without figures has no key at all, rather than a null. The table points at the report's
// own optionals, hence the double dereference: once to the optional, once to its figures.
json PhasesJson(const FlashReport& r)
{
    json phases = json::object();
    const std::pair<const char*, const std::optional<TransferFigures>*> all[] = {
        {"read", &r.read}, {"erase", &r.erase}, {"program", &r.program}, {"verify", &r.verify}};
    for (const auto& [name, figures] : all)
        if (*figures) phases[name] = FiguresJson(**figures);
    return phases;
}

// Common to the JSON results of flash, erase and blank-check. Without an identity chip_id is left
// out here, while info writes it as null.
json TargetJson(const FlashTarget& t)
{
    json j{{"algorithm", t.algorithm.origin},
           {"flash_device", t.algorithm.deviceName},
           {"flash_base", t.algorithm.base},
           {"flash_size", t.algorithm.size}};
    if (t.chipId) j["chip_id"] = *t.chipId;
    return j;
}

// Everything a flash command needs once the device is open.
struct Prepared {
    FlashTarget target;
    RamPlan ram;
};

// Resolve() has to come first, because the RAM plan is worked out from the RAM and the algorithm
// of the resolved target.
Prepared Prepare(Context& c, FlashOptions& options)
{
    Prepared p{options.Resolve(c), {}};
    p.ram = PlanRam(p.target.ram, p.target.algorithm);
    return p;
}

// The ADDR LEN pair of erase and blank-check.
struct RangeArguments {
    // The texts record what was given; the numbers below are meaningful only after Read(), or once
    // BlankCheck::Run() has filled in the whole flash.
    std::optional<std::string> address, length;
    uint32_t at = 0, bytes = 0;

    void Add(CLI::App& command)
    {
        command.add_option("ADDR", address, "address");
        command.add_option("LEN", length, "bytes");
    }
    bool AnyGiven() const { return address || length; }
    bool BothGiven() const { return address && length; }
    // Dereferences both texts, so it may be called only when BothGiven() is true. Bad text throws
    // a usage error from Number() or Size().
    void Read()
    {
        at = Number(*address, "address");
        bytes = Size(*length, "length");
    }
    // The end shown is the last byte inside the range: 0x08000000 with 0x4000 bytes ends at
    // 0x08003FFF.
    std::string Text() const { return Hex32(at) + "-" + Hex32(at + bytes - 1); }
};

// Check() reads the image that Traffic() and Run() then use, so neither works without it.
class Flash final : public Action {
public:
    // CLI11 keeps references to the members bound here and writes them while parsing, so the
    // object must stay at one address until then.
    explicit Flash(CLI::App& app)
    {
        auto* flash = app.add_subcommand("flash", "program an image into the board's flash, verify it, start it");
        m_file.Add(*flash, "raw, ihex, srec or elf (default: by extension or content)");
        m_options.Add(*flash);
        flash->add_option("--erase", m_erase, "auto: the sectors the image touches (default), chip, none")
            ->check(CLI::IsMember({"auto", "chip", "none"}));
        flash->add_option("--verify", m_verify, "crc: a CRC-32 on the target (default), readback, none")
            ->check(CLI::IsMember({"crc", "readback", "none"}));
        flash->add_option("--go", m_goText, "start the image afterwards, at ADDR or where load --go would")
            ->expected(0, 1);
    }

    void Check() override
    {
        m_file.Read();
        m_options.Check();
        // Known without the board: refused before it is even opened.
        if (m_options.Complete()) CheckFlashImage(m_file.image(), m_options.Algorithm(), m_options.Ram());
        // An empty text stands for --go without ADDR and takes the address derived from the image;
        // any other text must be a number. Without --go, m_goAt stays empty and Run() starts
        // nothing.
        if (m_goText) m_goAt = m_goText->empty() ? DefaultGoAddress(m_file.image()) : Number(*m_goText, "--go address");
    }

    void Traffic(LineTraffic& t) const override
    {
        // A segment of 4096 bytes at 0x08000000 adds 4096 to the byte count and the range
        // 0x08000000 to 0x08001000, end excluded.
        for (const Segment& s : m_file.image().segments) t.Add(s.address, s.data.size());
        m_options.Traffic(t);
    }

    void Run(Context& c) override
    {
        const Image& image = m_file.image();
        c.device.OpenTransfer();
        // Taken after OpenTransfer(), so the reported seconds leave that call out but include
        // resolving the target and planning its RAM.
        const double start = c.io.clock();
        const Prepared p = Prepare(c, m_options);
        // Needed although Check() has the same test: that one is skipped when the options are
        // incomplete, and the algorithm and RAM are then known only from Prepare().
        CheckFlashImage(image, p.target.algorithm, p.target.ram);
        // Declared before the Flasher, which is given its link and reporter, so that it is
        // destroyed after it.
        FlashSession session(c);
        Flasher flasher(session.Link(), p.target.algorithm, p.ram, p.target.core, session.Reporter());
        // The parser admits only auto, chip and none, so the last branch means auto; the verify
        // mode below falls through to crc in the same way.
        const EraseMode erase = m_erase == "chip" ? EraseMode::Chip : m_erase == "none" ? EraseMode::None : EraseMode::Auto;
        const VerifyMode verify =
            m_verify == "readback" ? VerifyMode::Readback : m_verify == "none" ? VerifyMode::None : VerifyMode::Crc;
        const FlashReport r = flasher.Flash(image, erase, verify);
        // The time and the link record are both taken before the start step, so neither reflects
        // the Open() and Go() calls made for it.
        const double seconds = c.io.clock() - start;
        const json link = c.device.LinkRecord();
        if (m_goAt) {
            c.output.Verbose("starting at " + Hex32(*m_goAt));
            c.device.Open();
            c.device.CheckRun(c.device.session().Go(c.device.Handle(), *m_goAt), "starting at " + Hex32(*m_goAt));
        }
        if (c.options.json) {
            json result{{"command", "flash"}, {"device", c.device.Name()}};
            result.update(m_file.Describe());
            result.update(TargetJson(p.target));
            result["erase"] = m_erase;
            result["verify"] = m_verify;
            result["sectors_erased"] = r.sectorsErased;
            result["pages_programmed"] = r.pagesProgrammed;
            result["runner_calls"] = r.calls;
            result["bytes"] = image.Bytes();
            result["seconds"] = seconds;
            result["phases"] = PhasesJson(r);
            result["go"] = m_goAt ? json(*m_goAt) : json(nullptr);
            result["link"] = link;
            c.output.Emit(result);
            return;
        }
        char line[400];
        // The temporary strings behind the c_str() calls live until this call ends, so their
        // pointers must not be kept beyond it.
        std::snprintf(line, sizeof line,
                      "flashed %u bytes in %.2f s: erased %u sector(s) in %s, programmed %u page(s) %s, %s",
                      image.Bytes(), seconds, r.sectorsErased, Seconds(r.erase).c_str(), r.pagesProgrammed,
                      r.program ? TimeText(*r.program).c_str() : "", 
                      verify == VerifyMode::None ? "not verified"
                      : verify == VerifyMode::Crc ? ("verified by CRC-32 in " + Seconds(r.verify)).c_str()
                                                  : ("verified by reading back in " + Seconds(r.verify)).c_str());
        c.output.Summary(line);
        if (m_goAt) c.output.Summary("started at " + Hex32(*m_goAt));
    }

private:
    ImageArgument m_file;
    FlashOptions m_options;
    // Run() turns these words into modes and also writes them unchanged into the JSON result. A
    // new word needs a place in the IsMember list and in the choice in Run().
    std::string m_erase = "auto", m_verify = "crc";
    std::optional<std::string> m_goText;
    std::optional<uint32_t> m_goAt;
};

// Erases either a range or the whole chip. Check() makes sure that exactly one of them was asked
// for, so Run() can tell from m_chip alone whether m_range is filled.
class Erase final : public Action {
public:
    explicit Erase(CLI::App& app)
    {
        auto* erase = app.add_subcommand("erase", "erase the sectors holding ADDR..ADDR+LEN-1, or the whole chip");
        m_range.Add(*erase);
        erase->add_flag("--chip", m_chip, "erase the whole chip");
        m_options.Add(*erase);
    }

    void Check() override
    {
        // The first half rejects --chip together with a range (true == true) and neither of them
        // (false == false). ADDR without LEN passes it, as m_chip is false and AnyGiven() true,
        // and is caught by the second half.
        if (m_chip == m_range.AnyGiven() || (!m_chip && !m_range.BothGiven()))
            throw ToolError{kExitUsage, "erase takes ADDR and LEN, or --chip"};
        if (!m_chip) m_range.Read();
        m_options.Check();
    }
    void Traffic(LineTraffic& t) const override { m_options.Traffic(t); }

    void Run(Context& c) override
    {
        const Prepared p = Prepare(c, m_options);
        // The range can be checked only now, as the algorithm with its base and size comes from
        // Prepare(). A chip erase has no range to check.
        if (!m_chip) CheckFlashRange(m_range.at, m_range.bytes, p.target.algorithm);
        FlashSession session(c);
        Flasher flasher(session.Link(), p.target.algorithm, p.ram, p.target.core, session.Reporter());
        const FlashReport r = m_chip ? flasher.EraseChip() : flasher.Erase(m_range.at, m_range.bytes);
        if (c.options.json) {
            json result{{"command", "erase"}, {"device", c.device.Name()}};
            result.update(TargetJson(p.target));
            result["chip"] = m_chip;
            // After a chip erase m_range still holds zeros, so address and length are left out
            // rather than reported as 0.
            if (!m_chip) result.update(json{{"address", m_range.at}, {"length", m_range.bytes}});
            result["sectors_erased"] = r.sectorsErased;
            result["phases"] = PhasesJson(r);
            result["link"] = c.device.LinkRecord();
            c.output.Emit(result);
            return;
        }
        c.output.Summary(m_chip ? "erased the chip (" + FlashRange(p.target.algorithm) + ") in " + Seconds(r.erase)
                                : "erased " + std::to_string(r.sectorsErased) + " sector(s) holding " + m_range.Text() +
                                      " in " + Seconds(r.erase));
    }

private:
    RangeArguments m_range;
    bool m_chip = false;
    FlashOptions m_options;
};

class BlankCheck final : public Action {
public:
    explicit BlankCheck(CLI::App& app)
    {
        auto* check = app.add_subcommand("blank-check", "check that flash holds the erased value (default: all of it)");
        m_range.Add(*check);
        m_options.Add(*check);
    }

    void Check() override
    {
        if (m_range.AnyGiven() != m_range.BothGiven())
            throw ToolError{kExitUsage, "blank-check takes ADDR and LEN together, or neither"};
        if (m_range.BothGiven()) m_range.Read();
        m_options.Check();
    }
    void Traffic(LineTraffic& t) const override { m_options.Traffic(t); }

    void Run(Context& c) override
    {
        const Prepared p = Prepare(c, m_options);
        const FlashAlgorithm& a = p.target.algorithm;
        // Without arguments the whole flash is checked; its base and size are known only once the
        // target is resolved. From here on Text() and the JSON result show the filled-in range.
        if (!m_range.BothGiven()) m_range.at = a.base, m_range.bytes = a.size;
        CheckFlashRange(m_range.at, m_range.bytes, a);
        FlashSession session(c);
        Flasher flasher(session.Link(), a, p.ram, p.target.core, session.Reporter());
        const auto first = flasher.BlankCheck(m_range.at, m_range.bytes);
        const std::string range = m_range.Text();
        // Flash that is not blank ends the command by a throw in both output modes, so the JSON
        // result below can state "blank" as true.
        if (first) {
            char text[160];
            std::snprintf(text, sizeof text, "%s is not blank: %s does not hold the erased value 0x%02X",
                          range.c_str(), Hex32(*first).c_str(), a.erased);
            throw ToolError{kExitVerify, text, {{"address", *first}}};
        }
        if (c.options.json) {
            json result{{"command", "blank-check"}, {"device", c.device.Name()}};
            result.update(TargetJson(p.target));
            result.update(json{{"address", m_range.at}, {"length", m_range.bytes}, {"blank", true}});
            result["link"] = c.device.LinkRecord();
            c.output.Emit(result);
            return;
        }
        c.output.Summary(range + " is blank");
    }

private:
    RangeArguments m_range;
    FlashOptions m_options;
};

class Info final : public Action {
public:
    explicit Info(CLI::App& app)
    {
        auto* info = app.add_subcommand("info", "the chip's identity and the flash its algorithm describes");
        m_options.Add(*info);
    }

    void Check() override { m_options.Check(); }

    void Run(Context& c) override
    {
        c.device.Open();
        const std::optional<uint32_t> id = ReadChipId(c);
        const KnownChip* chip = id ? FindChip(*id) : nullptr;
        std::optional<FlashTarget> t;
        std::optional<RamPlan> ram;
        // The target is resolved only if the chip is known or the options are complete. Both t and
        // ram are set here together, so testing t is enough before ram is dereferenced below.
        if (chip || m_options.Complete()) {
            t = m_options.Resolve(c, true);
            ram = PlanRam(t->ram, t->algorithm);
        }
        if (c.options.json) {
            json result{{"command", "info"}, {"device", c.device.Name()}};
            result["chip_id"] = id ? json(*id) : json(nullptr);
            result["chip"] = chip ? json(chip->name) : json(nullptr);
            if (t) {
                const FlashAlgorithm& a = t->algorithm;
                json sectors = json::array();
                // Folds neighbours of equal size into one entry: sizes 16K, 16K, 64K, 16K give
                // counts 2, 1, 1, since only adjacent sectors merge. As n starts at 1, i moves on
                // in each round and the loop ends.
                for (size_t i = 0; i < a.sectors.size();) {
                    size_t n = 1;
                    while (i + n < a.sectors.size() && a.sectors[i + n].size == a.sectors[i].size) ++n;
                    sectors.push_back(json{{"address", a.sectors[i].address}, {"size", a.sectors[i].size}, {"count", n}});
                    i += n;
                }
                result["algorithm"] = a.origin;
                result["regions"] = json::array({json{{"name", a.deviceName},
                                                      {"base", a.base},
                                                      {"size", a.size},
                                                      {"page_size", a.pageSize},
                                                      {"erased", a.erased},
                                                      {"program_timeout_ms", a.programTimeoutMs},
                                                      {"erase_timeout_ms", a.eraseTimeoutMs},
                                                      {"sectors", sectors}}});
                result["ram"] = json{{"address", t->ram.address}, {"size", t->ram.size}, {"buffer", ram->bufferSize}};
            }
            c.output.Emit(result);
            return;
        }
        std::ostream& out = c.io.out;
        out << "chip identity  " << (id ? Hex32(*id) + " (" + chip->name + ")" : "unknown: no known flash controller answered") << '\n';
        // Not an error: the identity line is already out, and the command ends normally without
        // the flash details.
        if (!t) {
            out << "algorithm      none built in for this chip; give one with --algo FILE --ram ADDR:SIZE\n";
            return;
        }
        const FlashAlgorithm& a = t->algorithm;
        char line[200];
        out << "algorithm      " << a.origin << '\n';
        out << "flash          " << a.deviceName << '\n';
        std::snprintf(line, sizeof line, "               %s, %u KiB, pages of %u bytes, erased 0x%02X\n",
                      FlashRange(a).c_str(), a.size / 1024, a.pageSize, a.erased);
        out << line;
        out << "sectors        " << a.Layout() << '\n';
        std::snprintf(line, sizeof line, "time-outs      program %u ms a page, erase %u ms a sector\n",
                      a.programTimeoutMs, a.eraseTimeoutMs);
        out << line;
        std::snprintf(line, sizeof line, "RAM            %s-%s, buffer of %u bytes at %s\n", Hex32(t->ram.address).c_str(),
                      Hex32(t->ram.End() - 1).c_str(), ram->bufferSize, Hex32(ram->buffer).c_str());
        out << line;
    }

private:
    FlashOptions m_options;
};

}  // namespace

// The constructor registers the subcommand, and the caller gets ownership of the action. Being on
// the heap, it keeps its address when the pointer is moved, which the option bindings need.
std::unique_ptr<Action> AddFlash(CLI::App& app) { return std::make_unique<Flash>(app); }
std::unique_ptr<Action> AddErase(CLI::App& app) { return std::make_unique<Erase>(app); }
std::unique_ptr<Action> AddBlankCheck(CLI::App& app) { return std::make_unique<BlankCheck>(app); }
std::unique_ptr<Action> AddInfo(CLI::App& app) { return std::make_unique<Info>(app); }
