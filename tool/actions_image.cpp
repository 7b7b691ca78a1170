// load and verify: images to and from target memory.
#include "tool/device.h"
#include "tool/image_argument.h"
#include "tool/output.h"
#include "tool/transfer.h"

namespace {

void AddImage(LineTraffic& t, const Image& image)
{
    // Segments are counted one by one at their own addresses, so gaps between them add nothing.
    // One call stands for one pass over the image.
    for (const Segment& s : image.segments) t.Add(s.address, s.data.size());
}

class Load final : public Action {
public:
    explicit Load(CLI::App& app)
    {
        auto* load = app.add_subcommand("load", "load an image (raw, Intel HEX, S-record, ELF32), verify, start it");
        m_file.Add(*load, "raw, ihex, srec or elf (default: by extension or content)");
        load->add_flag("--no-verify", m_noVerify, "do not read the image back");
        load->add_option("--go", m_goText,
                         "start the image afterwards, at ADDR or at its entry (on Cortex-M its vector table)")
            ->expected(0, 1);
    }

    void Check() override
    {
        // This read must come before the next line, which may take the start address from the
        // image, and before Traffic and Run, which use the image without reading it.
        m_file.Read();
        // Without --go, m_goAt stays unset and Run starts nothing. A bare --go leaves an empty
        // text and takes the image's own start; --go 0x20001000 goes through Number instead.
        if (m_goText) m_goAt = m_goText->empty() ? DefaultGoAddress(m_file.image()) : Number(*m_goText, "--go address");
    }

    void Traffic(LineTraffic& t) const override
    {
        // The write is one pass and the read-back a second, so an image of 1000 bytes counts as
        // 2000, or as 1000 with --no-verify.
        for (int pass = m_noVerify ? 1 : 2; pass > 0; --pass) AddImage(t, m_file.image());
    }

    void Run(Context& c) override
    {
        const Image& image = m_file.image();
        c.device.OpenTransfer();
        c.output.Verbose(std::string("loading ") + FormatName(image.format) + " image " + m_file.Path() + ": " +
                         std::to_string(image.segments.size()) + " segment(s), " + std::to_string(image.Bytes()) +
                         " bytes");
        const TransferFigures written = WriteImage(c, image);
        std::optional<TransferFigures> verified;
        // With --no-verify this stays empty, which later gives "verify": null, "verified": false
        // and "not verified" in the summary.
        if (!m_noVerify) verified = VerifyImage(c, image);
        // Reported before the start, so that a start that fails hides nothing.
        json result{{"command", "load"}, {"device", c.device.Name()}};
        result.update(m_file.Describe());
        // Bytes count once although they cross the line twice, while the times add up: 1000 bytes
        // written in 2 s and verified in 1 s are reported as 1000 bytes in 3 s.
        const TransferFigures total{written.bytes, written.seconds + (verified ? verified->seconds : 0)};
        result.update(FiguresJson(total));
        result["write"] = FiguresJson(written);
        result["verify"] = verified ? FiguresJson(*verified) : json(nullptr);
        result["verified"] = verified.has_value();
        result["go"] = nullptr;
        result["link"] = c.device.LinkRecord();
        c.output.Summary("loaded " + FiguresText(written) + ", " +
                         (verified ? "verified " + TimeText(*verified) : std::string("not verified")));
        if (m_goAt) {
            // The result is handed over with "go" still null; the address is filled in only once
            // CheckRun has returned.
            c.output.Partial(result);
            c.StopIfInterrupted();
            c.output.Verbose("starting at " + Hex32(*m_goAt));
            // The transfer used OpenTransfer, but the start goes through the session and its
            // handle, so Open comes first here, as in the go command.
            c.device.Open();
            c.device.CheckRun(c.device.session().Go(c.device.Handle(), *m_goAt), "starting at " + Hex32(*m_goAt));
            result["go"] = *m_goAt;
            c.output.Summary("started at " + Hex32(*m_goAt));
        }
        if (c.options.json) c.output.Emit(result);
    }

private:
    ImageArgument m_file;
    bool m_noVerify = false;
    std::optional<std::string> m_goText;  // empty when --go names no address
    std::optional<uint32_t> m_goAt;
};

class Verify final : public Action {
public:
    explicit Verify(CLI::App& app)
    {
        m_file.Add(*app.add_subcommand("verify", "compare target memory with an image"), "raw, ihex, srec or elf");
    }

    void Check() override { m_file.Read(); }
    void Traffic(LineTraffic& t) const override { AddImage(t, m_file.image()); }

    void Run(Context& c) override
    {
        c.device.OpenTransfer();
        const TransferFigures figures = VerifyImage(c, m_file.image());
        if (c.options.json) {
            json result{{"command", "verify"}, {"device", c.device.Name()}};
            result.update(m_file.Describe());
            result.update(FiguresJson(figures));
            // Set without a test: this relies on VerifyImage returning only when memory matches, a
            // mismatch leaving by an exception.
            result["verified"] = true;
            result["link"] = c.device.LinkRecord();
            c.output.Emit(result);
            return;
        }
        c.output.Summary("verified " + FiguresText(figures) + ": they match");
    }

private:
    ImageArgument m_file;
};

}  // namespace

// CLI11 options keep references to the action's members, so the action needs a fixed address until
// parsing is done. The heap object keeps it even when the pointer is moved.
std::unique_ptr<Action> AddLoad(CLI::App& app) { return std::make_unique<Load>(app); }
std::unique_ptr<Action> AddVerify(CLI::App& app) { return std::make_unique<Verify>(app); }
