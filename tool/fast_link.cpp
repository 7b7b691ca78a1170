// The tool's FastLink over fastlink's LoaderLink: the port opened by the
// link itself, the loader greeted and a rate settled.
#include "tool/fast_link.h"

#include "fastlink/loader_link.h"

namespace {

class LoaderFastLink final : public FastLink {
public:
    LoaderFastLink(std::unique_ptr<fastlink::LoaderLink> link, uint32_t baud) : m_link(std::move(link)), m_baud(baud) {}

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
        if (!progress) return {};
        auto last = std::make_shared<uint32_t>(0);
        return [progress, last](uint32_t done) {
            const uint32_t step = done - *last;
            *last = done;
            if (step != 0) progress(step);
        };
    }
    template <typename Call>
    static void Guard(Call call)
    {
        try {
            call();
        } catch (const fastlink::LinkError& e) {
            throw FastLinkError{e.message};
        }
    }

    std::unique_ptr<fastlink::LoaderLink> m_link;
    uint32_t m_baud;
};

}  // namespace

std::vector<uint32_t> DefaultFastRates() { return fastlink::DefaultRates(); }

std::unique_ptr<FastLink> OpenLoaderLink(const std::string& port, const std::vector<uint32_t>& rates,
                                         const std::function<void(const std::string&)>& say)
{
    fastlink::LinkError why;
    std::unique_ptr<fastlink::LoaderLink> link = fastlink::LoaderLink::Open(port, &why);
    if (!link) throw FastLinkError{why.message};
    try {
        link->Hello();
        const uint32_t baud = link->Negotiate(rates, say);
        return std::make_unique<LoaderFastLink>(std::move(link), baud);
    } catch (const fastlink::LinkError& e) {
        throw FastLinkError{e.message};
    }
}
