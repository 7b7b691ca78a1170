#pragma once
// Progress of one transfer. Nothing shows for the first second; then a bar
// redrawn in place on a terminal, or a plain line about once a second
// otherwise. Finish() returns the figures for the summary.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

using Clock = std::function<double()>;  // seconds, monotonic
Clock SteadyClock();

struct TransferFigures {
    uint64_t bytes = 0;
    double seconds = 0;
    double BytesPerSecond() const { return seconds > 0 ? bytes / seconds : 0; }
};

class Progress {
public:
    Progress(std::string label, uint64_t total, std::ostream& out, bool terminal, bool quiet, Clock clock);
    // A bar left by a transfer that failed ends its line.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Advance(uint64_t bytes);
    TransferFigures Finish();

    static constexpr double kQuietSpell = 1.0;  // seconds before anything shows
    static constexpr double kLineSpell = 1.0;   // seconds between plain lines

private:
    void Show(double now);

    std::string m_label;
    uint64_t m_total;
    uint64_t m_done = 0;
    std::ostream& m_out;
    bool m_terminal, m_quiet;
    Clock m_clock;
    double m_start;
    double m_lastShown = -1;
    bool m_barDrawn = false;
};

// "11.2 KiB/s" and the like.
std::string Rate(double bytesPerSecond);
