#pragma once
// Runs korvo-board-sim for a test and reads its wire log.
#include <sys/types.h>

#include <string>
#include <vector>

class BoardSim {
public:
    // mode "serial" or "usb"; extra arguments such as {"--fault", "silent"}.
    explicit BoardSim(const std::string& mode, std::vector<std::string> extra = {}, unsigned baud = 0);
    ~BoardSim();
    BoardSim(const BoardSim&) = delete;
    BoardSim& operator=(const BoardSim&) = delete;

    bool Ready() const { return !m_pty.empty(); }
    const std::string& Pty() const { return m_pty; }
    const std::string& Dir() const { return m_dir; }
    int Stop();  // SIGTERM and wait; the exit status

    struct Record {
        std::string kind;  // "RX", "TX" or "EV"
        std::string payload;
    };
    std::vector<Record> Records() const;
    std::string Wire(const std::string& direction) const;
    std::vector<std::string> Events() const;
    bool HasEvent(const std::string& part) const;

private:
    pid_t m_pid = -1;
    std::string m_dir;
    std::string m_log;
    std::string m_pty;
};

// A fresh directory under /tmp, removed with its files when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
