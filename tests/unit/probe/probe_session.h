#pragma once
// A substitute-library scenario with one call log that also receives the
// product's traces ("TRACE text", line breaks shown as \n and \r) and pauses
// ("PAUSE ms"), so that tests can assert the global order.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/pause.h"
#include "base/trace.h"
#include "probe/library_loader.h"

class ProbeSession {
public:
    // `scenario` is the scenario text; the log is set by the session.
    explicit ProbeSession(const std::string& scenario, bool logCalls = true);

    // The log's lines, the simulator's own "#" lines left out.
    std::vector<std::string> Log() const;
    void ClearLog() const;
    const std::string& LogPath() const { return m_log; }

private:
    std::string m_log;
    ScopedTraceObserver m_traces;
    ScopedPauseObserver m_pauses;
};

// The lines from the first one equal to `first` on (empty when none is).
std::vector<std::string> From(const std::vector<std::string>& lines, const std::string& first);
// How many lines are exactly `line`.
size_t CountOf(const std::vector<std::string>& lines, const std::string& line);
// How many lines start with `prefix`.
size_t CountPrefixed(const std::vector<std::string>& lines, const std::string& prefix);
std::vector<std::string> Repeat(const std::string& line, size_t times);
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts);

// The trace of a binding that loaded the substitute library.
std::string LoadedLine();

// Log lines of the substitute for 32-bit reads and writes of the target.
std::string ReadLine(uint32_t address, uint32_t word);
std::string WriteLine(uint32_t address, uint32_t word);
// The line without the data that a read returned.
std::string WithoutData(const std::string& line);

// The substitute library, loaded for real, with its references counted.
class CountedLibrary final : public CGivenProbeLibraryPlaces {
public:
    CountedLibrary();
    ProbeLibrary Load(const std::string& path) override;
    void Release(ProbeLibrary library) override;
    int Held() const { return loads - releases; }

    int loads = 0;
    int releases = 0;
};

// Lists the probes and connects to probe `index` with a pipe of its own;
// the log is cleared after the listing.
struct Connection {
    explicit Connection(const std::string& scenario, int32_t index = 0);
    ~Connection();
    ProbeSession session;
    class CJlinkPipe* pipe;
};
