// The kind-2 branches of the automation methods, through the method frame.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "automation/errors.h"
#include "automation/pipe_registry.h"
#include "automation/settings.h"
#include "probe/jlink_pipe.h"
#include "probe_session.h"
#include "support/process_state.h"
#include "support/registry_fixture.h"
#include "wiring/in_process.h"

namespace {

using Lines = std::vector<std::string>;

// A pipe of the serial kind that transfers nothing. It lets a test show that a probe setting
// leaves other kinds of pipe alone.
class SerialStandIn final : public CPipe {
public:
    SerialStandIn() : CPipe(kPipeSerial) { m_name = m_virtual_name = "COM3"; }
    uint16_t Read(uint8_t*, int32_t) override { return 0; }
    uint16_t Write(const uint8_t*, int32_t) override { return 0; }
    uint16_t Flush() override { return 0; }
};

// Drives the automation methods against the substitute library. Scan starts a session and lists
// its probes, Open goes through the automation interface, and the tests then compare the session's
// log with the calls expected.
class ProbeMethods : public ::testing::Test {
protected:
    ProbeMethods()
        : object(CKorvoInProcess::Create(KorvoServices{{nullptr, nullptr, &ProbeBackend()}, &ProbeSpeed(), nullptr}))
    {
    }

    // Lists the probes as a scan does and registers the one at `index`.
    CJlinkPipe* Scan(const std::string& scenario, int32_t index = 0)
    {
        // The old session has to end before the new one starts. Assigning make_unique directly
        // would construct the new session first and destroy the old one afterwards, with both
        // alive in between.
        session.reset();
        session = std::make_unique<ProbeSession>(scenario);
        // A throwaway pipe does the listing. It fills g_jlinkSerial, from which Register takes the
        // serial number.
        CJlinkPipe lister;
        lister.GetEmulatorList();
        return Register(index);
    }
    // Needs a listing made beforehand, since the full name contains the serial number. With index
    // 1 and serial 222 the names are "\jlink\ARM1" and "\jlink\ARM1\SN:222".
    CJlinkPipe* Register(int32_t index)
    {
        auto* pipe = new CJlinkPipe;
        pipe->m_index = index;
        pipe->m_virtual_name = "\\jlink\\ARM" + std::to_string(index);
        pipe->m_name = pipe->m_virtual_name + "\\SN:" + std::to_string(g_jlinkSerial[index]);
        return registry.Register(pipe);
    }
    int Open(const std::string& name)
    {
        // Starts at -1, so a returned 0 was written by the method and is not a leftover.
        int handle = -1;
        // The method takes a non-const character pointer, so it gets a local copy of the name.
        std::string text = name;
        itf().QN37Boot_Open(reinterpret_cast<unsigned char*>(&text[0]), &handle);
        return handle;
    }
    // Opens probe 0 and drops the lines logged by listing and connecting, so a test sees only the
    // calls it makes itself. A returned 0 means that the open failed.
    int OpenClean(const std::string& scenario)
    {
        Scan(scenario);
        const int handle = Open("\\jlink\\ARM0");
        session->ClearLog();
        return handle;
    }
    IKORVODLL& itf() { return *object; }

