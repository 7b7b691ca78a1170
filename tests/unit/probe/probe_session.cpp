/*
 * Gives each test a scenario file for the substitute probe library and one log file to check
 * afterwards. The constructor writes the scenario and publishes both paths through environment
 * variables. Traces and pauses of the code under test are appended to the same log, so the tests
 * can compare one ordered list of lines. The helpers below cut and count such lists or build
 * expected lines, and the last two classes count library loads and prepare a pipe for connecting.
 */
#include "probe_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/pause.h"
#include "base/trace.h"
#include "probe/jlink_pipe.h"

namespace {

int g_sessionNumber = 0;

// A new file per session: the substitute starts afresh at the next listing.
std::string NewStem()
{
    ::mkdir(PROBE_TEST_DIR, 0755);
    // The process id keeps test programs that run at the same time apart, and the number separates
    // the sessions within one process.
    return std::string(PROBE_TEST_DIR) + "/" + std::to_string(::getpid()) + "-" + std::to_string(++g_sessionNumber);
}

void AppendLine(const std::string& path, const std::string& line)
{
    // Opened in append mode for each line and written in one call, so lines land at the current
    // end of the file, also after ClearLog has emptied it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

void OnTrace(const char* text, void* context)
{
    std::string line = "TRACE ";
    for (const char* p = text; *p != '\0'; ++p) {
        // Line breaks are spelled out, so one trace stays one line of the log.
        if (*p == '\n')
            line += "\\n";
        else if (*p == '\r')
            line += "\\r";
        else
            line += *p;
    }
    AppendLine(*static_cast<std::string*>(context), line);
}

void OnPause(uint32_t milliseconds, void* context)
{
    AppendLine(*static_cast<std::string*>(context), "PAUSE " + std::to_string(milliseconds));
}

}  // namespace

ProbeSession::ProbeSession(const std::string& scenario, bool logCalls)
    : m_log(NewStem() + ".log"), m_traces(OnTrace, &m_log), m_pauses(OnPause, &m_log)
{
    // Drops the four characters of ".log" to get the common stem.
    const std::string scenarioPath = m_log.substr(0, m_log.size() - 4) + ".scenario";
    std::ofstream(scenarioPath) << scenario << "\n";
    ::unlink(m_log.c_str());
    ::setenv("KORVO_PROBE_SCENARIO", scenarioPath.c_str(), 1);
    // Without call logging the variable is removed, since one left by an earlier session would
    // still name that session's file.
    if (logCalls)
        ::setenv("KORVO_PROBE_LOG", m_log.c_str(), 1);
    else
        ::unsetenv("KORVO_PROBE_LOG");
}

std::vector<std::string> ProbeSession::Log() const
{
    std::vector<std::string> lines;
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);) {
        // Lines starting with '#' are left out of the result; blank lines are kept.
        if (!line.empty() && line[0] == '#') continue;
        lines.push_back(line);
    }
    return lines;
}

void ProbeSession::ClearLog() const { ::truncate(m_log.c_str(), 0); }

// Returns the lines from the first exact match to the end, including the match. Without a match
// the result is empty, so a comparison with expected lines fails.
std::vector<std::string> From(const std::vector<std::string>& lines, const std::string& first)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == first) return std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end());
    return {};
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line)
{
    size_t n = 0;
    for (const std::string& l : lines) n += l == line ? 1 : 0;
    return n;
}

size_t CountPrefixed(const std::vector<std::string>& lines, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

std::vector<std::string> Repeat(const std::string& line, size_t times) { return std::vector<std::string>(times, line); }

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

namespace {
// Lowest byte first, as the word lies in target memory: 0x11223344 gives "44332211".
std::string HexBytes(uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF,
                  word >> 24);
    return text;
}

std::string Hex8(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}
}  // namespace

std::string LoadedLine() { return std::string("TRACE JLinkARM.dll loaded from ") + PROBE_SUBSTITUTE_LIBRARY; }

std::string ReadLine(uint32_t address, uint32_t word)
{
    return "JLINKARM_ReadMem addr=" + Hex8(address) + " n=4 -> 0 data=" + HexBytes(word);
}

std::string WriteLine(uint32_t address, uint32_t word)
{
    return "JLINKARM_WriteMem addr=" + Hex8(address) + " n=4 data=" + HexBytes(word);
}

// Cuts at " data=", so a read keeps its " -> 0" but a refused write loses the " -> -1" that
// follows its data.
std::string WithoutData(const std::string& line)
{
    const size_t at = line.find(" data=");
    return at == std::string::npos ? line : line.substr(0, at);
}

namespace {
ProbeLibraryPlaces SubstituteOnly()
{
    ProbeLibraryPlaces places;
    places.namedFile = PROBE_SUBSTITUTE_LIBRARY;
    return places;
}
}  // namespace

CountedLibrary::CountedLibrary() : CGivenProbeLibraryPlaces(SubstituteOnly()) {}

ProbeLibrary CountedLibrary::Load(const std::string& path)
{
    ProbeLibrary library = CGivenProbeLibraryPlaces::Load(path);
    // Only successful loads count, so that each can be matched by one release.
    if (library != nullptr) ++loads;
    return library;
}

void CountedLibrary::Release(ProbeLibrary library)
{
    ++releases;
    CGivenProbeLibraryPlaces::Release(library);
}

// Lists the probes, empties the log and selects the index, but doesn't connect. That is left to
// the test, whose log then starts with its own calls.
Connection::Connection(const std::string& scenario, int32_t index) : session(scenario), pipe(new CJlinkPipe)
{
    CJlinkPipe lister;
    lister.GetEmulatorList();
    session.ClearLog();
    g_jlinkIndex = index;
}

Connection::~Connection()
{
    // Disconnects while the session, a member, still exists and can log it.
    pipe->Disconnect();
    delete pipe;
}
