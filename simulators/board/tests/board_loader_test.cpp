// The loader images on the board simulator, end to end over the pty: the
// DLL's "T#" after Go, HELLO, a rate change that the host follows with
// tcsetattr, deflated blocks checked by CRC and READ, lost and spoilt bytes
// at the fast rate (a host that resends on a NAK or a bad answer gets the
// right bytes, and a repeat is answered without running again), and RETURN
// to the monitor at 115200.
#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "code_board.h"
#include "host_side.h"
#include "layout.h"
#include "tests/host_side.h"

using namespace simtest;
namespace lh = loader_host;

#ifdef KORVO_FIRMWARE_DIR
namespace {

struct LoaderCore {
  const char* name;
  const char* image;
  uint32_t load, data;
};
const LoaderCore kLoaderCortexM{"cortex-m", "loader_cortex_m.bin", CORTEX_M_LOADER_LOAD, CORTEX_M_DATA};
const LoaderCore kLoaderArm{"arm9", "loader_arm.bin", ARM_LOADER_LOAD, ARM_DATA};

struct Answer {
  uint32_t status = 0xFFFFFFFF;
  Bytes results;
  int tries = 0;
};

// A serial board running the loader, and a host that resends a frame until
// a good answer with its seq comes.
struct LoaderBoard : RunSim {
  LoaderBoard(const LoaderCore& core, std::vector<std::string> extra)
      : RunSim("serial", With(core, std::move(extra))), core(core) {
    go(core.load);
  }
  static std::vector<std::string> With(const LoaderCore& core, std::vector<std::string> extra) {
    return WithImage(core.name, core.image, core.load, std::move(extra));
  }

  void hostRate(speed_t speed) { SetHostRate(fd(), speed); }

  // The first good frame in what arrives within a quiet spell; its type.
  int answer(uint16_t want_seq, Bytes& payload) {
    Bytes got;
    for (int b; (b = getByte(150)) >= 0;) {
      got.push_back(uint8_t(b));
      for (size_t i = 0; i + 10 <= got.size(); ++i) {
        if (got[i] != LOADER_SOF) continue;
        const size_t len = got[i + 4] | got[i + 5] << 8;
        if (len > LOADER_MAX_PAYLOAD || i + 10 + len > got.size()) continue;
        if (lh::Get32(got, i + 6 + len) != lh::Crc(got.data() + i + 1, 5 + len)) continue;
        const uint16_t seq = uint16_t(got[i + 2] | got[i + 3] << 8);
        if (got[i + 1] != LOADER_NAK && seq != want_seq) continue;
        payload.assign(got.begin() + i + 6, got.begin() + i + 6 + len);
        drain(20);
        return got[i + 1];
      }
    }
    return -1;
  }

  Answer command(uint8_t type, const Bytes& payload) {
    ++seq;
    const Bytes frame = lh::Frame(type, seq, payload);
    Answer a;
    for (a.tries = 1; a.tries <= 8; ++a.tries) {
      send(frame);
      Bytes p;
      const int t = answer(seq, p);
      if (t == (type | LOADER_RESPONSE) && p.size() >= 4) {
        a.status = lh::Get32(p, 0);
        a.results.assign(p.begin() + 4, p.end());
        return a;
      }
    }
    ADD_FAILURE() << "no answer to command " << int(type);
    return a;
  }

  // DATA frames of the deflated block, then INFLATE: its status.
  uint32_t load(uint32_t dest, const Bytes& block) {
    const Bytes packed = lh::Deflate(block);
    for (size_t at = 0; at < packed.size(); at += 4000) {
      Bytes p = lh::Words({uint32_t(at)});
      p.insert(p.end(), packed.begin() + at, packed.begin() + std::min(packed.size(), at + 4000));
      EXPECT_EQ(command(LOADER_DATA, p).status, 0u);
    }
    return command(LOADER_INFLATE, lh::Words({dest, uint32_t(packed.size()), uint32_t(block.size()), lh::Crc(block)}))
        .status;
  }

  LoaderCore core;
  uint16_t seq = 0;
};

}  // namespace

