// The tool's FastLink over fastlink's LoaderLink: the port opened by the
// link itself, the loader greeted and a rate settled.
#include "tool/fast_link.h"

#include "fastlink/loader_link.h"

namespace {

// fastlink says "the loader did not answer COMMAND after N tries at R baud"
// when no good answer came.
FastLinkError Failure(const fastlink::LinkError& e)
{
    // The start of the message is the only sign of a silent loader: if fastlink words it
    // differently, `unanswered` stays false.
    return FastLinkError{e.message, e.message.rfind("the loader did not answer ", 0) == 0};
}

// Forwards to LoaderLink, with each call that can fail on the line run through Guard, so callers
// see FastLinkError alone for link failures. The rates stay as first given; only m_baud moves.
class LoaderFastLink final : public FastLink {
public:
    LoaderFastLink(std::unique_ptr<fastlink::LoaderLink> link, uint32_t baud, std::vector<uint32_t> rates)
        : m_link(std::move(link)), m_baud(baud), m_rates(std::move(rates))
    {
    }

    uint32_t Baud() const override { return m_baud; }
    void Write(uint32_t address, const uint8_t* data, uint32_t size, const Progress& progress) override
    {
        Guard([&] { m_link->Write(address, data, size, Steps(progress)); });
    }
    void Read(uint32_t address, uint8_t* out, uint32_t size, const Progress& progress) override
    {
        Guard([&] { m_link->Read(address, out, size, Steps(progress)); });
    }
    uint32_t Crc32(uint32_t address, uint32_t size) override
    {
        uint32_t crc = 0;
        Guard([&] { crc = m_link->Crc32(address, size); });
        return crc;
    }
    uint32_t Go(uint32_t address, uint32_t timeoutMs) override
    {
        uint32_t r0 = 0;
        Guard([&] { r0 = m_link->Go(address, timeoutMs); });
        return r0;
    }
    void Return() override
    {
        Guard([&] { m_link->Return(); });
    }
    uint32_t StepDown(const std::function<void(const std::string&)>& say) override
    {
        // Strictly lower rates, in their given order: with 921600, 460800 and 230400 at 460800,
        // only 230400 is tried. At rate 0 nothing is lower, so the result is 0.
        std::vector<uint32_t> lower;
        for (uint32_t r : m_rates)
            if (r < m_baud) lower.push_back(r);
        if (lower.empty()) return 0;
        uint32_t held = 0;
        Guard([&] { held = m_link->Negotiate(lower, say); });
        if (held != 0) m_baud = held;
        return held;
    }
    FastFigures Figures() const override
    {
        const fastlink::LinkFigures& f = m_link->Figures();
        FastFigures figures;
        figures.sent = f.lineBytesSent;
        figures.received = f.lineBytesReceived;
        figures.payload = f.payloadBytes;
        figures.frames = f.frames;
        figures.resent = f.resent;
        figures.seconds = f.seconds;
        return figures;
    }

private:
    // The link counts what is done so far; the tool's progress takes steps.
    static std::function<void(uint32_t)> Steps(const Progress& progress)
    {
        // Calling an empty std::function throws, so an empty one is passed on instead of a wrapper
        // around it.
        if (!progress) return {};
        // Shared, because std::function may be copied and all copies must count from the same
        // total. Each transfer gets a new counter.
        auto last = std::make_shared<uint32_t>(0);
        return [progress, last](uint32_t done) {
            // Totals of 4096 and then 10240 are reported as steps of 4096 and 6144; a repeated
            // total reports nothing.
            const uint32_t step = done - *last;
            *last = done;
            if (step != 0) progress(step);
        };
    }
    template <typename Call>
    static void Guard(Call call)
    {
        // Other exceptions, such as one thrown by a progress callback on Ctrl-C, pass through
        // Guard unchanged.
        try {
            call();
        } catch (const fastlink::LinkError& e) {
            throw Failure(e);
        }
    }

    std::unique_ptr<fastlink::LoaderLink> m_link;
    uint32_t m_baud;
    std::vector<uint32_t> m_rates;
};

}  // namespace

std::vector<uint32_t> DefaultFastRates() { return fastlink::DefaultRates(); }

std::unique_ptr<FastLink> OpenLoaderLink(const std::string& port, const std::vector<uint32_t>& rates,
                                         const std::function<void(const std::string&)>& say)
{
    fastlink::LinkError why;
    std::unique_ptr<fastlink::LoaderLink> link = fastlink::LoaderLink::Open(port, &why);
    // `unanswered` keeps its default of false: a port that does not open is no reason to try a
    // lower rate.
    if (!link) throw FastLinkError{why.message};
    try {
        link->Hello();
        // The loader must have been greeted before rates are tried. A result of 0 is no failure:
        // the link is still returned, with Baud() giving 0.
        const uint32_t baud = link->Negotiate(rates, say);
        return std::make_unique<LoaderFastLink>(std::move(link), baud, rates);
    } catch (const fastlink::LinkError& e) {
        throw Failure(e);
    }
}
