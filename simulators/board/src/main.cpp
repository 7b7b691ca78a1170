// korvo-board-sim: serves one simulated KORVO boot monitor on a pseudo-terminal.
// See README.md beside this folder for options, log format and fault syntax.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "board.h"
#include "bus.h"
#include "flash.h"
#include "faults.h"
#include "link.h"
#include "memory.h"
#include "uart.h"
#include "wirelog.h"

using namespace boardsim;

namespace {

// A signal crosses from onSignal to the main flow as one byte in this pipe: the handler writes the
// signal number to end 1, and FdLink polls end 0 as its stop descriptor. Both stay -1 until main
// creates the pipe, hence the handler's test.
int g_stop_pipe[2] = {-1, -1};
// Set only in the waiting parent when becomeSessionLeader had to fork. In the process that serves
// it stays 0.
volatile sig_atomic_t g_child = 0;

// Does no more than write(), which is allowed in a signal handler. Saving and flushing wait until
// the link's next wait reads the byte: SIGUSR1 then asks for the log, and the other signals
// installed in main raise StopRequested.
void onSignal(int sig) {
  int saved = errno;
  if (g_stop_pipe[1] >= 0) {
    char c = static_cast<char>(sig);
    ssize_t r = write(g_stop_pipe[1], &c, 1);
    (void)r;
  }
  // The signal may land between a failed system call and the test of its errno, for example the
  // EAGAIN checks in FdLink, so the value from write() must not leak out.
  errno = saved;
}

// The test for > 0 matters: kill(0, sig) would signal the whole process group instead of one
// child.
void onSignalForward(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

const char kUsage[] =
    "usage: korvo-board-sim [options]\n"
    "  --mode serial|usb       link kind: serial (kind 0, XMODEM blocks) or usb (kind 1, raw blocks); default serial\n"
    "  --link PATH             create or replace the symlink PATH -> pty slave (e.g. $WINEPREFIX/dosdevices/com5)\n"
    "  --log FILE              exact wire log (RX/TX/EV lines)\n"
    "  --baud N                line pacing, bytes cost 10 bit times each way; 0 = unpaced; default 115200\n"
    "  --line fifo|banked      an idle line earns no credit, bytes go a 16-byte FIFO at a time (default),\n"
    "                          or idle time is banked up to 4 ms\n"
    "  --latency MS            a USB-serial adapter's latency timer: the end of what the board sends\n"
    "                          reaches the host MS ms late; default 0\n"
    "  --fill BYTE             value of never-written memory; default 0xFF\n"
    "  --load ADDR:FILE        load FILE at ADDR before serving (repeatable)\n"
    "  --save ADDR:LEN:FILE    save LEN bytes from ADDR to FILE at exit (repeatable)\n"
    "  --save-on-close         also save after every \"T#\" (before its reply goes out)\n"
    "  --fault SPEC            inject a fault (repeatable; see README.md)\n"
    "  --seed N                seed of the garbage fault's bytes; default 1\n"
    "  --strict                accept only exact field widths and upper-case hex\n"
    "  --n-reply HEX           the 2 bytes answering \"N#\"; default 4F4B (\"OK\")\n"
    "  --t-reply HEX           the 3 bytes answering \"T#\"; default 425945 (\"BYE\")\n"
    "  --core NAME             core that Go runs code on: cortex-m (default, M4), cortex-m0, cortex-m3,\n"
    "                          cortex-m4, arm7, arm9, cortex-a5\n"
    "  --run-budget N          instructions one run may execute; default 1000000000\n"
    "  --run-ms N              milliseconds one run may execute; default 10000\n"
    "  --watchdog-ms N         a run that does not return is reset after N ms; default 3000\n"
    "  --flash REGION          a flash region: 'default' or keys over the core's default (repeatable:\n"
    "                          the regions); without it and the options below, no flash; see README.md\n"
    "  --flash-file FILE       flash contents: read at start, written back on each \"T#\" and at exit\n"
    "  --flash-fault FAULT     erase-fails=ADDR, stuck-bit=ADDR:BIT[:0|1] or power-loss=N (repeatable)\n"
    "  --boot-flash            at power-on, start the code in flash as Go would, then serve\n"
    "  --uart none             no UART for running code (serial boards have one; see README.md)\n"
    "  --uart-max N            the highest rate the board's UART makes; above it bytes garble\n"
    "  --uart-fault SPEC       rx-drop=N, rx-corrupt=N, tx-drop=N or tx-corrupt=N: every Nth byte\n"
    "                          while the UART runs above 115200 baud (repeatable)\n"
    "  --help                  this text\n"
    "Prints 'PTY <slave>' and 'READY' on stdout once serving; SIGTERM/SIGINT: save, remove link, exit 0;\n"
    "SIGUSR1: once nothing waits on the line, write out the log and print 'LOGGED'.\n";

// Ends start-up with status 2. Nothing is saved on this path, and no call follows the creation of
// the --link symlink, so that link is never left behind by it.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "korvo-board-sim: %s\n", msg.c_str());
  std::exit(2);
}

// Base 0 lets the prefix choose the radix: "0x20" gives 32, "32" gives 32 and "010" gives 8. On
// failure *out keeps its old value.
bool parseU32(const std::string& s, uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // Three separate rejections: errno for a number beyond 64 bits, *end for trailing text such as
  // "12k", and the comparison for values between 33 and 64 bits wide, such as 0x100000000.
  if (errno || *end || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Needs exactly two digits per byte, without separators: "4F4B" with n = 2 is cut into "4F" and
// "4B" and gives the bytes 4F 4B. A failure midway leaves *out partly filled, so callers must not
// use it then.
bool parseHexBytes(const std::string& s, size_t n, std::vector<uint8_t>* out) {
  if (s.size() != 2 * n) return false;
  out->clear();
  for (size_t i = 0; i < n; ++i) {
    char* end = nullptr;
    std::string two = s.substr(2 * i, 2);
    unsigned long v = std::strtoul(two.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

struct SaveSpec {
  uint32_t addr;
  uint64_t len;
  std::string path;
};

// setsid() fails for a process-group leader (a job started from an
// interactive shell). Then run the simulator in a child that can, and let
// this process only forward signals and pass on the exit status.
void becomeSessionLeader() {
  // The TIOCSCTTY call in main needs a session leader without a controlling terminal, which a
  // successful setsid() provides.
  if (setsid() >= 0) return;
  pid_t pid = fork();
  if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A fresh child cannot lead a process group, as its pid differs from the group id it
    // inherited, so this second attempt works where the parent's failed. The child then returns
    // into main and becomes the simulator.
    if (setsid() < 0) die(std::string("setsid: ") + std::strerror(errno));
    return;
  }
  g_child = pid;
  struct sigaction sa {};
  sa.sa_handler = onSignalForward;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaction(s, &sa, nullptr);
  int status = 0;
  // The handlers are installed without SA_RESTART, so each forwarded signal interrupts waitpid
  // with EINTR. Without the loop the parent would exit while the child is still saving.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported the way shells do it: SIGKILL, number 9, becomes 137.
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

// Options are first only collected into locals, and flash, UART and memory are built after the
// loop. Their order on the command line therefore does not matter: a --core given after --flash
// still decides that region's defaults.
int main(int argc, char** argv) {
  BoardConfig cfg;
  std::string link_path, log_path;
  unsigned baud = 115200;
  LineModel line;
  uint32_t fill = 0xFF;
  std::vector<std::pair<uint32_t, std::string>> loads;
  std::vector<SaveSpec> saves;
  bool save_on_close = false;
  Faults faults;
  std::vector<std::string> flash_regions, flash_faults;
  std::string flash_file;
  bool boot_flash = false;
  bool with_uart = true;
  UartConfig uart_cfg;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value is not parsed again as an option. Whatever comes
    // next is taken, even if it starts with "--".
    auto need = [&](const char* what) -> std::string {
      if (i + 1 >= argc) die(a + " needs " + what);
      return argv[++i];
    };
    std::string err;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--mode") {
      std::string m = need("serial|usb");
      if (m == "serial")
        cfg.mode = Mode::Serial;
      else if (m == "usb")
        cfg.mode = Mode::Usb;
      else
        die("bad --mode '" + m + "'");
    } else if (a == "--link") {
      link_path = need("PATH");
    } else if (a == "--log") {
      log_path = need("FILE");
    } else if (a == "--baud") {
      uint32_t v;
      if (!parseU32(need("N"), &v)) die("bad --baud");
      // A 0 passes here and gives the link's token buckets a rate of 0, which they treat as
      // unlimited.
      baud = v;
    } else if (a == "--line") {
      std::string m = need("fifo|banked");
      if (m != "banked" && m != "fifo") die("bad --line '" + m + "'");
      line.fifo_only = m == "fifo";
    } else if (a == "--latency") {
      uint32_t v;
      if (!parseU32(need("MS"), &v) || v > 1000) die("bad --latency");
      line.latency_ms = static_cast<int>(v);
    } else if (a == "--fill") {
      if (!parseU32(need("BYTE"), &fill) || fill > 0xFF) die("bad --fill");
    } else if (a == "--load") {
      std::string s = need("ADDR:FILE");
      size_t c = s.find(':');
      uint32_t addr;
      // The address ends at the first colon, so the path may hold more of them: "0x8000:a:b.bin"
      // loads a:b.bin at 0x8000. An empty path is refused.
      if (c == std::string::npos || !parseU32(s.substr(0, c), &addr) || c + 1 >= s.size())
        die("bad --load '" + s + "'");
      loads.emplace_back(addr, s.substr(c + 1));
    } else if (a == "--save") {
      std::string s = need("ADDR:LEN:FILE");
      // When the first colon is missing, c2 becomes npos too, so one test below covers both. In
      // "0x1000:256:out.bin" c1 is 6 and c2 is 10: the length is the 3 characters from 7, the path
      // starts at 11.
      size_t c1 = s.find(':'), c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
      uint32_t addr, len;
      if (c2 == std::string::npos || !parseU32(s.substr(0, c1), &addr) ||
          !parseU32(s.substr(c1 + 1, c2 - c1 - 1), &len) || c2 + 1 >= s.size())
        die("bad --save '" + s + "'");
      saves.push_back({addr, len, s.substr(c2 + 1)});
    } else if (a == "--save-on-close") {
      save_on_close = true;
    } else if (a == "--fault") {
      if (!faults.add(need("SPEC"), &err)) die(err);
    } else if (a == "--seed") {
      if (!parseU32(need("N"), &cfg.seed)) die("bad --seed");
    } else if (a == "--strict") {
      cfg.strict = true;
    } else if (a == "--n-reply") {
      if (!parseHexBytes(need("HEX"), 2, &cfg.n_reply)) die("--n-reply needs 4 hex digits");
    } else if (a == "--core") {
      std::string n = need("NAME");
      if (!armcore::KindByName(n, cfg.run.core)) die("bad --core '" + n + "'");
    } else if (a == "--run-budget") {
      uint32_t v;
      if (!parseU32(need("N"), &v) || v == 0) die("bad --run-budget");
      cfg.run.limits.budget = v;
    } else if (a == "--run-ms") {
      uint32_t v;
      if (!parseU32(need("N"), &v) || v == 0) die("bad --run-ms");
      cfg.run.limits.wallClockMs = v;
    } else if (a == "--watchdog-ms") {
      uint32_t v;
      if (!parseU32(need("N"), &v) || v == 0 || v > 3600000) die("bad --watchdog-ms");
      cfg.run.watchdog_ms = static_cast<int>(v);
    } else if (a == "--flash") {
      flash_regions.push_back(need("REGION"));
    } else if (a == "--flash-file") {
      flash_file = need("FILE");
    } else if (a == "--flash-fault") {
      flash_faults.push_back(need("FAULT"));
    } else if (a == "--boot-flash") {
      boot_flash = true;
    } else if (a == "--uart") {
      std::string m = need("none");
      if (m != "none") die("bad --uart '" + m + "' (none is the one choice)");
      with_uart = false;
    } else if (a == "--uart-max") {
      if (!parseU32(need("N"), &uart_cfg.max_rate) || uart_cfg.max_rate == 0) die("bad --uart-max");
    } else if (a == "--uart-fault") {
      UartFault f;
      if (!parseUartFault(need("SPEC"), &f, &err)) die(err);
      uart_cfg.faults.push_back(f);
    } else if (a == "--t-reply") {
      if (!parseHexBytes(need("HEX"), 3, &cfg.t_reply)) die("--t-reply needs 6 hex digits");
    } else {
      die("unknown option '" + a + "' (try --help)");
    }
  }

  // The flash, where an option asks for it: the core's default region
  // unless --flash says otherwise. Without, all memory is RAM.
  std::unique_ptr<flashsim::Flash> flash;
  if (!flash_regions.empty() || !flash_file.empty() || !flash_faults.empty() || boot_flash) {
    const bool cortex_m = cfg.run.core.isa == armcore::Isa::CortexM;
    std::vector<flashsim::Region> regions;
    for (size_t i = 0; i < flash_regions.size(); ++i) {
      // The i-th --flash starts from the default for index i, and ParseRegion then changes the
      // keys that were given.
      flashsim::Region r = flashsim::DefaultRegion(cortex_m, static_cast<unsigned>(i));
      std::string err;
      if (!flashsim::ParseRegion(flash_regions[i], r, err)) die("--flash '" + flash_regions[i] + "': " + err);
      regions.push_back(r);
    }
    // Keeps the list non-empty when only another flash option was given; the boot step below
    // relies on Regions()[0].
    if (regions.empty()) regions.push_back(flashsim::DefaultRegion(cortex_m));
    std::string err;
    if (!flashsim::CheckRegions(regions, err)) die(err);
    flash.reset(new flashsim::Flash(regions));
    for (const std::string& text : flash_faults) {
      flashsim::Fault f;
      if (!flashsim::ParseFault(text, f, err) || !flash->AddFault(f, err)) die("--flash-fault '" + text + "': " + err);
    }
  }

  // The UART that running code drives: serial boards only.
  const bool arm_board = cfg.run.core.isa != armcore::Isa::CortexM;
  with_uart = with_uart && cfg.mode == Mode::Serial;
  uart_cfg.base = arm_board ? kUartBaseArm : kUartBaseCortexM;
  uart_cfg.seed = cfg.seed;
  // Two half-open ranges overlap exactly when each starts before the other ends. A register block
  // that ends right at the UART's base only touches it and passes.
  if (with_uart && flash)
    for (const flashsim::Region& r : flash->Regions())
      if (r.regs < uart_cfg.base + kUartWindow && uart_cfg.base < r.regs + r.RegsSize())
        die("the flash's register block at " + flashsim::Hex8(r.regs) + " overlaps the UART's at " +
            flashsim::Hex8(uart_cfg.base) + " (move it with regs=, or give --uart none)");

  SparseMemory mem(static_cast<uint8_t>(fill));
  // Loading comes before the fork, so an unreadable file ends the program early, and a forked
  // child inherits the filled memory.
  for (auto& [addr, path] : loads) {
    std::string err;
    if (!mem.loadFile(addr, path, &err)) die(err);
  }
  WireLog log;
  if (!log_path.empty()) {
    std::string err;
    if (!log.open(log_path, &err)) die(err);
  }

  // From here on only the serving process continues; a waiting parent never returns from this
  // call. fork() copies just the calling thread, so nothing may be logged before it, or the log's
  // writer thread would be missing in the child.
  becomeSessionLeader();

  // After the fork: the log's writer thread starts with the first line.
  if (flash) {
    // Hooked up before LoadFile, so that anything the flash reports while loading can reach the
    // log.
    flash->log = [&log](const std::string& line) { log.event(line); };
    std::string err;
    if (!flash_file.empty() && !flash->LoadFile(flash_file, err)) die(err);
  }

  // Created after the fork, so that the forwarding parent holds no end of it, and before the
  // handlers that write to it are installed.
  if (pipe(g_stop_pipe) < 0) die(std::string("pipe: ") + std::strerror(errno));
  fcntl(g_stop_pipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(g_stop_pipe[1], F_SETFD, FD_CLOEXEC);
  // A full pipe must not block the signal handler; the byte is dropped instead. The read end may
  // stay blocking, because FdLink reads it only after a poll has reported it ready.
  fcntl(g_stop_pipe[1], F_SETFL, O_NONBLOCK);
  {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaction(s, &sa, nullptr);
    // Otherwise a reader that closes our stdout would kill the process at the next print, before
    // the saves at exit.
    signal(SIGPIPE, SIG_IGN);
  }

  // The pseudo-terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) die(std::string("posix_openpt: ") + std::strerror(errno));
  if (grantpt(master) < 0 || unlockpt(master) < 0) die(std::string("grantpt/unlockpt: ") + std::strerror(errno));
  const char* pts = ptsname(master);
  if (!pts) die("ptsname failed");
  // ptsname returns static storage that a later call may overwrite, so the name is copied.
  std::string slave_path = pts;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  // Our own slave descriptor stays open for good: without it the master reads
  // EIO whenever Wine closes and reopens the port. Opened without O_NOCTTY and
  // made our controlling terminal, so that the wineserver (which opens the
  // slave without O_NOCTTY) cannot adopt it and get SIGHUP when we exit.
  int slave = open(slave_path.c_str(), O_RDWR);
  if (slave < 0) die("open " + slave_path + ": " + std::strerror(errno));
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  if (ioctl(slave, TIOCSCTTY, 0) < 0)
    std::fprintf(stderr, "korvo-board-sim: warning: TIOCSCTTY: %s\n", std::strerror(errno));
  {
    struct termios t;
    if (tcgetattr(slave, &t) < 0) die(std::string("tcgetattr: ") + std::strerror(errno));
    // Raw mode passes every byte value unchanged. With the terminal's default settings, echo would
    // send the board's own output back to it as input, and line-end translation would alter binary
    // blocks.
    cfmakeraw(&t);
    // Only the terminal's initial setting, whatever --baud says; the pacing itself is done by
    // FdLink's token buckets.
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(slave, TCSANOW, &t) < 0) die(std::string("tcsetattr: ") + std::strerror(errno));
  }

  if (!link_path.empty()) {
    // symlink() cannot replace an existing name, but rename() swaps it in one step, so PATH never
    // goes missing in between. The pid keeps simulators that start together from sharing a
    // temporary name.
    std::string tmp = link_path + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(slave_path.c_str(), tmp.c_str()) < 0 || rename(tmp.c_str(), link_path.c_str()) < 0) {
      unlink(tmp.c_str());
      die("cannot create link " + link_path + ": " + std::strerror(errno));
    }
  }

  // A failed save is logged and printed, and the remaining ones are still tried. It does not
  // change the exit status.
  auto saveAll = [&](const char* why) {
    for (const auto& s : saves) {
      std::string err;
      if (mem.saveFile(s.addr, s.len, s.path, &err)) {
        log.event(std::string("saved ") + std::to_string(s.len) + " byte(s) to " + s.path + " (" + why + ")");
      } else {
        log.event("save failed: " + err);
        std::fprintf(stderr, "korvo-board-sim: %s\n", err.c_str());
      }
    }
  };

  auto saveFlash = [&] {
    std::string err;
    if (flash && !flash_file.empty() && !flash->SaveFile(flash_file, err)) {
      log.event("flash: save failed: " + err);
      std::fprintf(stderr, "korvo-board-sim: %s\n", err.c_str());
    }
  };
  auto removeLink = [&] {
    if (link_path.empty()) return;
    char target[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink(link_path.c_str(), target, sizeof target - 1);
    if (n >= 0) {
      target[n] = 0;
      // Another simulator may have replaced the link since; it is removed only while it still
      // points to our own slave.
      if (slave_path == target) unlink(link_path.c_str());
    }
  };
  // The board loses power at once: the flash is kept as it stands, memory
  // and the line are gone.
  if (flash)
    flash->powerLost = [&] {
      saveFlash();
      log.event("power lost: exit");
      log.close();
      removeLink();
      // Skips destructors and exit handlers, which is why the log is closed by hand above. Status
      // 3 tells this end from a stop (0), a run-time error (1) and a failed start (2).
      _exit(3);
    };

  // The pty master serves both directions. Without --log the link gets a null pointer, which it
  // tests before each use.
  FdLink link(master, master, g_stop_pipe[0], baud, log.isOpen() ? &log : nullptr, line);
  link.on_log_request = [] {
    // FdLink flushes the log before this call, so whoever reads LOGGED finds the earlier lines
    // written. The fflush is needed because stdout into a pipe is block-buffered.
    std::fputs("LOGGED\n", stdout);
    std::fflush(stdout);
  };
  std::unique_ptr<Uart> uart;
  if (with_uart) {
    uart_cfg.line_fd = slave;
    uart.reset(new Uart(uart_cfg));
    uart->log = [&log](const std::string& line) { log.event(line); };
  }
  Bus bus(mem, flash.get(), uart.get());
  Board board(link, bus, faults, cfg);
  // The flash file is written on every close, whereas the --save files also need --save-on-close.
  board.on_close = [&] {
    if (save_on_close) saveAll("close");
    saveFlash();
  };

  log.event(std::string("serving ") + (cfg.mode == Mode::Serial ? "serial" : "usb") + " board on " + slave_path +
            (link_path.empty() ? "" : " (link " + link_path + ")") + ", baud " + std::to_string(baud) +
            (line.fifo_only ? "" : ", banked line") +
            (line.latency_ms ? ", latency " + std::to_string(line.latency_ms) + " ms" : ""));
  // Printed only when pty, link and board are in place, so a launcher can wait for READY before it
  // opens the port.
  std::printf("PTY %s\nREADY\n", slave_path.c_str());
  std::fflush(stdout);

  int rc = 0;
  // StopRequested is itself a std::runtime_error, so its handler has to come first; otherwise an
  // ordinary stop would be reported as an error with status 1.
  try {
    // --boot-flash alone is enough to create the flash above, so the pointer is not null here. It
    // runs inside the try because a stop may also arrive while the booted code runs.
    if (boot_flash) board.boot(flash->Regions()[0].base);
    board.run();
  } catch (const StopRequested&) {
    log.event("stop requested");
  } catch (const std::exception& e) {
    log.event(std::string("error: ") + e.what());
    std::fprintf(stderr, "korvo-board-sim: %s\n", e.what());
    rc = 1;
  }
  // Reached after a stop and after an error alike, so memory and flash are kept in both cases. The
  // log closes only after the last event, since the saves write to it too.
  saveAll("exit");
  saveFlash();
  removeLink();
  log.event("exit");
  log.close();
  close(slave);
  close(master);
  return rc;
}