    ProcessStateReset state;
    CKorvoInProcess::Ref object;
    std::unique_ptr<ProbeSession> session;
    // After the session: the probes disconnect while it still logs.
    RegistryFixture registry;
};

// What closing a connected probe logs when the core reports that it is halted: one halt, one
// check, then the close.
const Lines kDisconnect = {"JLINKARM_Halt", "JLINKARM_IsHalted -> 1", "JLINKARM_Close"};

TEST_F(ProbeMethods, OpenByVirtualNameOrFullName)
{
    struct Case {
        std::string name;
        const char* trace;
    };
    // The trace tells which comparison matched, so each row proves that its own form of the name
    // was used and not the other.
    const Case cases[] = {{"\\jlink\\ARM1", "TRACE (*itPipe)->m_virtual_name == CSName"},
                          {"\\jlink\\ARM1\\SN:222", "TRACE (*itPipe)->m_name == CSName"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CJlinkPipe* pipe = Scan("[probe 111]\n[probe 222]\n", 1);
        session->ClearLog();
        // The wanted probe is number 1. Starting from 0 shows that opening the pipe is what
        // selects it.
        g_jlinkIndex = 0;
        const int handle = Open(c.name);
        EXPECT_EQ(handle, PipeHandle(pipe));
        EXPECT_EQ(g_jlinkIndex, 1);
        const Lines log = session->Log();
        // The iterator range below needs four lines. Stopping here avoids reading past the end of
        // a short log.
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(Lines(log.begin(), log.begin() + 4),
                  (Lines{"TRACE " + c.name, c.trace, LoadedLine(), "JLINKARM_EMU_SelectByUSBSN 222 -> 0"}));
        session->ClearLog();
        itf().QN37Boot_Close(handle);
        EXPECT_EQ(session->Log(), kDisconnect);
        // A non-zero result means that the handle is no longer in the list; 0 means that it still
        // is.
        EXPECT_NE(g_pipeList.CheckHandle(handle), 0);
    }
}

// A connection that the library refuses makes Open return 0 and takes the pipe out of the list,
// with the usual disconnect calls.
TEST_F(ProbeMethods, FailedConnectionClosesThePipe)
{
    CJlinkPipe* pipe = Scan("[probe 5]\nopen_fails = yes\n");
    session->ClearLog();
    EXPECT_EQ(Open("\\jlink\\ARM0"), 0);
    EXPECT_NE(g_pipeList.CheckHandle(PipeHandle(pipe)), 0);
    // Without a connection the library reports the core as halted.
    EXPECT_EQ(From(session->Log(), "JLINKARM_Open -> -1"),
              (Lines{"JLINKARM_Open -> -1", "JLINKARM_Halt", "JLINKARM_IsHalted -> -1", "JLINKARM_Close"}));
}

// Here Open also returns 0, but the failure is raised, not returned: the pipe stays in the list
// and the library isn't closed. The caller may therefore open it again.
TEST_F(ProbeMethods, RaisedConnectionFailureKeepsThePipe)
{
    CJlinkPipe* pipe = Scan("[probe 5]\nfamily = 9\ncp15 = no\n");
    EXPECT_EQ(Open("\\jlink\\ARM0"), 0);
    EXPECT_EQ(g_pipeList.CheckHandle(PipeHandle(pipe)), 0);
    EXPECT_EQ(CountOf(session->Log(), "JLINKARM_Close"), 0u);
}

// Opening an open pipe again, or a pipe whose preparation raised, keeps the
// one binding that closing releases.
TEST_F(ProbeMethods, OpeningAgainKeepsTheLibrarysReferencesBalanced)
{
    struct Case {
        const char* scenario;
        bool opens;
    };
    const Case cases[] = {{"[probe 5]\n", true}, {"[probe 5]\nfamily = 9\ncp15 = no\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        CJlinkPipe* pipe = Scan(c.scenario);
        // Installed after Scan, so the listing's own use of the library is not counted. Only the
        // loads and releases of the two opens and the close are.
        CountedLibrary library;
        ScopedProbeLibrarySystem scope(library);
        const int first = Open("\\jlink\\ARM0");
        const int second = Open("\\jlink\\ARM0");
        EXPECT_EQ(first, c.opens ? PipeHandle(pipe) : 0);
        EXPECT_EQ(second, first);
        EXPECT_EQ(g_pipeList.CheckHandle(PipeHandle(pipe)), 0);
        // Two opens, successful or not, load the library once. A second load would leave a
        // reference that the single close below doesn't release.
        EXPECT_EQ(library.loads, 1);
        // The handle is taken from the pipe itself, because in the second row Open returned 0
        // although the pipe is still registered.
        itf().QN37Boot_Close(PipeHandle(pipe));
        EXPECT_NE(g_pipeList.CheckHandle(PipeHandle(pipe)), 0);
        EXPECT_EQ(library.Held(), 0);
    }
}

TEST_F(ProbeMethods, ValuesTravelLeastSignificantByteFirst)
{
    const int h = OpenClean("[probe 5]\n");
    ASSERT_NE(h, 0);
    int err = -1;
    // The three values occupy bytes 0 to 3, 6 to 7 and 9 from 0x20000000, so none overwrites
    // another before they are read back. The odd address belongs to the single byte.
    itf().QN37Boot_Write_Int(h, 0x11223344, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    // 0xA566 doesn't fit a positive 16-bit short, so the value is negative. Its bytes must still
    // travel unchanged, as 66 A5.
    itf().QN37Boot_Write_Short(h, static_cast<short>(0xA566), 0x20000006, &err);
    EXPECT_EQ(err, 0);
    itf().QN37Boot_Write_Byte(h, 0x77, 0x20000009, &err);
    EXPECT_EQ(err, 0);
    int word = 0;
    short half = 0;
    unsigned char byte = 0;
    itf().QN37Boot_Read_Int(h, &word, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    itf().QN37Boot_Read_Short(h, &half, 0x20000006, &err);
    EXPECT_EQ(err, 0);
    itf().QN37Boot_Read_Byte(h, &byte, 0x20000009, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(word, 0x11223344);
    EXPECT_EQ(half, static_cast<short>(0xA566));
    EXPECT_EQ(byte, 0x77);
    // Comparing the values alone would miss a byte order reversed both ways. The log shows the
    // order on the wire: 0x11223344 goes out as 44332211.
    EXPECT_EQ(session->Log(),
              (Lines{"JLINKARM_WriteMem addr=0x20000000 n=4 data=44332211",
                     "JLINKARM_WriteMem addr=0x20000006 n=2 data=66A5", "JLINKARM_WriteMem addr=0x20000009 n=1 data=77",
                     "JLINKARM_ReadMem addr=0x20000000 n=4 -> 0 data=44332211",
                     "JLINKARM_ReadMem addr=0x20000006 n=2 -> 0 data=66A5",
                     "JLINKARM_ReadMem addr=0x20000009 n=1 -> 0 data=77"}));
}

TEST_F(ProbeMethods, BlocksReachTheLibraryAsOneCall)
{
    const int h = OpenClean("[probe 5]\n");
    ASSERT_NE(h, 0);
    // 3 << 20 is 3145728 bytes, the count both calls must show in the log. A transfer cut into
    // pieces would log more lines.
    std::vector<unsigned char> out(3u << 20), in(out.size(), 0);
    // i * 7 alone repeats every 256 bytes. Adding i >> 12 changes the pattern every 4096 bytes, so
    // neighbouring pages that were swapped or repeated would be noticed.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    int err = -1;
    itf().QN37Boot_Write_Data(h, 0x20100001, out.data(), static_cast<int>(out.size()), &err);
    EXPECT_EQ(err, 0);
    itf().QN37Boot_Read_Data(h, 0x20100001, in.data(), static_cast<int>(in.size()), &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(in, out);
    // A count of 0 is not short-circuited: it succeeds and still reaches the library as a call
    // with n=0.
    itf().QN37Boot_Write_Data(h, 0x20000000, out.data(), 0, &err);
    EXPECT_EQ(err, 0);
    itf().QN37Boot_Read_Data(h, 0x20000000, in.data(), 0, &err);
    EXPECT_EQ(err, 0);
    const Lines log = session->Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].rfind("JLINKARM_WriteMem addr=0x20100001 n=3145728 data=", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("JLINKARM_ReadMem addr=0x20100001 n=3145728 -> 0 data=", 0), 0u) << log[1];
    EXPECT_EQ(log[2], "JLINKARM_WriteMem addr=0x20000000 n=0 data=");
    EXPECT_EQ(log[3], "JLINKARM_ReadMem addr=0x20000000 n=0 -> 0 data=");
}

// A write that the library refuses once reported success while the target
// kept its old contents.
TEST_F(ProbeMethods, RejectedWriteClosesThePipe)
{
    struct Case {
        const char* what;
        std::function<void(IKORVODLL&, int, int*)> write;
        const char* line;
    };
    // Static, so the lambda below can use it without a capture, and zero-filled, which gives the
    // zeros in the expected line.
    static unsigned char block[64];
    // The refused range is 0x30000000 to 0x3000FFFF. The block starts at 0x2FFFFFC1 and has 64
    // bytes, so its last byte lies at 0x2FFFFFC1 + 63 = 0x30000000, the first refused address.
    const Case cases[] = {
        {"int", [](IKORVODLL& o, int h, int* err) { o.QN37Boot_Write_Int(h, 1, 0x30000000, err); },
         "JLINKARM_WriteMem addr=0x30000000 n=4 data=01000000 -> -1"},
        {"short", [](IKORVODLL& o, int h, int* err) { o.QN37Boot_Write_Short(h, 0x0102, 0x30000002, err); },
         "JLINKARM_WriteMem addr=0x30000002 n=2 data=0201 -> -1"},
        {"byte", [](IKORVODLL& o, int h, int* err) { o.QN37Boot_Write_Byte(h, 0xAB, 0x3000FFFF, err); },
         "JLINKARM_WriteMem addr=0x3000FFFF n=1 data=AB -> -1"},
        // Only its last byte falls in the refused range.
        {"block", [](IKORVODLL& o, int h, int* err) { o.QN37Boot_Write_Data(h, 0x2FFFFFC1, block, sizeof block, err); },
         "JLINKARM_WriteMem addr=0x2FFFFFC1 n=64 data="
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000 -> -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh scan and open for each row, because the refused write has closed the pipe of the
        // row before.
        const int h = OpenClean("[probe 5]\nfail_write = 0x30000000-0x3000FFFF\n");
        ASSERT_NE(h, 0);
        int err = -1;
        c.write(itf(), h, &err);
        EXPECT_EQ(err, kErrLink);
        EXPECT_EQ(session->Log(), Concat({{c.line}, kDisconnect}));
        // The second attempt with the same handle gets another error, which shows that the first
        // failure removed the pipe.
        c.write(itf(), h, &err);
        EXPECT_EQ(err, kErrBadHandle);
    }
}

// Writes that the library accepts keep the pipe, whatever count it gives.
TEST_F(ProbeMethods, AcceptedWriteKeepsThePipe)
{
    const int h = OpenClean("[probe 5]\nfail_write = 0x30000000-0x3000FFFF\n");
    ASSERT_NE(h, 0);
    unsigned char block[16] = {};
    int err = -1;
    // Ends at 0x2FFFFFFF, the last address before the refused range.
    itf().QN37Boot_Write_Data(h, 0x2FFFFFF0, block, sizeof block, &err);
    EXPECT_EQ(err, 0);
    // A count of 0 is written as 0 bytes, which the library reports as 0.
    itf().QN37Boot_Write_Data(h, 0x30000000, block, 0, &err);
    EXPECT_EQ(err, 0);
    // 0x30010000 is the first address after the refused range, so both edges are covered.
    itf().QN37Boot_Write_Byte(h, 1, 0x30010000, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(g_pipeList.CheckHandle(h), 0);
    EXPECT_EQ(session->Log(),
              (Lines{"JLINKARM_WriteMem addr=0x2FFFFFF0 n=16 data=00000000000000000000000000000000",
                     "JLINKARM_WriteMem addr=0x30000000 n=0 data=", "JLINKARM_WriteMem addr=0x30010000 n=1 data=01"}));
}

TEST_F(ProbeMethods, FailedReadClosesThePipe)
{
    struct Case {
        const char* what;
        std::function<void(IKORVODLL&, int, int*)> read;
    };
    const Case cases[] = {
        {"int",
         [](IKORVODLL& o, int h, int* err) {
             int v;
             o.QN37Boot_Read_Int(h, &v, 0x00300000, err);
         }},
        {"short",
         [](IKORVODLL& o, int h, int* err) {
             short v;
             o.QN37Boot_Read_Short(h, &v, 0x00300000, err);
         }},
        {"byte",
         [](IKORVODLL& o, int h, int* err) {
             unsigned char v;
             o.QN37Boot_Read_Byte(h, &v, 0x00300000, err);
         }},
        {"block",
         [](IKORVODLL& o, int h, int* err) {
             // 64 bytes from 0x002FFFF0 end at 0x0030002F. The first 16 can be read, and the read
             // must still fail as a whole.
             unsigned char v[64];
             o.QN37Boot_Read_Data(h, 0x002FFFF0, v, sizeof v, err);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int h = OpenClean("[probe 5]\nfail_read = 0x00300000-0x003FFFFF\n");
        ASSERT_NE(h, 0);
        int err = -1;
        c.read(itf(), h, &err);
        EXPECT_EQ(err, kErrLink);
        const Lines log = session->Log();
        // One failed read and the three disconnect lines. The count also rules out a retry and
        // makes the indexing below valid.
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0].rfind("JLINKARM_ReadMem addr=", 0), 0u);
        // " -> -1" has six characters. The failed read must end there, with no data after the
        // result.
        EXPECT_EQ(log[0].substr(log[0].size() - 6), " -> -1");
        EXPECT_EQ(Lines(log.begin() + 1, log.end()), kDisconnect);
        c.read(itf(), h, &err);
        EXPECT_EQ(err, kErrBadHandle);
    }
}

TEST_F(ProbeMethods, GoUsesTheTimeoutSetAtTheTimeOfTheRun)
{
    const int h = OpenClean("[probe 5]\nmem = 0x20000000 0x20000400 0x00400101\ngo_return_after = 9800\n");
    ASSERT_NE(h, 0);
    int err = -1;
    itf().QN37Boot_JlinkSetTimeout(1);
    itf().QN37Boot_Go(h, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(session->Log().back(), "JLINKARM_ClrBPEx 1 -> 0");
    EXPECT_EQ(g_pipeList.CheckHandle(h), 0);

    // The handle and the scenario stay the same and only the timeout changes, so the setting is
    // read when the run starts and not when the pipe is opened. With 0 the same program times out,
    // and the pipe is closed.
    itf().QN37Boot_JlinkSetTimeout(0);
    session->ClearLog();
    itf().QN37Boot_Go(h, 0x20000000, &err);
    EXPECT_EQ(err, kErrLink);
    EXPECT_EQ(From(session->Log(), "TRACE TIMEOUTMAX"), Concat({{"TRACE TIMEOUTMAX"}, kDisconnect}));
    EXPECT_NE(g_pipeList.CheckHandle(h), 0);
}

TEST_F(ProbeMethods, SetSpeedOnlyForProbePipes)
{
    const int h = OpenClean("[probe 5]\n");
    ASSERT_NE(h, 0);
    itf().QN37Boot_JlinkSetSpeed(h, 4000);
    itf().QN37Boot_JlinkSetSpeed(h, -1);
    // The speed isn't checked: -1 reaches the library, which logs it as unsigned 4294967295, while
    // the trace prints it signed.
    EXPECT_EQ(session->Log(), (Lines{"JLINKARM_SetSpeed 4000", "TRACE SetSpeed 4000 ", "JLINKARM_SetSpeed 4294967295",
                                     "TRACE SetSpeed -1 "}));

    // Pipes live where their address fits a handle: on the heap.
    std::unique_ptr<SerialStandIn> serial(new SerialStandIn);
    g_pipeList.AddPipe(serial.get());
    session->ClearLog();
    itf().QN37Boot_JlinkSetSpeed(PipeHandle(serial.get()), 4000);
    // Taken out by hand before the unique_ptr frees the object, so the list isn't left with a
    // dangling pointer.
    g_pipeList.RemovePipe(serial.get());
    EXPECT_TRUE(session->Log().empty());
}

TEST_F(ProbeMethods, InterfaceSettingTakesEffectAtTheNextOpen)
{
    const int h = OpenClean("[probe 5]\n");
    ASSERT_NE(h, 0);
    itf().QN37Boot_JlinkInterface(1);
    int value = 0, err = -1;
    // Using the open pipe after the change must not select the interface again; the count below
    // stays 0.
    itf().QN37Boot_Read_Int(h, &value, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(CountPrefixed(session->Log(), "JLINKARM_TIF_Select"), 0u);
    itf().QN37Boot_Close(h);

    // Closing dropped the pipe, so a new one is registered for the same probe. The serial numbers
    // from the earlier listing are still there, and no new scan is needed.
    Register(0);
    session->ClearLog();
    EXPECT_NE(Open("\\jlink\\ARM0"), 0);
    EXPECT_EQ(CountOf(session->Log(), "JLINKARM_TIF_Select 1 -> 0"), 1u);
}

}  // namespace
