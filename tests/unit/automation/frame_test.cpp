/*
 * Calls the automation object's methods against fake pipes and recording backends and checks the
 * rules they share. A handle and address are tested before a backend is reached, the HRESULT stays
 * S_OK, and the outcome travels in err_code. Call turns a Method value into the matching interface
 * call, so many tests loop over kAllMethods and assert one rule for them all. A test builds an
 * Automation, registers pipes in g_pipeList, makes its calls and then reads what the backends
 * recorded. The later tests cover the setters, closing, the probe speed and scanning.
 */
#include <gtest/gtest.h>

#include <new>

#include "automation/settings.h"
#include "doubles.h"

namespace {

// These are the calls that take both a handle and an address. Open, Close, Scan, JlinkSetSpeed and
// the setters have other shapes and are tested directly.
enum class Method { WriteInt, WriteShort, WriteByte, WriteData, ReadInt, ReadShort, ReadByte, ReadData, Go };

// The texts are more than labels for failure messages: DispatchesOnKind compares them with the
// names the backend records, so they must match those letter for letter.
const char* Name(Method m)
{
    switch (m) {
        case Method::WriteInt:
            return "WriteInt";
        case Method::WriteShort:
            return "WriteShort";
        case Method::WriteByte:
            return "WriteByte";
        case Method::WriteData:
            return "WriteData";
        case Method::ReadInt:
            return "ReadInt";
        case Method::ReadShort:
            return "ReadShort";
        case Method::ReadByte:
            return "ReadByte";
        case Method::ReadData:
            return "ReadData";
        case Method::Go:
            return "Go";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // checks enum switches can point out a method added without a name.
    return "";
}

// DispatchesOnKind expects the backend to see the calls in this order. The count of nine is also
// written out in the tests, so a new entry here means changing those numbers too.
const Method kAllMethods[] = {Method::WriteInt,  Method::WriteShort, Method::WriteByte,
                              Method::WriteData, Method::ReadInt,    Method::ReadShort,
                              Method::ReadByte,  Method::ReadData,   Method::Go};

// Calls one of the methods 3 to 11 with a usable buffer and returns err_code.
int Call(KORVODLL& object, Method m, int handle, int address, int* err = nullptr, bool useErr = true)
{
    // Starts at -1, so a method that leaves err_code untouched returns -1 here and not an
    // indeterminate value.
    int code = -1;
    // With useErr false the method gets a null pointer, whatever err holds. Otherwise the caller's
    // err is used if there is one, and the local code if not.
    int* out = useErr ? (err ? err : &code) : nullptr;
    unsigned char block[8] = {};
    int iv = 0;
    short sv = 0;
    unsigned char bv = 0;
    // The calls go through the interface reference, the way a client that holds only the interface
    // makes them.
    IKORVODLL& itf = object;
    HRESULT hr = S_OK;
    switch (m) {
        case Method::WriteInt:
            hr = itf.QN37Boot_Write_Int(handle, 0xA5, address, out);
            break;
        case Method::WriteShort:
            hr = itf.QN37Boot_Write_Short(handle, -1, address, out);
            break;
        case Method::WriteByte:
            hr = itf.QN37Boot_Write_Byte(handle, 0x0A, address, out);
            break;
        case Method::WriteData:
            // The data calls take the address before the buffer, while the single-value calls take
            // it after the value. In the integer writes both are integers, so swapped arguments
            // would still compile.
            hr = itf.QN37Boot_Write_Data(handle, address, block, sizeof block, out);
            break;
        case Method::ReadInt:
            hr = itf.QN37Boot_Read_Int(handle, &iv, address, out);
            break;
        case Method::ReadShort:
            hr = itf.QN37Boot_Read_Short(handle, &sv, address, out);
            break;
        case Method::ReadByte:
            hr = itf.QN37Boot_Read_Byte(handle, &bv, address, out);
            break;
        case Method::ReadData:
            hr = itf.QN37Boot_Read_Data(handle, address, block, sizeof block, out);
            break;
        case Method::Go:
            hr = itf.QN37Boot_Go(handle, address, out);
            break;
    }
    // Checked for failing calls as well: a refused handle or a broken link still returns S_OK, and
    // only err_code tells.
    EXPECT_EQ(hr, S_OK);
    return useErr ? *out : -1;
}

// Gives the alignment that the address must have. Block transfers and Go count as width 1, so an
// odd address such as 0x20000001 is accepted for them.
int Width(Method m)
{
    if (m == Method::WriteInt || m == Method::ReadInt) return 4;
    if (m == Method::WriteShort || m == Method::ReadShort) return 2;
    return 1;
}

TEST(Frame, UnregisteredHandlesGive61441AndReachNoBackend)
{
    Automation a;
    FakePipe* pipe = a.Register(kPipeSerial);
    FakePipe stranger(kPipeSerial);
    // Zero, a negative number, a value 4 past a registered pipe, and the address of a live pipe
    // that was not registered. The last one shows that being a real pipe is not enough; the list
    // decides.
    const int handles[] = {0, -1, PipeHandle(pipe) + 4, PipeHandle(&stranger)};
    for (Method m : kAllMethods) {
        for (int h : handles) {
            // A misaligned address too: the handle check comes first.
            EXPECT_EQ(Call(a.object, m, h, 0x20000001), kErrBadHandle) << Name(m) << " handle " << h;
        }
    }
    // After 9 methods with 4 handles each, 36 calls in all, neither backend has seen one.
    EXPECT_TRUE(a.monitor.calls.empty());
    EXPECT_TRUE(a.probe.calls.empty());
}

TEST(Frame, AlignmentByAccessWidth)
{
    // wordOk needs the two lowest address bits to be zero, halfOk only the lowest. So 0x20000002
    // serves ReadShort but not ReadInt. Negative addresses follow the same bits: -4 ends in binary
    // 00, -2 in 10 and -1 in 11.
    struct Case {
        int address;
        bool wordOk, halfOk;
    } cases[] = {
        {0x20000000, true, true},   {0x20000002, false, true},
        {0x20000001, false, false}, {0x20000003, false, false},
        {-4, true, true},           {-2, false, true},
        {-1, false, false},         {static_cast<int>(0x80000000), true, true},
    };
    for (const Case& c : cases) {
        for (Method m : kAllMethods) {
            // A new Automation for each pair, so that the recorder holds this one call and the
            // count below is exactly 1 or 0.
            Automation a;
            FakePipe* pipe = a.Register(kPipeUsb);
            bool ok = Width(m) == 4 ? c.wordOk : Width(m) == 2 ? c.halfOk : true;
            EXPECT_EQ(Call(a.object, m, PipeHandle(pipe), c.address), ok ? kErrNone : kErrMisaligned)
                << Name(m) << " at " << std::hex << c.address;
            // Nothing is sent for a misaligned address.
            EXPECT_EQ(a.monitor.calls.size(), ok ? 1u : 0u) << Name(m);
            if (ok) {
                EXPECT_EQ(a.monitor.calls[0].address, c.address);
            }
        }
    }
}

TEST(Frame, DispatchesOnKind)
{
    for (int32_t type : {kPipeSerial, kPipeUsb, kPipeProbe}) {
        Automation a;
        FakePipe* pipe = a.Register(type);
        // 0x100 is a multiple of 4, so no method can be refused for its alignment and each one has
        // to reach a backend.
        for (Method m : kAllMethods) EXPECT_EQ(Call(a.object, m, PipeHandle(pipe), 0x100), kErrNone);
        // Serial and USB pipes are expected to share the monitor backend, while probe pipes use
        // the probe backend. The other recorder must stay empty.
        RecordingBackend& used = type == kPipeProbe ? a.probe : a.monitor;
        RecordingBackend& unused = type == kPipeProbe ? a.monitor : a.probe;
        // Stops the test if the count is wrong, because the loop below indexes nine entries.
        ASSERT_EQ(used.calls.size(), 9u);
        EXPECT_TRUE(unused.calls.empty());
        for (size_t i = 0; i < 9; ++i) {
            EXPECT_EQ(used.calls[i].what, Name(kAllMethods[i]));
            EXPECT_EQ(used.calls[i].pipe, pipe);
        }
    }
}

TEST(Frame, EachKindHasItsOwnBackendAndAnUnservedKindFails)
{
    Automation a;
    RecordingBackend serial, usb, probe;
    CKorvoInProcess::Ref ref = CKorvoInProcess::Create(KorvoServices{{&serial, &usb, &probe}, &a.speed, &a.scanner});
    CKorvoInProcess& object = *ref;
    // Indexed by the pipe kind further down, so the kind constants must be valid indices in the
    // same order as the backends given to Create.
    RecordingBackend* byKind[] = {&serial, &usb, &probe};
    for (int32_t type : {kPipeSerial, kPipeUsb, kPipeProbe}) {
        FakePipe* pipe = a.Register(type);
        for (Method m : kAllMethods) EXPECT_EQ(Call(object, m, PipeHandle(pipe), 0x100), kErrNone);
        for (int32_t other : {kPipeSerial, kPipeUsb, kPipeProbe}) {
            EXPECT_EQ(byKind[other]->calls.size(), other == type ? 9u : 0u) << "kind " << type << " on " << other;
        }
        // The next kind starts from zero again. Without this, a backend used in an earlier round
        // would still show its 9 calls where 0 are expected.
        for (RecordingBackend* backend : byKind) backend->calls.clear();
    }

    // A kind without a backend: the method fails as for a link failure, the
    // pipe stays, and opening gives no handle.
    CKorvoInProcess::Ref partialRef =
        CKorvoInProcess::Create(KorvoServices{{&serial, nullptr, &probe}, &a.speed, &a.scanner});
    CKorvoInProcess& partial = *partialRef;
    FakePipe* orphan = a.Register(kPipeUsb, "\\USBserial\\COM8");
    for (Method m : kAllMethods) EXPECT_EQ(Call(partial, m, PipeHandle(orphan), 0x100), kErrLink) << Name(m);
    // CheckHandle gives 0 for a registered pipe, so the orphan has survived all nine failures.
    EXPECT_EQ(g_pipeList.CheckHandle(PipeHandle(orphan)), 0);
    // Open takes a pointer to writable characters, so it is given a copy and not the pipe's own
    // string.
    std::string name = orphan->m_virtual_name;
    int handle = -1;
    partial.QN37Boot_Open(reinterpret_cast<unsigned char*>(&name[0]), &handle);
    EXPECT_EQ(handle, 0);
    // The calls for the missing kind were not passed on to one of the other backends.
    EXPECT_TRUE(serial.calls.empty());
    EXPECT_TRUE(probe.calls.empty());
}

TEST(Frame, NullErrCodeStillDoesTheWork)
{
    Automation a;
    FakePipe* pipe = a.Register(kPipeSerial);
    int value = 0;
    EXPECT_EQ(a.object.QN37Boot_Read_Int(PipeHandle(pipe), &value, 0x20000000, nullptr), S_OK);
    // The value read must reach the caller even though there is nowhere to put a code.
    EXPECT_EQ(value, 0x11223344);
    // Failures with a null err_code are not reported, and nothing breaks.
    for (Method m : kAllMethods) Call(a.object, m, 0, 3, nullptr, /*useErr=*/false);
    // The one call is the ReadInt above. The nine calls with handle 0 ended before the backend.
    ASSERT_EQ(a.monitor.calls.size(), 1u);
}

// What the backend does, and what the method must make of it.
struct Outcome {
    const char* what;
    // Returns the status of the transfer, 0 for success. The reference is the pending code, which
    // a backend can set while its status stays 0.
    std::function<uint16_t(int32_t&)> behaviour;
    int expectedCode;
    // False only for the outcomes that return a non-zero status; an exception leaves the pipe in
    // the list.
    bool pipeStaysRegistered;
    bool blocksOnly = false;  // only the block transfers report a code of their own
};

bool IsBlock(Method m) { return m == Method::WriteData || m == Method::ReadData; }

// Three kinds of failure are told apart. A non-zero status gives kErrLink and closes the pipe, an
// exception gives kErrLink but keeps the pipe, and a pending code with status 0 is passed on as it
// is and also keeps the pipe.
TEST(Frame, StatusesExceptionsAndPendingCodes)
{
    const Outcome outcomes[] = {
        {"success", [](int32_t&) -> uint16_t { return 0; }, kErrNone, true},
        {"status 0x8000", [](int32_t&) -> uint16_t { return kStatusNotOpen; }, kErrLink, false},
        {"status 0x8010", [](int32_t&) -> uint16_t { return kStatusReadTimeout; }, kErrLink, false},
        {"status 0xD080", [](int32_t&) -> uint16_t { return kStatusRunTimeout; }, kErrLink, false},
        {"CERRORTarget", [](int32_t&) -> uint16_t { throw CERRORTarget(); }, kErrLink, true},
        {"memory exhausted", [](int32_t&) -> uint16_t { throw std::bad_alloc(); }, kErrLink, true},
        {"foreign exception", [](int32_t&) -> uint16_t { throw 42; }, kErrLink, true},
        {"block gave up",
         [](int32_t& pending) -> uint16_t {
             // The status below is still 0, so the pipe is kept, and the code left here is what
             // the caller finds in err_code.
             pending = kErrBlockTransfer;
             return 0;
         },
         kErrBlockTransfer, true, true},
    };
    for (const Outcome& o : outcomes) {
        for (Method m : kAllMethods) {
            if (o.blocksOnly && !IsBlock(m)) continue;
            Automation a;
            FakePipe* pipe = a.Register(kPipeSerial, "COM5");
            a.monitor.behaviour = [&](const std::string& what, CPipe&, int32_t& pending) -> uint16_t {
                // The kind's close runs through the same hook. Answering 0 there limits the
                // outcome to the call under test, so that a close following a bad status does not
                // fail as well.
                return what == "Close" ? 0 : o.behaviour(pending);
            };
            int handle = PipeHandle(pipe);
            EXPECT_EQ(Call(a.object, m, handle, 0x20000000), o.expectedCode) << o.what << " in " << Name(m);
            EXPECT_EQ(g_pipeList.CheckHandle(handle) == 0, o.pipeStaysRegistered) << o.what << " in " << Name(m);
            // A status closes the pipe through QN37Boot_Close, which runs the
            // kind's close before the removal; the next call finds no pipe.
            EXPECT_EQ(a.monitor.closes.size(), o.pipeStaysRegistered ? 0u : 1u) << o.what;
            if (!o.pipeStaysRegistered) {
                EXPECT_EQ(Call(a.object, m, handle, 0x20000000), kErrBadHandle);
            }
        }
    }
}

TEST(Frame, UnusableHostBuffersAreRefusedBeforeAnythingIsSent)
{
    Automation a;
    FakePipe* pipe = a.Register(kPipeUsb);
    int h = PipeHandle(pipe);
    unsigned char buffer[4] = {};
    int err = -1;
    // A negative size is refused even with a good buffer, and a null buffer is refused only if
    // there are bytes to move. Size 0 passes with or without a buffer and still goes to the
    // backend.
    struct Case {
        unsigned char* buffer;
        int size;
        int expected;
    } cases[] = {{nullptr, 4, kErrLink},
                 {buffer, -1, kErrLink},
                 {buffer, INT32_MIN, kErrLink},
                 {nullptr, 0, kErrNone},
                 {buffer, 0, kErrNone}};
    for (const Case& c : cases) {
        a.monitor.calls.clear();
        EXPECT_EQ(a.object.QN37Boot_Write_Data(h, 0, c.buffer, c.size, &err), S_OK);
        EXPECT_EQ(err, c.expected) << "write size " << c.size;
        EXPECT_EQ(a.object.QN37Boot_Read_Data(h, 0, c.buffer, c.size, &err), S_OK);
        EXPECT_EQ(err, c.expected) << "read size " << c.size;
        // An accepted case records two calls, one write and one read; a refused case records none.
        EXPECT_EQ(a.monitor.calls.size(), c.expected == kErrNone ? 2u : 0u);
    }
    // Address 0 is aligned for every width, so in these three reads only the null target can be
    // the reason for the refusal.
    EXPECT_EQ(a.object.QN37Boot_Read_Int(h, nullptr, 0, &err), S_OK);
    EXPECT_EQ(err, kErrLink);
    EXPECT_EQ(a.object.QN37Boot_Read_Short(h, nullptr, 0, &err), S_OK);
    EXPECT_EQ(err, kErrLink);
    EXPECT_EQ(a.object.QN37Boot_Read_Byte(h, nullptr, 0, &err), S_OK);
    EXPECT_EQ(err, kErrLink);
    EXPECT_EQ(g_pipeList.CheckHandle(h), 0) << "a refused buffer keeps the pipe open";
}

TEST(Frame, ModuleStateIsCurrentInsideAndRestoredAfter)
{
    Automation a;
    FakePipe* pipe = a.Register(kPipeSerial);
    // The baseline: outside a call no module state is current, so the same check at the end shows
    // that the calls put back what they found.
    ASSERT_EQ(CurrentModuleState(), nullptr);
    a.monitor.behaviour = [](const std::string& what, CPipe&, int32_t&) -> uint16_t {
        if (what == "ReadInt") throw CERRORTarget();
        if (what == "Go") throw std::bad_alloc();
        return what == "WriteInt" ? kStatusNotOpen : 0;
    };
    for (Method m : kAllMethods) Call(a.object, m, PipeHandle(pipe), 0);
    ASSERT_FALSE(a.monitor.calls.empty());
    // The recorder notes the state that was current while the backend ran, which must be this
    // module's own.
    for (const auto& call : a.monitor.calls) EXPECT_EQ(call.state, &ThisModuleState()) << call.what;
    EXPECT_EQ(CurrentModuleState(), nullptr);
}

TEST(Frame, SettersStoreAnyValueWithoutModuleState)
{
    Automation a;
    // The setters check no range: 0, negative values and the largest int are stored as given, in
    // variables outside the object.
    for (int v : {7, 0, -1, INT32_MAX}) {
        a.object.QN37Boot_UsbCommType(v);
        EXPECT_EQ(usbCommType, v);
        a.object.QN37Boot_JlinkInterface(v);
        EXPECT_EQ(g_jlinkInterface, v);
        a.object.QN37Boot_JlinkSetTimeout(v);
        EXPECT_EQ(g_jlinkTimeout, v);
    }
    EXPECT_TRUE(a.monitor.calls.empty() && a.probe.calls.empty());
}

TEST(Close, RunsTheKindsCloseThenRemovesAndIgnoresUnregistered)
{
    Automation a;
    FakePipe* serial = a.Register(kPipeSerial, "COM5");
    FakePipe* probe = a.Register(kPipeProbe, "\\jlink\\ARM0");
    EXPECT_EQ(a.object.QN37Boot_Close(PipeHandle(serial)), S_OK);
    EXPECT_EQ(a.object.QN37Boot_Close(PipeHandle(serial)), S_OK);  // second time: nothing
    EXPECT_EQ(a.object.QN37Boot_Close(0), S_OK);
    // Three calls give one entry: the second close and the close of handle 0 do not reach the
    // backend.
    EXPECT_EQ(a.monitor.closes, std::vector<std::string>{"COM5"});
    EXPECT_NE(g_pipeList.CheckHandle(PipeHandle(serial)), 0);

    // A link failure inside the kind's close still takes the pipe out.
    a.probe.behaviour = [](const std::string&, CPipe&, int32_t&) -> uint16_t { throw CERRORTarget(); };
    EXPECT_EQ(a.object.QN37Boot_Close(PipeHandle(probe)), S_OK);
    // The close was recorded although it threw, so the backend was really asked before the pipe
    // was removed.
    EXPECT_EQ(a.probe.closes.size(), 1u);
    EXPECT_TRUE(g_pipeList.Entries().empty());
}

TEST(JlinkSetSpeed, OnlyRegisteredProbePipesReachTheProbe)
{
    Automation a;
    FakePipe* serial = a.Register(kPipeSerial, "COM5");
    FakePipe* probe = a.Register(kPipeProbe, "\\jlink\\ARM0");
    FakePipe unregistered(kPipeProbe, "\\jlink\\ARM1");
    // A serial pipe, a probe pipe that is not in the list and handle 0 are each ignored without an
    // error: the result is S_OK, and only the missing entry in speeds shows that nothing happened.
    EXPECT_EQ(a.object.QN37Boot_JlinkSetSpeed(PipeHandle(serial), 4000), S_OK);
    EXPECT_EQ(a.object.QN37Boot_JlinkSetSpeed(PipeHandle(&unregistered), 4000), S_OK);
    EXPECT_EQ(a.object.QN37Boot_JlinkSetSpeed(0, 4000), S_OK);
    EXPECT_TRUE(a.speed.speeds.empty());
    EXPECT_EQ(a.object.QN37Boot_JlinkSetSpeed(PipeHandle(probe), 12000), S_OK);
    ASSERT_EQ(a.speed.speeds.size(), 1u);
    EXPECT_EQ(a.speed.speeds[0].first, probe);
    EXPECT_EQ(a.speed.speeds[0].second, 12000);
    // Setting a speed, accepted or ignored, takes no pipe out of the list.
    EXPECT_EQ(g_pipeList.Entries().size(), 2u);
}

TEST(Scan, NothingCrossesTheInterface)
{
    Automation a;
    unsigned char* list[2] = {};
    // An exception must not leave the method, so running out of memory in the scanner still
    // returns S_OK.
    a.scanner.onScan = [](unsigned char**) { throw std::bad_alloc(); };
    EXPECT_EQ(a.object.QN37Boot_Scan(reinterpret_cast<unsigned char*>(list)), S_OK);
    bool called = false;
    // The interface passes the list as a plain byte pointer. The scanner must receive the same
    // address again as an array of pointers.
    a.scanner.onScan = [&](unsigned char** l) { called = l == list; };
    EXPECT_EQ(a.object.QN37Boot_Scan(reinterpret_cast<unsigned char*>(list)), S_OK);
    EXPECT_TRUE(called);
}

}  // namespace
