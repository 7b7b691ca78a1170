// The substitute probe library as the tests bind it, and their fixture:
// a scenario file and a call log per test.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace {

using U32 = uint32_t;
using U8 = uint8_t;

// Entry points that Api binds. Lib() repeats each name beside its field, so a new one has to be
// added in both places.
const char* const kCalledNames[] = {
    "JLINKARM_EMU_GetList", "JLINKARM_EMU_SelectByUSBSN",
    "JLINKARM_SetSpeed",    "JLINKARM_Open",
    "JLINKARM_TIF_Select",  "JLINKARM_Halt",
    "JLINKARM_IsHalted",    "JLINKARM_GetDeviceFamily",
    "JLINKARM_ReadMem",     "JLINKARM_WriteMem",
    "JLINKARM_WriteReg",    "JLINKARM_CP15_IsPresent",
    "JLINKARM_CP15_ReadEx", "JLINKARM_CP15_WriteEx",
    "JLINKARM_Go",          "JLINKARM_ClrBP",
    "JLINKARM_SetBP",       "JLINKARM_SetBPEx",
    "JLINKARM_ClrBPEx",     "JLINKARM_Close",
    "JLINKARM_ReadReg",
};
// Exports that only log their name and return 0. UnusedEntryPointsLogTheirNameAndReturnZero calls
// them in this order and expects the log to match.
const char* const kUnusedNames[] = {
    "JLINKARM_Reset",      "JLINKARM_ResetPullsRESET",    "JLINKARM_SetResetDelay", "JLINKARM_GetSpeed",
    "JLINKARM_GetId",      "JLINKARM_SelectDeviceFamily", "JLINKARM_ExecCommand",   "JLINKARM_ReadMemU8",
    "JLINKARM_ReadMemU16", "JLINKARM_ReadMemU32",         "JLINKARM_WriteU8",       "JLINKARM_WriteU16",
    "JLINKARM_WriteU32",   "JLINKARM_WaitDCCRead",        "JLINKARM_ReadDCC",       "JLINKARM_ReadDCCFast",
    "JLINKARM_WriteDCC",   "JLINKARM_WriteDCCFast",       "JLINKARM_CP15_ReadReg",  "JLINKARM_CP15_WriteReg",
};

// dlsym carries no types, so a signature here that differs from the library's passes both the
// compiler and Bind. The pointers have no value until Bind has set them.
struct Api {
    void* handle = nullptr;
    int (*GetList)(int, void*, int);
    int (*SelectByUSBSN)(U32);
    void (*SetSpeed)(U32);
    int (*Open)();
    int (*TIF_Select)(int);
    char (*Halt)();
    char (*IsHalted)();
    int (*GetDeviceFamily)();
    int (*ReadMem)(U32, U32, void*);
    int (*WriteMem)(U32, U32, const void*);
    char (*WriteReg)(int, U32);
    U32 (*ReadReg)(int);
    int (*CP15_IsPresent)();
    int (*CP15_ReadEx)(U8, U8, U8, U8, U32*);
    int (*CP15_WriteEx)(U8, U8, U8, U8, U32);
    void (*Go)();
    void (*ClrBP)(unsigned);
    void (*SetBP)(unsigned, U32);
    int (*SetBPEx)(U32, U32);
    int (*ClrBPEx)(int);
    void (*Close)();

    template <typename F>
    void Bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        // A missing export ends the whole test program, since a call through a null pointer would
        // crash later with less to go on.
        if (!f) {
            std::fprintf(stderr, "missing export %s\n", name);
            std::abort();
        }
    }
};

