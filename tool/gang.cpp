/*
 * Runs one command line on many boards at once, each board served by a worker process of its own.
 * Run picks the boards, then polls in a single loop: StartNext fills free slots, Serve collects
 * each worker's output and exit, and Finish settles the outcome, which Report sums up once no
 * worker is left. Workers answer with JSON records on standard output and progress lines on
 * standard error, and both end up in the Board entries that the display, the log and the report
 * read. IsGangRun decides beforehand whether a command line is such a run at all.
 */
#include "tool/gang.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>

#include "tool/device.h"
#include "tool/output.h"
#include "tool/sha256.h"
#include "tool/stamp.h"
#include "tool/station_log.h"
#include "tool/worker_process.h"

namespace {

// The gang's own options, which a worker is not given.
const char* const kGangOptions[] = {"--device", "-d", "--jobs", "--stamp", "--log", "--board-timeout", "--json"};
constexpr double kPollSeconds = 0.05;
constexpr double kRedrawSeconds = 0.2;

std::string Lower(std::string text)
{
    // tolower is undefined for negative values, which a plain char above 0x7F may be, hence the
    // cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsPattern(const std::string& item) { return item.find_first_of("*?") != std::string::npos; }

// '*' any run of characters, '?' one; letters in either case.
bool Matches(const std::string& pattern, const std::string& text, size_t p = 0, size_t t = 0)
{
    for (; p < pattern.size(); ++p, ++t) {
        if (pattern[p] == '*') {
            // The star tries each tail of the text, the empty one included, so 'COM*' also matches
            // "COM". The recursion settles the rest of the pattern, so nothing is left to compare
            // afterwards.
            for (size_t k = t; k <= text.size(); ++k)
                if (Matches(pattern, text, p + 1, k)) return true;
            return false;
        }
        // Comes before the comparison so that '?' needs a real character and text[t] stays in
        // range.
        if (t >= text.size()) return false;
        if (pattern[p] != '?' && std::tolower(static_cast<unsigned char>(pattern[p])) !=
                                     std::tolower(static_cast<unsigned char>(text[t])))
            return false;
    }
    return t == text.size();
}

// A pattern matches a name, or the port of a boot USB name: 'COM*' takes
// COM5 and \USBserial\COM6 alike.
bool Selects(const std::string& pattern, const std::string& name)
{
    if (Matches(pattern, name)) return true;
    const std::optional<DeviceName> parsed = ParseDeviceName(name);
    return parsed && parsed->kind == DeviceKind::BootUsb && Matches(pattern, parsed->port);
}

// Keeps empty items: "a,,b" gives three and an empty text gives one, so that SelectBoards can
// refuse them.
std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        items.push_back(text.substr(start, comma - start));
    items.push_back(text.substr(start));
    return items;
}

// Returns the boards in the order of the selection, each name once: with COM5 and COM6 attached,
// "COM6,COM*" gives COM6, COM5. Plain names are taken as written without a scan, so a missing
// board shows up only when its worker runs.
std::vector<std::string> SelectBoards(const std::string& selection, Device& device)
{
    std::vector<std::string> boards, known;
    bool scanned = false;
    for (const std::string& item : Split(selection)) {
        if (item.empty()) throw ToolError{kExitUsage, "--device '" + selection + "' has an empty name in its list"};
        const bool all = Lower(item) == "all";
        if (!all && !IsPattern(item)) {
            if (std::find(boards.begin(), boards.end(), item) == boards.end()) boards.push_back(item);
            continue;
        }
        // One scan serves all patterns of the list, and none is made when there are only plain
        // names.
        if (!scanned) known = device.Devices();
        scanned = true;
        bool any = false;
        for (const std::string& name : known) {
            if (!all && !Selects(item, name)) continue;
            // Set before the duplicate check: a pattern whose boards were all chosen earlier has
            // still matched and is no error.
            any = true;
            if (std::find(boards.begin(), boards.end(), name) == boards.end()) boards.push_back(name);
        }
        if (!any) {
            std::string text = "no device matches '" + item + "'";
            if (known.empty()) text += " (nothing is attached)";
            for (size_t k = 0; k < known.size(); ++k) text += (k == 0 ? "; known names: " : " ") + known[k];
            throw ToolError{kExitDevice, text};
        }
    }
    return boards;
}

bool IsGangOption(const std::string& arg)
{
    for (const char* option : kGangOptions) {
        const std::string o = option;
        if (arg == o || arg.rfind(o + "=", 0) == 0) return true;
    }
    // The short option with its value attached, as in "-dCOM5"; a bare "-d" was found in the table
    // above.
    return arg.size() > 2 && arg.rfind("-d", 0) == 0 && arg[2] != '-';
}

// The line for one board: the gang's options out, the board's in.
std::vector<std::string> WorkerLine(const std::vector<std::string>& args, const std::string& device)
{
    // --json is forced because TakeOut understands only records, whatever output the user asked
    // for; Report applies the user's own choice.
    std::vector<std::string> line{"--gang-worker", "--json", "--device", device};
    bool first = true;
    for (size_t i = 0; i < args.size(); ++i) {
        // Gang options are taken out of the first command only; from the first "then" on, the
        // arguments pass unchanged.
        if (args[i] == "then") first = false;
        if (first && IsGangOption(args[i])) {
            // Tells whether the value sits in the same argument. "--jobs=4" and "-dCOM5" drop one
            // argument, "--jobs 4" drops two, and --json has no value to drop.
            const bool joined = args[i].find('=') != std::string::npos || args[i] == "--json" ||
                                (args[i].rfind("-d", 0) == 0 && args[i].size() > 2 && args[i][1] != '-');
            if (!joined) ++i;
            continue;
        }
        line.push_back(args[i]);
    }
    return line;
}

// What the gang knows of one board. It goes from Waiting to Running to Done, or straight from
// Waiting to Done when its worker cannot be started; worker is set only while it is Running.
struct Board {
    std::string name;
    enum State { Waiting, Running, Done } state = Waiting;
    std::unique_ptr<WorkerProcess> worker;
    std::string out, err;  // unfinished lines
    double start = 0, end = 0;
    std::string phase = "waiting";
    // Progress within the current phase, not over the whole run; total stays 0 until the first
    // progress line arrives.
    uint64_t done = 0, total = 0;
    int exit = 0;
    std::string outcome, message;
    // The value written to this board, and the latest value a read record brought back; Finish
    // compares the two.
    std::optional<uint32_t> stamp, stampRead;
    uint64_t bytes = 0;
    double transferSeconds = 0;  // of the first transfer, as the worker measured it
    json link;                   // the route of the first transfer
    std::optional<std::string> image;
    json chip;
    bool killed = false;  // ended by the gang: its time was up, or the user stopped
};

class Gang {
public:
    Gang(Context& context, const std::vector<std::string>& args) : m_c(context), m_args(args) {}
    int Run();

private:
    void StartNext(double now);
    void Serve(Board& b, double now);
    void TakeOut(Board& b, const std::string& line);
    void TakeErr(Board& b, const std::string& line);
    void Finish(Board& b, int code, double now);
    void Log(const Board& b);
    void Say(const Board& b, const std::string& text);
    void Draw(double now, bool force);
    std::string Line(const Board& b, double now) const;
    int Report();

