// The state file: separate host processes (state_host.cpp) see one target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_files.h"

namespace {

// Movs r0,#0x5A; movs r1,#0x20; lsls r1,r1,#24; str r0,[r1,#0x7C]; bx lr,
// after a vector table at 0x20000000.
const char kScenario[] =
    "[probe 7]\nfamily = 14\n"
    "mem = 0x20000000 0x20000400 0x20000009 0x2120205A 0x67C80609 0xBF004770\n";

// Status and output are compared as one value, so a host that prints the right words but exits
// with an error still fails the test.
struct Outcome {
    int status;  // as pclose gives it
    std::string out;
};
bool operator==(const Outcome& a, const Outcome& b) { return a.status == b.status && a.out == b.out; }
// GoogleTest finds this by argument-dependent lookup and uses it to show both sides of a failed
// EXPECT_EQ.
void PrintTo(const Outcome& o, std::ostream* os) { *os << "status " << o.status << ", output \"" << o.out << "\""; }

// Members are public because the reset lambdas in one test reach them through a plain ProbeState
// reference, which protected access would not allow.
class ProbeState : public ::testing::Test {
public:
    // Children started by popen inherit this environment. The other two variables are cleared so
    // that values from the developer's shell cannot choose another state file or log.
    void SetUp() override {
        dir_ = scratch_.Path();
        state_ = dir_ + "/target.state";
        // The state line goes in front of kScenario, so it stands ahead of the [probe 7] section.
        Scenario("state = " + state_ + "\n" + kScenario);
        setenv("KORVO_PROBE_SCENARIO", (dir_ + "/scenario.txt").c_str(), 1);
        unsetenv("KORVO_PROBE_STATE");
        unsetenv("KORVO_PROBE_LOG");
    }
    void TearDown() override {
        unsetenv("KORVO_PROBE_SCENARIO");
        unsetenv("KORVO_PROBE_STATE");
    }

    void Scenario(const std::string& text) { std::ofstream(dir_ + "/scenario.txt", std::ios::trunc) << text; }

    // Returns while the child is still running, which lets a test have two hosts at once. The
    // shell splits the steps at blanks, so a path in them must not contain any.
    FILE* Start(const std::string& steps) { return popen((std::string(PROBESIM_STATE_HOST) + " " + steps).c_str(), "r"); }
    // Reads up to end of file before pclose, which then waits for the exit. Closing the pipe first
    // could kill a host that still has output to write.
    static Outcome Finish(FILE* p) {
        Outcome o{};
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
        o.status = pclose(p);
        return o;
    }
    // One host process from start to exit.
    Outcome Host(const std::string& steps) { return Finish(Start(steps)); }

    TempDir scratch_;
    std::string dir_, state_;
};

// The run starts at 0x20000008: the table's second word is 0x20000009 and the host clears its low
// bit. There 0x205A, the low half of 0x2120205A, loads 0x5A into r0, and the store puts it at
// 0x20000000 + 0x7C = 0x2000007C.
TEST_F(ProbeState, WhatOneHostProcessLeftTheNextFinds) {
    ASSERT_EQ(0, Host("write 0x20001000 0x11223344 go 0x20000000").status);
    // Register 15 reads 0 because the host sets register 14 to 1, so bx lr goes to address 0 with
    // the Thumb bit set and the run ends there.
    EXPECT_EQ((Outcome{0, "0x11223344\n0x0000005A\n0x0000005A\n0x00000000\n"}),
              Host("read 0x20001000 read 0x2000007C reg 0 reg 15"))
        << "the host's write, the code's write, the registers where the run ended";

    // A host that exits without closing its link leaves its writes too.
    ASSERT_EQ(0, Host("write 0x20002000 0xCAFE stay").status);
    EXPECT_EQ((Outcome{0, "0x0000CAFE\n0x11223344\n"}), Host("read 0x20002000 read 0x20001000"));
}

// The second write replaces a word the scenario itself supplies. A fresh target must therefore
// show both zero at 0x20001000 and 0x20000009 back at 0x20000004.
TEST_F(ProbeState, RemovingTheFileOrChangingTheScenarioStartsTheTargetAfresh) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas can capture nothing and get the fixture as an
        // argument.
        void (*reset)(ProbeState&);
    };
    const Case cases[] = {
        {"the file removed", [](ProbeState& t) { std::remove(t.state_.c_str()); }},
        {"the file emptied", [](ProbeState& t) { std::ofstream(t.state_, std::ios::trunc); }},
        {"the scenario's text changed",
         [](ProbeState& t) { t.Scenario("state = " + t.state_ + "   # new\n" + kScenario); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, Host("write 0x20001000 0x11223344 write 0x20000004 0x77").status);
        // Shows that the write did outlast its process. Without this, the zero read after the
        // reset would prove nothing.
        ASSERT_EQ("0x11223344\n", Host("read 0x20001000").out);
        c.reset(*this);
        EXPECT_EQ((Outcome{0, "0x00000000\n0x20000009\n"}), Host("read 0x20001000 read 0x20000004"))
            << "memory as the scenario has it";
    }
}

// The two files fix the order: the first host writes 0x1111 and creates a, the second then writes
// 0x2222 and creates b, and the first goes on to write 0x3333. The first was connected before the
// second wrote, so a stale copy of memory on its side would lose 0x2222.
TEST_F(ProbeState, TwoHostsConnectedAtOnceKeepEachOthersWrites) {
    const std::string a = dir_ + "/a", b = dir_ + "/b";
    FILE* first = Start("write 0x20001000 0x1111 signal " + a + " wait " + b + " write 0x20005000 0x3333");
    ASSERT_EQ(0, Host("wait " + a + " write 0x20003000 0x2222 signal " + b).status);
    ASSERT_EQ(0, Finish(first).status);
    EXPECT_EQ((Outcome{0, "0x00001111\n0x00002222\n0x00003333\n"}),
              Host("read 0x20001000 read 0x20003000 read 0x20005000"));
}

TEST_F(ProbeState, TheVariableNamesTheFileAndWithoutOneEachProcessHasItsOwnTarget) {
    // Without the state line, the variable set further down is the one thing left that names a
    // file.
    Scenario(kScenario);
    ASSERT_EQ(0, Host("write 0x20001000 0x11223344").status);
    EXPECT_EQ("0x00000000\n", Host("read 0x20001000").out) << "no state file: the target lives in one process";

    setenv("KORVO_PROBE_STATE", (dir_ + "/by-variable.state").c_str(), 1);
    ASSERT_EQ(0, Host("write 0x20001000 0x11223344").status);
    EXPECT_EQ("0x11223344\n", Host("read 0x20001000").out);
    // The read above shows that the state persisted; this shows that it did so under the name
    // given in the variable.
    struct stat st;
    EXPECT_EQ(0, stat((dir_ + "/by-variable.state").c_str(), &st));
}

}  // namespace