// The library is loaded at the first call and stays loaded, so its targets outlive a single test;
// a test gets fresh ones by loading a scenario with a different text.
Api& Lib() {
    static Api api = [] {
        Api a;
        // ctest puts the library's folder on LD_LIBRARY_PATH, as the
        // product's tests do; a direct run falls back to the built path.
        a.handle = dlopen("libJLinkARM.so", RTLD_NOW);
        if (!a.handle) a.handle = dlopen(PROBESIM_LIB, RTLD_NOW);
        if (!a.handle) {
            std::fprintf(stderr, "cannot load the probe library: %s\n", dlerror());
            std::abort();
        }
        a.Bind(a.GetList, "JLINKARM_EMU_GetList");
        a.Bind(a.SelectByUSBSN, "JLINKARM_EMU_SelectByUSBSN");
        a.Bind(a.SetSpeed, "JLINKARM_SetSpeed");
        a.Bind(a.Open, "JLINKARM_Open");
        a.Bind(a.TIF_Select, "JLINKARM_TIF_Select");
        a.Bind(a.Halt, "JLINKARM_Halt");
        a.Bind(a.IsHalted, "JLINKARM_IsHalted");
        a.Bind(a.GetDeviceFamily, "JLINKARM_GetDeviceFamily");
        a.Bind(a.ReadMem, "JLINKARM_ReadMem");
        a.Bind(a.WriteMem, "JLINKARM_WriteMem");
        a.Bind(a.WriteReg, "JLINKARM_WriteReg");
        a.Bind(a.ReadReg, "JLINKARM_ReadReg");
        a.Bind(a.CP15_IsPresent, "JLINKARM_CP15_IsPresent");
        a.Bind(a.CP15_ReadEx, "JLINKARM_CP15_ReadEx");
        a.Bind(a.CP15_WriteEx, "JLINKARM_CP15_WriteEx");
        a.Bind(a.Go, "JLINKARM_Go");
        a.Bind(a.ClrBP, "JLINKARM_ClrBP");
        a.Bind(a.SetBP, "JLINKARM_SetBP");
        a.Bind(a.SetBPEx, "JLINKARM_SetBPEx");
        a.Bind(a.ClrBPEx, "JLINKARM_ClrBPEx");
        a.Bind(a.Close, "JLINKARM_Close");
        return a;
    }();
    return api;
}

// The casts come before the shifts: a byte of 0x80 or more shifted by 24 as an int would reach the
// sign bit.
U32 Word(const uint8_t* p) { return U32(p[0]) | U32(p[1]) << 8 | U32(p[2]) << 16 | U32(p[3]) << 24; }

// The usual order in a test is Load, Connect, the calls, then LogLines. Load and Connect both end
// with ClearLog, so the lines are those of the test's own calls.
class ProbeSim : public ::testing::Test {
protected:
    void SetUp() override {
        // A directory of its own: the same test may run at once in another
        // build tree or checkout on this machine.
        scratch_.reset(new TempDir);
        dir_ = scratch_->Path();
        log_ = dir_ + "/calls.log";
        scenario_ = dir_ + "/scenario.txt";
        std::remove(log_.c_str());
        // The scenario variable is left alone here: no scenario is named until Load sets it.
        setenv("KORVO_PROBE_LOG", log_.c_str(), 1);
    }

    // Close comes first, while the log variable still points into this test's folder. The folder
    // itself belongs to scratch_ and lasts until the fixture is destroyed.
    void TearDown() override {
        api().Close();
        unsetenv("KORVO_PROBE_SCENARIO");
        unsetenv("KORVO_PROBE_LOG");
    }

    Api& api() { return Lib(); }

    // Writes the scenario, makes the library load it through a listing, and
    // starts the log afresh.
    int Load(const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the listing reads it.
        std::ofstream(scenario_, std::ios::trunc) << text;
        setenv("KORVO_PROBE_SCENARIO", scenario_.c_str(), 1);
        // With a capacity of 0 nothing is written through the null pointer; the call only returns
        // the number of probes, 0 for a scenario with an error.
        int n = api().GetList(1, nullptr, 0);
        ClearLog();
        return n;
    }

    // A failed ASSERT here returns from Connect only; the test itself carries on.
    void Connect(U32 serial) {
        ASSERT_EQ(0, api().SelectByUSBSN(serial));
        ASSERT_EQ(0, api().Open());
        ClearLog();
    }

    void ClearLog() { std::ofstream(log_, std::ios::trunc); }

    std::vector<std::string> LogLines() const {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        std::string l;
        while (std::getline(in, l)) lines.push_back(l);
        return lines;
    }

    U32 ReadWord(U32 addr) {
        // The bytes start at zero, so a refused read gives 0 besides the reported failure. ReadMem
        // returns 0 for success, unlike WriteMem, which returns the count.
        uint8_t b[4] = {};
        EXPECT_EQ(0, api().ReadMem(addr, 4, b)) << std::hex << addr;
        return Word(b);
    }

    // Calls IsHalted until it is non-zero; returns the 0-based index of the
    // first non-zero poll, or -1 when `limit` polls all said "running".
    int PollsUntilHalted(int limit) {
        // Polls are what moves a simulated run on, so their number matters: a result of 3 means
        // four calls were made, and -1 means limit calls.
        for (int i = 0; i < limit; ++i)
            if (api().IsHalted() != 0) return i;
        return -1;
    }

    std::unique_ptr<TempDir> scratch_;
    std::string dir_, log_, scenario_;
};

}  // namespace
