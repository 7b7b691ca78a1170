// XMODEM interoperability with lrzsz as an independent peer: the board's
// sender against `rx -c`, `sx` against the board's receiver. lrzsz never gets
// the pty itself (it flushes input and rewrites line settings): it talks over
// pipes, and the test relays between them and the pty slave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_side.h"

using namespace simtest;

namespace {

// The shell's command -v exits with 0 only when it finds the name, so a missing tool skips the
// test instead of failing it.
bool haveTool(const char* name) {
  std::string c = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(c.c_str()) == 0;
}

// Runs argv in dir with stdin/stdout on pipes relayed to the simulator's
// pty; returns the exit status (or -1 on time-out).
int runRelayed(Sim& s, const std::string& dir, std::vector<std::string> argv, int timeout_ms) {
  // in carries board bytes to the tool's stdin, out the tool's stdout back to the board.
  int in[2], out[2];
  if (pipe(in) < 0 || pipe(out) < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    int err = open((dir + "/lrzsz.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    // The originals go once they are duplicated. If the child kept in[1], its own stdin could
    // never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    std::vector<char*> a;
    // The pointers refer to the strings of argv, which live until execvp replaces the process; the
    // list must end with a null pointer.
    for (auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, a read from out[0] would never report end of file.
  close(out[1]);
  // The tool may exit while the board still sends. With the signal ignored, the write to the
  // closed pipe fails with an error instead of ending the test program.
  signal(SIGPIPE, SIG_IGN);
  auto t0 = std::chrono::steady_clock::now();
  int status = -1;
  bool out_open = true;
  for (;;) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      // An end by signal is reported as 128 plus its number, as shells do, so it cannot pass for
      // success.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (ms > timeout_ms) {
      kill(pid, SIGKILL);
      // Waits for the killed child so that no zombie is left; status stays -1 for the time-out.
      waitpid(pid, &st, 0);
      break;
    }
    // poll skips a negative descriptor, so a closed stdout does not wake the loop again and again.
    // The 20 ms limit keeps the exit and time-out checks running on a quiet line.
    struct pollfd p[2] = {{s.fd(), POLLIN, 0}, {out_open ? out[0] : -1, POLLIN, 0}};
    if (poll(p, 2, 20) <= 0) continue;
    uint8_t buf[4096];
    if (p[0].revents & POLLIN) {
      ssize_t n = read(s.fd(), buf, sizeof buf);
      // A failed write is passed over: the tool has closed its input, and its exit is picked up at
      // the top of the loop.
      if (n > 0 && write(in[1], buf, static_cast<size_t>(n)) < 0) {
      }
    }
    if (out_open && (p[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0)
        s.send(Bytes(buf, buf + n));
      else if (n == 0)
        out_open = false;
    }
  }
  close(in[1]);
  close(out[0]);
  return status;
}

}  // namespace

TEST(Lrzsz, BoardSenderToRxC) {
  if (!haveTool("rx")) GTEST_SKIP() << "lrzsz (rx) not installed";
  std::string dir = tempDir();
  Bytes data = PatternBytes(400, 21);
  writeFile(dir + "/img.bin", data);
  Sim s;
  s.start({"--mode", "serial", "--baud", "115200", "--load", "0x20000000:" + dir + "/img.bin"});
  // 0x190 is 400 bytes: three full blocks and 16 bytes of a fourth, so 112 bytes of padding reach
  // the file.
  s.send("R20000000,00000190#");
  int rc = runRelayed(s, dir, {"rx", "-c", "recv.bin"}, 15000);
  EXPECT_EQ(rc, 0) << readFile(dir + "/lrzsz.stderr").size();
  Bytes got = readFile(dir + "/recv.bin");
  ASSERT_EQ(got.size(), 512u) << "rx keeps the padding of the last block";
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 400), data);
  for (size_t i = 400; i < 512; ++i) EXPECT_EQ(got[i], 0x00);
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK")) << "back in the command state";
  s.stop();
  EXPECT_TRUE(s.hasEvent("xmodem send: done, 4 block(s), 400 byte(s)"));
}

TEST(Lrzsz, BoardSenderToRxCWithCorruptCrcIsResent) {
  if (!haveTool("rx")) GTEST_SKIP() << "lrzsz (rx) not installed";
  std::string dir = tempDir();
  // Exactly two blocks, so the received file has no padding and can be compared whole.
  Bytes data = PatternBytes(256, 22);
  writeFile(dir + "/img.bin", data);
  Sim s;
  // The second block goes out with a bad CRC once, and rx has to ask for it again.
  s.start({"--baud", "0", "--load", "0:" + dir + "/img.bin", "--fault", "bad-crc-tx,at=2"});
  s.send("R00000000,00000100#");
  EXPECT_EQ(runRelayed(s, dir, {"rx", "-c", "recv.bin"}, 15000), 0);
  EXPECT_EQ(readFile(dir + "/recv.bin"), data);
  s.stop();
  EXPECT_TRUE(s.hasEvent("NAK, resending block 2"));
}

TEST(Lrzsz, SxToBoardReceiver) {
  if (!haveTool("sx")) GTEST_SKIP() << "lrzsz (sx) not installed";
  std::string dir = tempDir();
  Bytes data = PatternBytes(400, 23);
  writeFile(dir + "/send.bin", data);
  Sim s;
  // Saves 401 bytes, one more than the transfer stores, so that a padding byte written to memory
  // would show.
  s.start({"--mode", "serial", "--baud", "115200", "--save", "0x20000000:401:" + dir + "/mem.bin", "--save-on-close"});
  s.send("S20000000,00000190#");
  EXPECT_EQ(runRelayed(s, dir, {"sx", "-t", "10", "send.bin"}, 15000), 0);
  s.send("T#");
  // Waits for the goodbye before reading the file that --save-on-close writes.
  EXPECT_EQ(s.recv(3), toBytes("BYE"));
  Bytes mem = readFile(dir + "/mem.bin");
  ASSERT_EQ(mem.size(), 401u);
  EXPECT_EQ(Bytes(mem.begin(), mem.begin() + 400), data);
  EXPECT_EQ(mem[400], 0xFF) << "sx's 0x1A padding is not stored";
  s.stop();
  EXPECT_TRUE(s.hasEvent("xmodem receive: done, 4 block(s), 400 byte(s) stored"));
}