    Context& m_c;
    const std::vector<std::string>& m_args;
    std::vector<Board> m_boards;
    std::optional<Stamp> m_stamp;
    // Index of the next board to start; those before it have had their turn, even if the start
    // failed.
    size_t m_next = 0;
    int m_running = 0;
    size_t m_jobs = 0;
    bool m_stopped = false;
    double m_drawn = -1;
    // Board lines now on the screen above the cursor, so how far Say and Draw must move up.
    size_t m_drawnLines = 0;
    // Digest by image path, so an image shared by all boards is hashed once.
    std::map<std::string, std::string> m_sha;
    bool m_logFailed = false;
    bool Terminal() const { return m_c.io.errTerminal && !m_c.options.quiet; }
};

// Fills the free slots in list order. A board whose start fails is finished on the spot and takes
// no slot, so the loop goes on to the next one.
void Gang::StartNext(double now)
{
    while (!m_stopped && m_next < m_boards.size() && m_running < static_cast<int>(m_jobs)) {
        Board& b = m_boards[m_next++];
        b.start = m_c.io.clock();
        std::vector<std::string> line = WorkerLine(m_args, b.name);
        try {
            if (m_stamp) {
                // Kept in the board before the worker starts, so the log and the report show the
                // stamp even when the start fails.
                b.stamp = m_stamp->Take(b.name);
                const std::string at = Hex32(m_stamp->Address());
                // The write and its read-back go at the end of the command chain, after everything
                // the user asked for.
                line.insert(line.end(), {"then", "write", at, Hex32(*b.stamp), "--width", "32", "then", "read", at,
                                         "--width", "32"});
            }
            b.worker = StartWorker(line);
        } catch (const ToolError& e) {
            b.exit = e.exit;
            b.message = e.message;
            // The board is still Waiting here, which is how Finish knows not to lower m_running.
            Finish(b, e.exit, now);
            continue;
        }
        b.state = Board::Running;
        b.phase = "starting";
        ++m_running;
        Say(b, "started" + (b.stamp ? ", stamp " + Hex32(*b.stamp) : std::string()));
    }
}

void Gang::TakeOut(Board& b, const std::string& line)
{
    // With exceptions off, a line that is not JSON parses to a discarded value, which is no object
    // and is skipped.
    json record = json::parse(line, nullptr, false);
    if (!record.is_object()) return;
    if (record.contains("error") && record["error"].is_object()) {
        b.message = record["error"].value("message", "");
        return;
    }
    // The chip's identity, as `info` ("chip") or `flash` ("chip_id") give it.
    for (const char* key : {"chip", "chip_id"})
        if (b.chip.is_null() && record.contains(key)) b.chip = record[key];
    // Image, chip and transfer figures keep the first record that has them, so later commands in
    // the chain do not replace them.
    if (!b.image && record.contains("file") && record["file"].is_string()) b.image = record["file"].get<std::string>();
    // A record with 0 bytes leaves the place open for the next one.
    if (b.bytes == 0 && record.contains("bytes") && record["bytes"].is_number_unsigned()) {
        b.bytes = record["bytes"].get<uint64_t>();
        if (record.contains("seconds") && record["seconds"].is_number())
            b.transferSeconds = record["seconds"].get<double>();
        if (record.contains("link")) b.link = record["link"];
    }
    // Here the last value wins: the stamp's read ends the chain, so it replaces the values of the
    // user's own reads.
    if (record.value("command", "") == "read" && record.contains("value") && record["value"].is_number_unsigned())
        b.stampRead = record["value"].get<uint32_t>();
}

void Gang::TakeErr(Board& b, const std::string& line)
{
    static const std::regex progress(R"(^([a-z]+): (\d+)/(\d+) bytes)");
    std::smatch m;
    // "program: 2048/8192 bytes" sets the phase to "program" and the counts to 2048 and 8192,
    // which Line shows as 25%.
    if (std::regex_search(line, m, progress)) {
        b.phase = m[1];
        b.done = std::stoull(m[2]);
        b.total = std::stoull(m[3]);
        // On a terminal the board's line shows the progress, so the text is passed on only where
        // no such lines are drawn.
        if (!Terminal() && !m_c.options.quiet) Say(b, line);
        return;
    }
    // The worker's own "korvo: ..." error comes again in its record.
    if (line.rfind("korvo: ", 0) == 0 && line.rfind("korvo: warning: ", 0) != 0) return;
    Say(b, line);
}

void Gang::Serve(Board& b, double now)
{
    // Exit first, output after: all that an ended worker wrote is then in
    // its pipes. Its pipes' end is not awaited, since a process it started
    // (under Wine, the desktop) may hold them open.
    int code = 0;
    const bool exited = b.worker->Exited(code);
    std::string out, err;
    b.worker->Drain(out, err);
    b.out += out;
    b.err += err;
    // Only complete lines are handled; a tail without its newline waits in b.out or b.err for the
    // next drain.
    for (std::string* text : {&b.out, &b.err}) {
        for (size_t nl; (nl = text->find('\n')) != std::string::npos;) {
            const std::string line = text->substr(0, nl);
            text->erase(0, nl + 1);
            text == &b.out ? TakeOut(b, line) : TakeErr(b, line);
        }
    }
    // Comes after the lines are taken, since Finish needs the error message and the stamp read
    // from them. It also comes before the time limit, so a worker that has ended is judged by its
    // own result.
    if (exited) {
        Finish(b, code, now);
        return;
    }
    const std::optional<double>& limit = m_c.options.boardTimeout;
    // The killed flag keeps this to one kill and protects the code and message of an interrupt.
    // The board stays Running, and holds its slot, until its exit is seen.
    if (limit && now - b.start > *limit && !b.killed) {
        b.killed = true;
        b.worker->Kill();
        char text[96];
        std::snprintf(text, sizeof text, "no result within %g s (--board-timeout): the worker was ended", *limit);
        b.message = text;
        b.exit = kExitTransfer;
    }
}

void Gang::Finish(Board& b, int code, double now)
{
    if (b.state == Board::Running) --m_running;
    b.state = Board::Done;
    // A worker that failed to start has a start time later than now, which was read at the top of
    // the pass; the later clock value keeps the duration from going negative.
    b.end = std::max(now, m_c.io.clock());
    b.worker.reset();
    // The exit code of a killed worker says only that it was killed, so the code stored with the
    // kill is used.
    if (b.killed) {
        code = b.exit;
    } else if (code != 0 && b.message.empty()) {
        // Codes above 128 are read as 128 plus a signal number: 137 gives signal 9.
        b.message = code > 128 ? "the worker was killed (signal " + std::to_string(code - 128) + ")"
                               : "the worker ended with exit code " + std::to_string(code);
    } else if (code == 0 && b.stamp && b.stampRead != b.stamp) {
        code = kExitVerify;
        b.message = "the stamp read back " + (b.stampRead ? Hex32(*b.stampRead) : std::string("nothing")) +
                    " instead of " + Hex32(*b.stamp);
    }
    b.exit = code;
    // An interrupt also sets killed, so its code is tested before "timed out".
    b.outcome = code == 0 ? "ok" : code == kExitInterrupted ? "interrupted" : b.killed ? "timed out" : "failed";
    b.phase = b.outcome;
    Say(b, code == 0 ? "ok" : b.outcome + ": " + b.message);
    Log(b);
}

// Writes one record for each finished board; boards that never started get none. A log that cannot
// be written does not stop the run.
void Gang::Log(const Board& b)
{
    if (!m_c.options.log || m_logFailed) return;
    json record{{"time", UtcNow()}, {"device", b.name}, {"chip", b.chip}};
    record["image"] = b.image ? json(*b.image) : json(nullptr);
    record["sha256"] = nullptr;
    if (b.image) {
        auto found = m_sha.find(*b.image);
        if (found == m_sha.end()) {
            // A file that cannot be hashed leaves sha256 null and is tried again for the next
            // board.
            try {
                found = m_sha.emplace(*b.image, Sha256OfFile(*b.image)).first;
            } catch (const ToolError&) {
            }
        }
        if (found != m_sha.end()) record["sha256"] = found->second;
    }
    record["stamp"] = b.stamp ? json{{"address", m_stamp->Address()}, {"value", *b.stamp}} : json(nullptr);
    record["outcome"] = b.outcome;
    record["exit_code"] = b.exit;
    record["message"] = b.exit == 0 ? json(nullptr) : json(b.message);
    record["bytes"] = b.bytes;
    record["seconds"] = b.end - b.start;
    try {
        AppendRecord(*m_c.options.log, record.dump());
    } catch (const ToolError& e) {
        // Ends logging after the first failure, so the warning comes once; Report then raises the
        // exit code.
        m_logFailed = true;
        m_c.output.Warn(e.message + ": no further records are written");
    }
}

void Gang::Say(const Board& b, const std::string& text)
{
    if (m_c.options.quiet) return;
    if (Terminal()) {
        // Above the board lines, which are drawn again under it.
        if (m_drawnLines > 0) m_c.io.err << "\x1b[" << m_drawnLines << "A\r\x1b[J";
        // The old lines are already erased; without the reset, Draw would move up again and
        // overwrite the message.
        m_drawnLines = 0;
        m_c.io.err << b.name << ": " << text << '\n';
        Draw(m_c.io.clock(), true);
        return;
    }
    m_c.io.err << b.name << ": " << text << '\n' << std::flush;
}

std::string Gang::Line(const Board& b, double now) const
{
    char text[160];
    const double seconds = (b.state == Board::Done ? b.end : now) - b.start;
    if (b.state == Board::Waiting) return b.name + "  waiting";
    const unsigned percent = b.total ? static_cast<unsigned>(b.done * 100 / b.total) : 0;
    // A successful board shows 100% even if its last progress line fell short or none ever came.
    std::snprintf(text, sizeof text, "  %-10s %3u%% %8.1f s", b.phase.c_str(),
                  b.state == Board::Done && b.exit == 0 ? 100u : percent, seconds);
    return b.name + text;
}

void Gang::Draw(double now, bool force)
{
    // Ordinary calls are limited to one in 0.2 s; force skips the limit after a message and at the
    // end.
    if (!Terminal() || (!force && m_drawn >= 0 && now - m_drawn < kRedrawSeconds)) return;
    std::string text;
    if (m_drawnLines > 0) text += "\x1b[" + std::to_string(m_drawnLines) + "A";
    // Each line is cleared before it is written, so a shorter text leaves no remains of a longer
    // one.
    for (const Board& b : m_boards) text += "\r\x1b[K" + Line(b, now) + "\n";
    m_c.io.err << text << std::flush;
    m_drawnLines = m_boards.size();
    m_drawn = now;
}

int Gang::Report()
{
    int exit = 0;
    std::vector<std::string> failed, incomplete, unstarted;
    for (const Board& b : m_boards) {
        // The highest exit code of the boards becomes the gang's; boards not started count as 0.
        exit = std::max(exit, b.exit);
        if (b.state != Board::Done)
            unstarted.push_back(b.name);
        else if (b.exit == kExitInterrupted)
            incomplete.push_back(b.name);
        else if (b.exit != 0)
            failed.push_back(b.name + " (" + b.message + ")");
    }
    if (m_c.options.json) {
        for (const Board& b : m_boards) {
            const bool done = b.state == Board::Done;
            const double seconds = done ? b.end - b.start : 0;
            json record{{"device", b.name}, {"outcome", done ? b.outcome : "not started"}, {"exit_code", b.exit}};
            record["message"] = !done || b.exit == 0 ? json(nullptr) : json(b.message);
            // The rate here covers the board's whole time, worker start included; transfer_seconds
            // holds the worker's own measurement.
            record.update(FiguresJson(TransferFigures{b.bytes, seconds}));
            record["transfer_seconds"] = b.transferSeconds;
            record["link"] = b.link;
            record["stamp"] = b.stamp ? json(*b.stamp) : json(nullptr);
            record["chip"] = b.chip;
            m_c.output.Emit(record);
        }
    } else if (!m_c.options.quiet) {
        size_t width = 6;
        for (const Board& b : m_boards) width = std::max(width, b.name.size());
        char text[256];
        std::snprintf(text, sizeof text, "%-*s  %-11s %9s %8s %12s  %s", static_cast<int>(width), "DEVICE", "OUTCOME",
                      "BYTES", "SECONDS", "RATE", "STAMP");
        m_c.io.out << text << '\n';
        for (const Board& b : m_boards) {
            const bool done = b.state == Board::Done;
            const TransferFigures figures{b.bytes, done ? b.end - b.start : 0};
            std::snprintf(text, sizeof text, "%-*s  %-11s %9llu %8.2f %12s  %s", static_cast<int>(width),
                          b.name.c_str(), done ? b.outcome.c_str() : "not started",
                          static_cast<unsigned long long>(b.bytes), figures.seconds,
                          Rate(figures.BytesPerSecond()).c_str(), b.stamp ? Hex32(*b.stamp).c_str() : "-");
            m_c.io.out << text << '\n';
        }
    }
    const std::string of = " of " + std::to_string(m_boards.size()) + " boards";
    if (!failed.empty()) {
        std::string text = "korvo: " + std::to_string(failed.size()) + of + " failed:";
        for (const std::string& f : failed) text += "\n  " + f;
        m_c.io.err << text << '\n';
    }
    if (m_stopped) {
        std::string text = "korvo: interrupted: " + std::to_string(incomplete.size() + unstarted.size()) + of +
                           " are incomplete:";
        for (const std::string& n : incomplete) text += " " + n;
        for (const std::string& n : unstarted) text += " " + n + " (not started)";
        m_c.io.err << text << '\n';
        // Replaces the highest code, so an interrupted run is reported as such even when boards
        // failed before it.
        exit = kExitInterrupted;
    }
    if (m_logFailed) exit = std::max(exit, static_cast<int>(kExitFile));
    return exit;
}

int Gang::Run()
{
    const CommonOptions& o = m_c.options;
    if (!o.device)
        throw ToolError{kExitUsage, "a run on many boards needs --device: names, a comma list, a pattern such as "
                                    "'COM*', or all"};
    if (o.jobs && *o.jobs < 1) throw ToolError{kExitUsage, "--jobs must be at least 1"};
    // Written as a negation so that NaN is refused as well.
    if (o.boardTimeout && !(*o.boardTimeout > 0)) throw ToolError{kExitUsage, "--board-timeout must be above 0 s"};
    if (o.stamp) m_stamp.emplace(*o.stamp);
    // The list is complete before the loop starts and does not grow afterwards, so references to
    // its boards stay valid.
    for (const std::string& name : SelectBoards(*o.device, m_c.device)) {
        m_boards.emplace_back();
        m_boards.back().name = name;
    }
    // The scan's session is not needed by the workers, nor held for them.
    m_c.device.Close();
    m_jobs = o.jobs ? static_cast<size_t>(*o.jobs) : m_boards.size();
    m_c.output.Verbose(std::to_string(m_boards.size()) + " boards, " + std::to_string(m_jobs) + " at a time");
    if (Terminal()) PrepareTerminal();
    for (;;) {
        const double now = m_c.io.clock();
        // Acts once. Workers are only told to end here; the loop goes on until Serve has seen each
        // of them exit, and boards already killed for time keep that outcome.
        if (m_c.io.interrupted() && !m_stopped) {
            m_stopped = true;
            for (Board& b : m_boards) {
                if (b.state != Board::Running || b.killed) continue;
                b.killed = true;
                b.exit = kExitInterrupted;
                b.message = "interrupted";
                b.worker->Kill();
            }
        }
        StartNext(now);
        for (Board& b : m_boards)
            if (b.state == Board::Running) Serve(b, now);
        Draw(now, false);
        // No running worker is not enough to stop: with one job at a time, the slot just freed is
        // filled on the next pass.
        if (m_running == 0 && (m_stopped || m_next == m_boards.size())) break;
        PauseWorkers(kPollSeconds);
    }
    // Forced, because the last limited redraw may be older than the final outcomes.
    Draw(m_c.io.clock(), true);
    return Report();
}

}  // namespace

bool IsGangRun(const CommonOptions& o)
{
    // Checked first, so that a worker never starts a gang of its own.
    if (o.gangWorker) return false;
    if (o.jobs || o.stamp || o.log || o.boardTimeout) return true;
    return o.device && (o.device->find(',') != std::string::npos || IsPattern(*o.device) || Lower(*o.device) == "all");
}

int RunGang(const std::vector<std::string>& args, Context& context) { return Gang(context, args).Run(); }