TEST(BoardLoader, LoadsAndChecksAtTheFastRateThroughFaultsAndReturnsToTheMonitor) {
#ifdef __SANITIZE_ADDRESS__
  // Instrumented, the simulator's own side cannot keep a 921600 line on a
  // busy machine, and this host's plain resends then measure the sanitizer.
  // The plain build runs it; under ASan the loader's code is covered by its
  // own tests and by the image tests on the core.
  GTEST_SKIP() << "timing of a 921600 line under ASan";
#endif
  struct Case {
    LoaderCore core;
    std::vector<std::string> options;
    bool faults;
  };
  const Case cases[] = {
      {kLoaderCortexM, {}, false},
      {kLoaderArm, {}, false},
      {kLoaderCortexM, {"--uart-fault", "rx-corrupt=15000", "--uart-fault", "tx-drop=6000"}, true},
      {kLoaderArm, {"--uart-fault", "rx-drop=12000", "--uart-fault", "tx-corrupt=5000"}, true},
  };
  const Bytes text = lh::Text(32768), random = PatternBytes(32768, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.core.name) + (c.faults ? " with faults" : ""));
    LoaderBoard s(c.core, c.options);
    s.send("T#");
    EXPECT_EQ(s.recv(3), toBytes("BYE"));
    Answer hello = s.command(LOADER_HELLO, {});
    ASSERT_EQ(hello.status, 0u);
    EXPECT_EQ(lh::Get32(hello.results, 20), 115200u);

    ASSERT_EQ(s.command(LOADER_BAUD, lh::Words({921600})).status, 0u);
    s.hostRate(B921600);
    Answer fast = s.command(LOADER_HELLO, {});
    ASSERT_EQ(fast.status, 0u);
    EXPECT_EQ(lh::Get32(fast.results, 20), 921600u);

    EXPECT_EQ(s.load(c.core.data, text), 0u);
    EXPECT_EQ(s.load(c.core.data + 0x8000, random), 0u);
    const Bytes both = lh::Cat(text, random);
    EXPECT_EQ(s.command(LOADER_CRC, lh::Words({c.core.data, 0x10000})).results, lh::Words({lh::Crc(both)}));
    for (uint32_t at = 0; at < 0x10000; at += 0x4000) {
      Answer r = s.command(LOADER_READ, lh::Words({c.core.data + at, 4092}));
      EXPECT_EQ(r.results, Bytes(both.begin() + at, both.begin() + at + 4092)) << at;
    }
    EXPECT_EQ(s.command(LOADER_RETURN_CMD, {}).status, 0u);

    ASSERT_TRUE(s.waitEvent("run: returned to the monitor"));
    s.hostRate(B115200);
    s.send("N#");
    EXPECT_EQ(s.recv(2), toBytes("OK"));
    s.stop();
    EXPECT_TRUE(s.hasEvent("uart: rate 921600"));
    if (c.faults) {
      EXPECT_TRUE(s.hasEvent("uart: fault rx-")) << "the faults were not reached";
      EXPECT_TRUE(s.hasEvent("uart: fault tx-"));
    } else {
      EXPECT_FALSE(s.hasEvent("garbled"));
    }
  }
}

// The Cortex-M flash starts at address 0: the loader reads it like any
// other memory (erased cells read 0xFF).
TEST(BoardLoader, ReadsAndChecksTheFlashAtAddressZero) {
  LoaderBoard s(kLoaderCortexM, {"--flash", "default"});
  s.send("T#");
  EXPECT_EQ(s.recv(3), toBytes("BYE"));
  Answer r = s.command(LOADER_READ, lh::Words({0, 16}));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.results, Bytes(16, 0xFF));
  Answer c = s.command(LOADER_CRC, lh::Words({0, 4096}));
  EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(c.results, lh::Words({lh::Crc(Bytes(4096, 0xFF))}));
  EXPECT_EQ(s.command(LOADER_RETURN_CMD, {}).status, 0u);
  EXPECT_TRUE(s.waitEvent("run: returned to the monitor"));
  s.stop();
}
#endif
