/*
 * Counts the bytes of one transfer, shows how far it is and returns the figures at the end.
 * Advance adds to the count and decides whether it is time to show anything; Show draws either the
 * bar or a plain line. Finish and the destructor share m_barDrawn, so a drawn bar gets exactly one
 * closing line feed whether the transfer succeeds or not.
 */
#include "tool/progress.h"

#include <chrono>
#include <cstdio>

Clock SteadyClock()
{
    return [] {
        using namespace std::chrono;
        // The origin of this clock is arbitrary, so only differences between two readings mean
        // anything; changes to the system time do not disturb it.
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
}

std::string Rate(double bytesPerSecond)
{
    char text[32];
    if (bytesPerSecond >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    else if (bytesPerSecond >= 1024.0)
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    return text;
}

// m_start reads m_clock, which works because the class declares m_clock first; members are
// initialised in the order of declaration.
Progress::Progress(std::string label, uint64_t total, std::ostream& out, bool terminal, bool quiet, Clock clock)
    : m_label(std::move(label)),
      m_total(total),
      m_out(out),
      m_terminal(terminal),
      m_quiet(quiet),
      m_clock(std::move(clock)),
      m_start(m_clock())
{
}

void Progress::Advance(uint64_t bytes)
{
    m_done += bytes;
    // The count is updated before this return, since Finish needs it even when nothing is shown.
    if (m_quiet) return;
    const double now = m_clock();
    if (now - m_start < kQuietSpell) return;
    // With calls at 0.5, 1.1, 1.6 and 2.2 seconds, plain lines appear at 1.1 and 2.2. A negative
    // m_lastShown means none was shown yet; a terminal redraws on every call.
    if (!m_terminal && m_lastShown >= 0 && now - m_lastShown < kLineSpell) return;
    Show(now);
}

void Progress::Show(double now)
{
    const double elapsed = now - m_start;
    const double rate = elapsed > 0 ? m_done / elapsed : 0;
    // An empty transfer counts as complete, which also avoids dividing by zero. 1536 of 4096 bytes
    // give 37 percent, and 11 of the 30 bar cells are filled.
    const unsigned percent = m_total ? static_cast<unsigned>(m_done * 100 / m_total) : 100;
    const double left = rate > 0 ? (m_total - m_done) / rate : 0;
    char tail[96];
    std::snprintf(tail, sizeof tail, "%llu/%llu bytes %3u%% %s %.0f s left", static_cast<unsigned long long>(m_done),
                  static_cast<unsigned long long>(m_total), percent, Rate(rate).c_str(), left);
    if (m_terminal) {
        constexpr unsigned kWidth = 30;
        const unsigned filled = percent * kWidth / 100;
        // The carriage return redraws over the old bar, and the trailing spaces cover the end of a
        // slightly longer one.
        m_out << '\r' << m_label << " [" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] "
              << tail << "   " << std::flush;
        m_barDrawn = true;
    } else {
        m_out << m_label << ": " << tail << '\n' << std::flush;
    }
    m_lastShown = now;
}

Progress::~Progress()
{
    if (m_barDrawn) m_out << '\n' << std::flush;
}

TransferFigures Progress::Finish()
{
    const double now = m_clock();
    if (m_barDrawn) {
        // Draws the final state, as the last Advance may not have been the last word on time; a
        // transfer that never drew a bar stays silent here.
        Show(now);
        m_out << '\n' << std::flush;
        m_barDrawn = false;
    }
    return TransferFigures{m_done, now - m_start};
}
