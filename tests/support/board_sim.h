#pragma once
// Runs korvo-board-sim for a test: one board on a pty of its own, with its
// wire log in a directory of its own, stopped when the object goes.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_files.h"

class BoardSim {
public:
    // The simulator's options, e.g. {"--mode", "usb", "--baud", "0"}; the
    // log option is added. Ready() tells whether it came up.
    explicit BoardSim(std::vector<std::string> options);
    ~BoardSim();
    BoardSim(const BoardSim&) = delete;
    BoardSim& operator=(const BoardSim&) = delete;

    bool Ready() const { return !m_pty.empty(); }
    // What the simulator printed when it did not come up.
    const std::string& StartOutput() const { return m_startOutput; }
    const std::string& Pty() const { return m_pty; }
    const std::string& Dir() const { return m_dir.Path(); }
    const std::string& LogPath() const { return m_log; }
    bool Running() const { return m_pid > 0; }

    // SIGTERM, and waits until it has exited, its log complete: the exit
    // status, 128 + the signal that ended it, or -1 when it was not running.
    int Stop();

    struct Record {
        std::string kind;  // "RX", "TX" or "EV"
        std::string payload;
    };
    // The log. While the board runs, it is first asked to write out
    // everything it has done (SIGUSR1) and its word is awaited, so that
    // nothing the host has received, nor anything the board has taken in, is
    // missing; throws when no word comes.
    std::vector<Record> Records();
    // Every byte of one direction ("RX" or "TX"), in order.
    std::string Wire(const std::string& direction);
    std::vector<std::string> Events();
    bool HasEvent(const std::string& part);

private:
    void AwaitLog();
    // The next line on the simulator's stdout within `ms`; false at its end
    // or at the deadline.
    bool NextLine(std::string& line, int ms);

    TempDir m_dir;
    std::string m_log;
    std::string m_pty;
    std::string m_startOutput;
    std::string m_pending;  // stdout read past the last whole line
    pid_t m_pid = -1;
    int m_out = -1;  // the simulator's stdout
};

// Parses a korvo-board-sim log; a last line without its newline (a run still
// being written) counts as a whole record.
std::vector<BoardSim::Record> ParseBoardLog(const std::string& text);
