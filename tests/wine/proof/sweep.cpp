// The bad-input sweep: every method through the vtable and through
// IDispatch with null pointers, bad sizes, misaligned addresses, random
// handles, names of every length, variants of every type, and eight threads
// at once. Every buffer handed over sits at the end of a page before an
// inaccessible one, with guard bytes before it, so that a byte touched
// outside what the caller gave stops the process or shows.
#include <windows.h>
#include <oleauto.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "proof_common.h"

namespace {

// Problems from every stage add up here. RunSweep takes the difference between two readings to
// report one stage, and the final value decides its return code. It has no lock, so the threads of
// Hammer count in their own ThreadWork instead.
long g_problems = 0;
// What is being tried at the moment. Problem and OnFault print it, so a stage sets it before its
// calls; a fault then names the call or group that caused it.
const char* g_step = "start";

// Counts each problem but prints only the first 40, so a failure that repeats in a long loop
// cannot flood the output while the total stays right. The flush gets the lines out even if a
// later call ends the process.
void Problem(const std::string& what)
{
    ++g_problems;
    if (g_problems <= 40) std::printf("PROBLEM %s: %s\n", g_step, what.c_str());
    std::fflush(stdout);
}

// Ends the process at the first hard fault, with "CRASHED 1" and exit code 3. Vectored handlers
// run before any frame-based __except, so a fault that the called code would catch and hide is
// reported as well.
LONG CALLBACK OnFault(EXCEPTION_POINTERS* info)
{
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    // Other exceptions, such as C++ throws and debug output, go on to their normal handlers.
    // Treating them all as crashes would stop the sweep on code that handles its own exceptions.
    if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW || code == EXCEPTION_INT_DIVIDE_BY_ZERO) {
        std::printf("PROBLEM %s: exception 0x%08lX at %p\n", g_step, static_cast<unsigned long>(code),
                    info->ExceptionRecord->ExceptionAddress);
        std::printf("CRASHED 1\n");
        std::fflush(stdout);
        ExitProcess(3);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Memory of exactly `size` bytes that ends where an inaccessible page
// begins, with 64 guard bytes before it.
class Guarded {
public:
    explicit Guarded(size_t size) : m_size(size)
    {
        // Rounds data plus guard up to whole pages and adds one for the inaccessible page. 16
        // bytes give (16 + 64 + 4095) / 4096 + 1 = 2 pages; 4032 still give 2, since 4032 + 64
        // fills one page exactly; 4033 give 3.
        const size_t pages = (size + 64 + 4095) / 4096 + 1;
        m_base = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (m_base == nullptr) Fail("VirtualAlloc");
        DWORD old = 0;
        VirtualProtect(m_base + (pages - 1) * 4096, 4096, PAGE_NOACCESS, &old);
        // Data ends flush with the last page, so reading or writing one byte past it faults at
        // once. With 16 bytes in two pages, the data starts at offset 4080 and the guard at 4016.
        // The start is aligned only as far as the size is, which matters when the block holds a
        // VARIANT or a LONG.
        m_data = m_base + (pages - 1) * 4096 - size;
        // Overruns in front of the data do not fault, because that page is writable. They show
        // only as a changed 0xCC when GuardIntact is called, and a stray read there goes unseen.
        std::memset(m_data - 64, 0xCC, 64);
        // A known fill lets a test see whether a call wrote to the data. It also means that the
        // storage is neither zeroed nor a valid VARIANT until someone initialises it.
        std::memset(m_data, 0x5A, size);
    }
    ~Guarded() { VirtualFree(m_base, 0, MEM_RELEASE); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    uint8_t* data() const { return m_data; }
    bool GuardIntact() const
    {
        for (int i = 1; i <= 64; ++i)
            if (m_data[-i] != 0xCC) return false;
        return true;
    }

private:
    uint8_t* m_base;
    uint8_t* m_data;
    size_t m_size;
};

// Reports a code outside the allowed set and goes on, so one wrong answer does not hide the
// results after it.
void ExpectCode(int got, std::set<int> allowed, const std::string& what)
{
    if (!allowed.count(got)) Problem(what + ": err " + std::to_string(got));
}

// Whether the handle still names an open link, asked without I/O.
bool IsOpen(IKORVODLL* o, int handle)
{
    int value = 0, err = -1;
    o->QN37Boot_Read_Int(handle, &value, 1, &err);
    return err == kCodeMisaligned;
}

// Scans, then opens the name as zero-terminated bytes from a writable copy, because Open takes a
// non-const pointer. The result stays 0 if Open stores nothing, and RunSweep takes 0 as failure.
int OpenNamed(IKORVODLL* o, const std::string& name)
{
    ScanNames(o);
    std::vector<uint8_t> text(name.begin(), name.end());
    text.push_back(0);
    int handle = 0;
    o->QN37Boot_Open(text.data(), &handle);
    return handle;
}

// ---- through the vtable -----------------------------------------------------

void NullPointers(IKORVODLL* o, int handle)
{
    g_step = "null pointers";
    // Starts at -1 so that the check below passes only if Open itself stored a 0 for the refused
    // name.
    int h = -1;
    o->QN37Boot_Open(nullptr, &h);
    if (h != 0) Problem("Open with a null name gave a handle");
    // Nothing comes back from this call or the scan after it, so the test is that neither faults;
    // OnFault would end the process.
    o->QN37Boot_Open(reinterpret_cast<unsigned char*>(const_cast<char*>("COM5")), nullptr);
    o->QN37Boot_Scan(nullptr);
    int err = -1;
    o->QN37Boot_Read_Int(handle, nullptr, 0x20000000, &err);
    ExpectCode(err, {kCodeLink}, "Read_Int into null");
    o->QN37Boot_Read_Short(handle, nullptr, 0x20000000, &err);
    ExpectCode(err, {kCodeLink}, "Read_Short into null");
    o->QN37Boot_Read_Byte(handle, nullptr, 0x20000000, &err);
    ExpectCode(err, {kCodeLink}, "Read_Byte into null");
    // INT_MAX is there to catch a size that overflows or is used for an allocation before the null
    // pointer is looked at.
    for (int size : {1, 64, INT_MAX}) {
        o->QN37Boot_Read_Data(handle, 0x20000000, nullptr, size, &err);
        ExpectCode(err, {kCodeLink}, "Read_Data into null of " + std::to_string(size));
        o->QN37Boot_Write_Data(handle, 0x20000000, nullptr, size, &err);
        ExpectCode(err, {kCodeLink}, "Write_Data from null of " + std::to_string(size));
    }
    o->QN37Boot_Read_Data(handle, 0x20000000, nullptr, 0, &err);
    ExpectCode(err, {0}, "Read_Data of 0 into null");
    // No err_code to store into: nothing may be written anywhere.
    int value = 0;
    short half = 0;
    unsigned char byte = 0;
    Guarded block(16);
    o->QN37Boot_Write_Int(handle, 1, 0x20000000, nullptr);
    o->QN37Boot_Write_Short(handle, 1, 0x20000000, nullptr);
    o->QN37Boot_Write_Byte(handle, 1, 0x20000000, nullptr);
    o->QN37Boot_Write_Data(handle, 0x20000000, block.data(), 16, nullptr);
    o->QN37Boot_Read_Int(handle, &value, 0x20000000, nullptr);
    o->QN37Boot_Read_Short(handle, &half, 0x20000000, nullptr);
    o->QN37Boot_Read_Byte(handle, &byte, 0x20000000, nullptr);
    o->QN37Boot_Read_Data(handle, 0x20000000, block.data(), 16, nullptr);
    // Handle 0 names no link, so this reaches the null err_code path without starting anything on
    // the target.
    o->QN37Boot_Go(0, 0x20000000, nullptr);
    if (!block.GuardIntact()) Problem("bytes written before a block");
    if (!IsOpen(o, handle)) Problem("null pointers closed the link");
}

// Negative sizes must be refused with kCodeLink, zero must succeed without touching the buffer,
// and positive sizes must stay exactly inside it.
void Sizes(IKORVODLL* o, int handle)
{
    g_step = "block sizes";
    // INT_MIN has no positive counterpart in an int, and INT_MIN + 1 negates to INT_MAX, so both
    // catch code that flips the sign or converts to an unsigned length. The real buffer behind
    // them is 16 bytes.
    for (int size : {-1, -64, INT_MIN, INT_MIN + 1}) {
        Guarded block(16);
        int err = -1;
        o->QN37Boot_Write_Data(handle, 0x20000000, block.data(), size, &err);
        ExpectCode(err, {kCodeLink}, "Write_Data of " + std::to_string(size));
        o->QN37Boot_Read_Data(handle, 0x20000000, block.data(), size, &err);
        ExpectCode(err, {kCodeLink}, "Read_Data of " + std::to_string(size));
        if (!block.GuardIntact()) Problem("bytes written before a block");
        if (!IsOpen(o, handle)) Problem("a refused size closed the link");
    }
    Guarded one(1);
    int err = -1;
    o->QN37Boot_Write_Data(handle, 0x20000000, one.data(), 0, &err);
    ExpectCode(err, {0}, "Write_Data of 0");
    o->QN37Boot_Read_Data(handle, 0x20000000, one.data(), 0, &err);
    ExpectCode(err, {0}, "Read_Data of 0");
    // The constructor filled this byte with 0x5A, so any other value means that the empty read
    // stored something.
    if (one.data()[0] != 0x5A) Problem("a read of 0 bytes wrote a byte");
    // Exactly the buffer given: the last byte sits before the guard page.
    for (int size : {1, 63, 64, 65, 4096, 65536 + 3}) {
        Guarded block(static_cast<size_t>(size));
        o->QN37Boot_Read_Data(handle, 0x20000000, block.data(), size, &err);
        ExpectCode(err, {0}, "Read_Data of " + std::to_string(size));
        o->QN37Boot_Write_Data(handle, 0x20000000, block.data(), size, &err);
        ExpectCode(err, {0}, "Write_Data of " + std::to_string(size));
        if (!block.GuardIntact()) Problem("bytes written before a block of " + std::to_string(size));
    }
}

// Words need an address divisible by 4, halfwords one divisible by 2, and bytes take any. At +2,
// for example, the int calls must answer kCodeMisaligned and the short and byte calls 0; at +4 all
// six must succeed.
void Alignment(IKORVODLL* o, int handle)
{
    g_step = "alignment";
    // Divisible by 8, so the low bits of the address are exactly those of the loop counter.
    const uint32_t base = 0x20000100;
    for (uint32_t low = 0; low < 8; ++low) {
        const int address = static_cast<int>(base + low);
        int value = 0, err = -1;
        short half = 0;
        unsigned char byte = 0;
        const int wordCode = low % 4 == 0 ? 0 : kCodeMisaligned;
        const int halfCode = low % 2 == 0 ? 0 : kCodeMisaligned;
        o->QN37Boot_Write_Int(handle, 0x11223344, address, &err);
        ExpectCode(err, {wordCode}, "Write_Int at +" + std::to_string(low));
        o->QN37Boot_Read_Int(handle, &value, address, &err);
        ExpectCode(err, {wordCode}, "Read_Int at +" + std::to_string(low));
        o->QN37Boot_Write_Short(handle, 0x1122, address, &err);
        ExpectCode(err, {halfCode}, "Write_Short at +" + std::to_string(low));
        o->QN37Boot_Read_Short(handle, &half, address, &err);
        ExpectCode(err, {halfCode}, "Read_Short at +" + std::to_string(low));
        o->QN37Boot_Write_Byte(handle, 0x11, address, &err);
        ExpectCode(err, {0}, "Write_Byte at +" + std::to_string(low));
        o->QN37Boot_Read_Byte(handle, &byte, address, &err);
        ExpectCode(err, {0}, "Read_Byte at +" + std::to_string(low));
    }
    // The classes at the ends of the address space.
    for (uint32_t address : {0x00000001u, 0x7FFFFFFFu, 0x80000001u, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        int value = 0, err = -1;
        short half = 0;
        o->QN37Boot_Read_Int(handle, &value, static_cast<int>(address), &err);
        ExpectCode(err, {address % 4 == 0 ? 0 : kCodeMisaligned}, "Read_Int at an end");
        o->QN37Boot_Read_Short(handle, &half, static_cast<int>(address), &err);
        ExpectCode(err, {address % 2 == 0 ? 0 : kCodeMisaligned}, "Read_Short at an end");
    }
}

// Calls the methods in rotation with handles that name no link. Each must answer kCodeBadHandle,
// leave the output values alone and keep the live link open. Buffers and addresses are otherwise
// valid, so the handle is the only reason to refuse.
void RandomHandles(IKORVODLL* o, int live, long count)
{
    g_step = "random handles";
    // A fixed seed gives the same handles on each run, so a reported handle can be reached again.
    std::mt19937 random(4711);
    Guarded block(8);
    for (long i = 0; i < count; ++i) {
        int handle = static_cast<int>(random());
        // The first four rounds use the edge values 0, -1, INT_MIN and INT_MAX, which fall on the
        // cases 0 to 3 below.
        if (i < 4) handle = i == 0 ? 0 : i == 1 ? -1 : i == 2 ? INT_MIN : INT_MAX;
        // The generator could hit the live handle. Close or Go on it would then be a real action
        // and not a refused one.
        if (handle == live) continue;
        int err = -1, value = 0;
        short half = 0;
        unsigned char byte = 0;
        switch (i % 12) {
        case 0: o->QN37Boot_Write_Int(handle, 1, 0, &err); break;
        case 1: o->QN37Boot_Write_Short(handle, 1, 0, &err); break;
        case 2: o->QN37Boot_Write_Byte(handle, 1, 0, &err); break;
        case 3: o->QN37Boot_Write_Data(handle, 0, block.data(), 8, &err); break;
        case 4: o->QN37Boot_Read_Int(handle, &value, 0, &err); break;
        case 5: o->QN37Boot_Read_Short(handle, &half, 0, &err); break;
        case 6: o->QN37Boot_Read_Byte(handle, &byte, 0, &err); break;
        case 7: o->QN37Boot_Read_Data(handle, 0, block.data(), 8, &err); break;
        case 8: o->QN37Boot_Go(handle, 0, &err); break;
        // Close and JlinkSetSpeed have no err_code, so the expected code is filled in to pass the
        // common check. What is tested is that they neither fault nor touch the live link.
        case 9: o->QN37Boot_Close(handle); err = kCodeBadHandle; break;
        case 10: o->QN37Boot_JlinkSetSpeed(handle, 4000); err = kCodeBadHandle; break;
        // Address 2 is misaligned for an int, so two refusals apply. Bad handle must win, which is
        // the order of checks IsOpen depends on.
        default: o->QN37Boot_Read_Int(handle, &value, 2, &err); break;
        }
        ExpectCode(err, {kCodeBadHandle}, "handle " + std::to_string(handle));
        // The three outputs were set to 0 before the call, so anything else was stored by a call
        // that should have stored nothing.
        if (value != 0 || half != 0 || byte != 0) Problem("a refused handle stored a value");
    }
    if (!block.GuardIntact()) Problem("bytes written before a block");
    if (!IsOpen(o, live)) Problem("random handles closed the live link");
}

// Names of every length up to 4 KiB, each ending right before the guard page.
void Names(IKORVODLL* o)
{
    g_step = "names";
    long opened = 0;
    // The terminator is the last readable byte, so a scan that runs past it faults. Length 0 is
    // the empty name, and length 4096 puts name and terminator in 4097 bytes, across a page
    // boundary.
    for (size_t length = 0; length <= 4096; ++length) {
        Guarded name(length + 1);
        // Repeats a 20-character pattern, so that short lengths give prefixes of it, such as "COM"
        // at length 3, and longer ones wrap round to the start.
        for (size_t i = 0; i < length; ++i) name.data()[i] = static_cast<uint8_t>("COM\\USBserial\\jlink9"[i % 20]);
        name.data()[length] = 0;
        int handle = -1;
        o->QN37Boot_Open(name.data(), &handle);
        if (handle != 0) {
            ++opened;
            // Closing at once keeps links from piling up over the 4097 rounds; the count is
            // reported once at the end.
            o->QN37Boot_Close(handle);
        }
        if (!name.GuardIntact()) Problem("bytes written before a name");
    }
    if (opened != 0) Problem(std::to_string(opened) + " made-up names opened a link");
}

// ---- through IDispatch ------------------------------------------------------

// Each argument's role, in order: h the live handle, c a handle that names
// no link (so that Close keeps the link), n a name, o an [out] value, a an
// address, s a block size, v a value, b a block to write, r a block to read
// into, l the scan's list.
struct Method {
    DISPID id;
    const char* roles;
};
// Indexed by DISPID and role string, whose length is the argument count. {10, "harso"} has five
// arguments: handle, address, block to read into, size and [out] value. Dispatch takes both the
// benign values and the checks from these letters, so a changed signature needs its string changed
// too. The strings add up to 46 arguments.
const Method kMethods[] = {{1, "c"},     {2, "no"},    {3, "hvao"},  {4, "hvao"}, {5, "hvao"}, {6, "habso"},
                           {7, "hoao"},  {8, "hoao"},  {9, "hoao"},  {10, "harso"}, {11, "hao"}, {12, "l"},
                           {13, "hv"},   {14, "v"},    {15, "v"},    {16, "v"}};

// The variants of every type that a late-bound caller may pass, some by
// reference to guarded storage; `index` picks one, Make fills it.
class Variants {
public:
    // Make handles 0 to 32 by case and the rest by default, which makes 34. A new case needs this
    // number raised, or the last kind is not reached.
    static constexpr int kKinds = 34;

    Variants() : m_byte(1), m_bytes(8), m_word(sizeof(LONG)), m_variant(sizeof(VARIANT)) {}

    // Strings and arrays put into v belong to the caller, who must VariantClear it. By-reference
    // kinds point into this object's guarded storage, so the object must outlive the call. The
    // returned name is a literal used in reports.
    const char* Make(int index, VARIANT& v)
    {
        VariantInit(&v);
        switch (index) {
        case 0: v.vt = VT_EMPTY; return "VT_EMPTY";
        case 1: v.vt = VT_NULL; return "VT_NULL";
        case 2: v.vt = VT_I4; v.lVal = 0; return "VT_I4 0";
        case 3: v.vt = VT_I4; v.lVal = -1; return "VT_I4 -1";
        case 4: v.vt = VT_I4; v.lVal = INT_MAX; return "VT_I4 max";
        case 5: v.vt = VT_I4; v.lVal = INT_MIN; return "VT_I4 min";
        case 6: v.vt = VT_I2; v.iVal = -32768; return "VT_I2";
        case 7: v.vt = VT_UI1; v.bVal = 0xFF; return "VT_UI1";
        case 8: v.vt = VT_I1; v.cVal = -1; return "VT_I1";
        case 9: v.vt = VT_UI4; v.ulVal = 0xFFFFFFFF; return "VT_UI4";
        // The low 32 bits are 0, so code that merely cuts the value down to a LONG would take it
        // for 0 instead of reporting an overflow.
        case 10: v.vt = VT_I8; v.llVal = 0x100000000LL; return "VT_I8 2^32";
        case 11: v.vt = VT_R8; v.dblVal = 1e300; return "VT_R8 huge";
        case 12: v.vt = VT_R8; v.dblVal = -0.5; return "VT_R8 -0.5";
        case 13: v.vt = VT_R4; v.fltVal = 3.5f; return "VT_R4";
        case 14: v.vt = VT_BOOL; v.boolVal = VARIANT_TRUE; return "VT_BOOL";
        case 15: v.vt = VT_CY; v.cyVal.int64 = 12345; return "VT_CY";
        case 16: v.vt = VT_DATE; v.date = 1.0; return "VT_DATE";
        // The Automation convention for an optional argument left out. Dispatch checks this kind
        // by its number, 17, so renumbering the cases breaks that check.
        case 17: v.vt = VT_ERROR; v.scode = DISP_E_PARAMNOTFOUND; return "missing";
        case 18: v.vt = VT_DISPATCH; v.pdispVal = nullptr; return "VT_DISPATCH null";
        case 19: v.vt = VT_UNKNOWN; v.punkVal = nullptr; return "VT_UNKNOWN null";
        case 20: v.vt = VT_BSTR; v.bstrVal = SysAllocString(L""); return "VT_BSTR empty";
        case 21: v.vt = VT_BSTR; v.bstrVal = SysAllocString(L"COM5"); return "VT_BSTR COM5";
        case 22: v.vt = VT_BSTR; v.bstrVal = SysAllocString(L"12"); return "VT_BSTR 12";
        case 23: v.vt = VT_BSTR; v.bstrVal = LongBstr(4096); return "VT_BSTR 4096";
        // A null BSTR counts as an empty string in Automation, but has no characters to point at,
        // unlike the allocated empty string of case 20.
        case 24: v.vt = VT_BSTR; v.bstrVal = nullptr; return "VT_BSTR null";
        // The type library's own reading of `unsigned char*`: one byte.
        case 25: v.vt = VT_BYREF | VT_UI1; v.pbVal = m_byte.data(); return "VT_BYREF|VT_UI1 one byte";
        case 26: v.vt = VT_BYREF | VT_I4; v.plVal = reinterpret_cast<LONG*>(m_word.data()); return "VT_BYREF|VT_I4";
        // Offset 2 leaves the two-byte SHORT at the very end of the four-byte block, so writing a
        // LONG through it would run into the inaccessible page.
        case 27: v.vt = VT_BYREF | VT_I2; v.piVal = reinterpret_cast<SHORT*>(m_word.data() + 2); return "VT_BYREF|VT_I2";
        case 28:
            // The storage holds the 0x5A fill, which is no valid type tag, so it has to be made
            // VT_EMPTY before the callee reads it.
            VariantInit(reinterpret_cast<VARIANT*>(m_variant.data()));
            v.vt = VT_BYREF | VT_VARIANT;
            v.pvarVal = reinterpret_cast<VARIANT*>(m_variant.data());
            return "VT_BYREF|VT_VARIANT empty";
        case 29: v.vt = VT_ARRAY | VT_UI1; v.parray = ByteArray(0); return "byte array of 0";
        case 30: v.vt = VT_ARRAY | VT_UI1; v.parray = ByteArray(16); return "byte array of 16";
        case 31: v.vt = VT_ARRAY | VT_VARIANT; v.parray = NumberArray({1, 2, 255}); return "variant array";
        // None of -1, 256 and 70000 fits in a byte, while the array before ends with 255, the
        // largest that does.
        case 32: v.vt = VT_ARRAY | VT_VARIANT; v.parray = NumberArray({-1, 256, 70000}); return "variant array out of range";
        // All eight bytes are 0x5A with no zero among them, so a callee that looks for a string
        // terminator here runs off the end and faults.
        default: v.vt = VT_BYREF | VT_UI1; v.pbVal = m_bytes.data(); return "VT_BYREF|VT_UI1 8 bytes";
        }
    }

    bool GuardsIntact() const
    {
        return m_byte.GuardIntact() && m_bytes.GuardIntact() && m_word.GuardIntact() && m_variant.GuardIntact();
    }

private:
    static BSTR LongBstr(int length)
    {
        std::wstring text(static_cast<size_t>(length), L'C');
        return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    }
    static SAFEARRAY* ByteArray(ULONG size)
    {
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, size);
        void* data = nullptr;
        // An array of 0 has no data to lock, so it is returned as created.
        if (array != nullptr && size != 0 && SUCCEEDED(SafeArrayAccessData(array, &data))) {
            std::memset(data, 0x42, size);
            SafeArrayUnaccessData(array);
        }
        return array;
    }
    static SAFEARRAY* NumberArray(std::initializer_list<LONG> values)
    {
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
        LONG i = 0;
        for (LONG value : values) {
            VARIANT element;
            VariantInit(&element);
            element.vt = VT_I4;
            element.lVal = value;
            // SafeArrayPutElement stores a copy, so the local element can be reused, and a VT_I4
            // owns nothing that would need clearing.
            SafeArrayPutElement(array, &i, &element);
            ++i;
        }
        return array;
    }

    Guarded m_byte, m_bytes, m_word, m_variant;
};

// What an argument that is not the one swept gets: the form a script
// passes for its role, references in guarded storage.
struct Benign {
    Benign()
    {
        for (auto& r : refs) r.reset(new Guarded(sizeof(VARIANT)));
    }
    // Frees whatever a call left in the referenced variants. The cleanup in Dispatch skips
    // by-reference arguments, so nothing else would release it.
    ~Benign()
    {
        for (auto& r : refs) VariantClear(reinterpret_cast<VARIANT*>(r->data()));
    }
    // `index` is the argument's place in the role string and picks its slot in refs, so several
    // [out] arguments never share storage, and Dispatch can find err_code again under the same
    // index.
    void Make(char role, int handle, int index, VARIANT& v)
    {
        VariantInit(&v);
        switch (role) {
        case 'h': v.vt = VT_I4; v.lVal = handle; break;
        case 'c': v.vt = VT_I4; v.lVal = 0; break;
        case 'n': v.vt = VT_BSTR; v.bstrVal = SysAllocString(L"COM77"); break;
        case 'a': v.vt = VT_I4; v.lVal = 0x20000000; break;
        case 's': v.vt = VT_I4; v.lVal = 64; break;
        case 'v': v.vt = VT_I4; v.lVal = 1; break;
        case 'b': {
            v.vt = VT_ARRAY | VT_UI1;
            // 64 elements, to agree with the 64 given for role 's'; otherwise the size would be a
            // second reason to refuse the call.
            v.parray = SafeArrayCreateVector(VT_UI1, 0, 64);
            break;
        }
        default: {
            // [out] values, the block read into and the list: a by-reference variant.
            VARIANT* target = reinterpret_cast<VARIANT*>(refs[index]->data());
            VariantInit(target);
            v.vt = VT_BYREF | VT_VARIANT;
            v.pvarVal = target;
            break;
        }
        }
    }
    bool GuardsIntact() const
    {
        for (const auto& r : refs)
            if (!r->GuardIntact()) return false;
        return true;
    }
    std::unique_ptr<Guarded> refs[8];
};

// What a refused call may answer, and what err_code may hold after one that ran.
bool DocumentedRefusal(HRESULT hr)
{
    return hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == DISP_E_PARAMNOTFOUND ||
           hr == DISP_E_BADPARAMCOUNT;
}
// The same five codes are listed again at the end of Hammer's loop, so a new one has to be added
// in both places.
bool DocumentedCode(LONG code)
{
    return code == 0 || code == kCodeBadHandle || code == kCodeMisaligned || code == kCodeBlockTransfer ||
           code == kCodeLink;
}

// Sweeps each method late bound: first with wrong argument counts, then with each argument in turn
// replaced by each variant kind while the others stay benign. 46 arguments times 34 kinds make
// 1564 swept calls, tallied by HRESULT in `results`. The loop stops early if the link is lost,
// since all later answers would be about a dead handle.
void Dispatch(IKORVODLL* o, int handle, std::map<std::string, long>& results)
{
    IDispatch* dispatch = nullptr;
    if (FAILED(o->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
        Problem("no IDispatch");
        return;
    }
    for (const Method& method : kMethods) {
        const int arguments = static_cast<int>(std::strlen(method.roles));
        // Wrong argument counts first.
        for (int count : {0, arguments - 1, arguments + 1}) {
            if (count < 0 || count == arguments) continue;
            std::vector<VARIANT> args(static_cast<size_t>(count));
            for (VARIANT& a : args) {
                VariantInit(&a);
                a.vt = VT_I4;
                a.lVal = 0;
            }
            DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(count), 0};
            UINT argError = 0;
            g_step = "dispatch argument count";
            const HRESULT hr = dispatch->Invoke(method.id, IID_NULL, 0x409, DISPATCH_METHOD, &params, nullptr,
                                                nullptr, &argError);
            if (hr != DISP_E_BADPARAMCOUNT)
                Problem("DISPID " + std::to_string(method.id) + " with " + std::to_string(count) + " arguments: " +
                        std::to_string(hr));
        }
        for (int position = 0; position < arguments; ++position) {
            // Everything is built anew for each call, so that nothing a call wrote or freed can
            // affect the next.
            for (int kind = 0; kind < Variants::kKinds; ++kind) {
                Variants variants;
                Benign benign;
                std::vector<VARIANT> args(static_cast<size_t>(arguments));
                // rgvarg holds the arguments last first.
                for (int a = 0; a < arguments; ++a)
                    if (a != position) benign.Make(method.roles[a], handle, a, args[static_cast<size_t>(arguments - 1 - a)]);
                VARIANT& swept = args[static_cast<size_t>(arguments - 1 - position)];
                const char* what = variants.Make(kind, swept);
                char step[160];
                // Built before Invoke, so that a fault inside the call is reported with the
                // DISPID, the argument counted from 1 and the variant kind.
                std::snprintf(step, sizeof step, "DISPID %ld argument %d %s", static_cast<long>(method.id),
                              position + 1, what);
                g_step = step;
                DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
                UINT argError = 0;
                VARIANT result;
                VariantInit(&result);
                EXCEPINFO exception{};
                const HRESULT hr = dispatch->Invoke(method.id, IID_NULL, 0x409, DISPATCH_METHOD, &params, &result,
                                                    &exception, &argError);
                char code[16];
                std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
                ++results[code];
                if (!variants.GuardsIntact() || !benign.GuardsIntact()) Problem("bytes written before a reference");
                if (kind == 17 && hr != DISP_E_PARAMNOTFOUND) Problem(std::string("a missing argument gave ") + code);
                if (FAILED(hr)) {
                    // A block to read that the DLL cannot hold runs nothing either.
                    const bool tooLarge = method.id == 10 && method.roles[position] == 's' && hr == E_OUTOFMEMORY;
                    if (!DocumentedRefusal(hr) && !tooLarge) Problem(std::string("undocumented result ") + code);
                    else if (!tooLarge && argError != static_cast<UINT>(arguments - 1 - position))
                        Problem("puArgErr " + std::to_string(argError) + " names another argument");
                } else {
                    // err_code is the last argument wherever there is one.
                    const int errAt = arguments - 1;
                    // When the swept argument is itself the last one, its reference is not in
                    // benign.refs, so there is nothing to look at. DISPID 2 also ends in 'o' and
                    // is held to the same values, of which 0 passes.
                    if (method.roles[errAt] == 'o' && errAt != position) {
                        const VARIANT* err = reinterpret_cast<const VARIANT*>(benign.refs[errAt]->data());
                        if (err->vt != VT_I4 || !DocumentedCode(err->lVal))
                            Problem("err_code came back as vt " + std::to_string(err->vt) + " value " +
                                    std::to_string(err->vt == VT_I4 ? err->lVal : -1));
                    }
                }
                VariantClear(&result);
                // Invoke hands ownership of the exception strings to the caller. They stay null
                // from the zeroed struct when no exception was raised, and SysFreeString accepts
                // null.
                SysFreeString(exception.bstrSource);
                SysFreeString(exception.bstrDescription);
                SysFreeString(exception.bstrHelpFile);
                for (VARIANT& a : args)
                    if ((a.vt & VT_BYREF) == 0) VariantClear(&a);
                if (!IsOpen(o, handle)) {
                    Problem("the link was closed");
                    return;
                }
            }
        }
    }
    dispatch->Release();
}

// ---- eight threads at once --------------------------------------------------

struct ThreadWork {
    IKORVODLL* shared;
    int handle;
    int seed;
    long calls = 0;
    long wrongCodes = 0;
};

// Makes 4000 random calls, alternating between the object shared by all threads and one created in
// this thread, so that both locking within an object and state common to several objects come
// under load. Only the error codes are judged, since values read may have been changed by another
// thread.
DWORD WINAPI Hammer(void* argument)
{
    ThreadWork& work = *static_cast<ThreadWork*>(argument);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IKORVODLL* own = nullptr;
    CoCreateInstance(CLSID_KORVODLL, nullptr, CLSCTX_INPROC_SERVER, IID_IKORVODLL, reinterpret_cast<void**>(&own));
    std::mt19937 random(static_cast<unsigned>(work.seed));
    std::vector<uint8_t> block(256);
    for (int i = 0; i < 4000; ++i) {
        // If no own object could be created, all calls go to the shared one and the count of calls
        // stays the same.
        IKORVODLL* o = (i % 2 == 0 || own == nullptr) ? work.shared : own;
        // About one call in four uses a random handle, so refusals run alongside transfers on the
        // live link.
        const int handle = random() % 4 == 0 ? static_cast<int>(random()) : work.handle;
        const int address = static_cast<int>(0x20000000 + (random() % 0x1000));
        int err = -1, value = 0;
        short half = 0;
        unsigned char byte = 0;
        switch (random() % 16) {
        case 0: o->QN37Boot_Write_Int(handle, i, address, &err); break;
        case 1: o->QN37Boot_Write_Short(handle, 1, address, &err); break;
        case 2: o->QN37Boot_Write_Byte(handle, 1, address, &err); break;
        // The size is 0 to 255, so it always fits the 256-byte block.
        case 3: o->QN37Boot_Write_Data(handle, address, block.data(), static_cast<int>(random() % 256), &err); break;
        case 4: o->QN37Boot_Read_Int(handle, &value, address, &err); break;
        case 5: o->QN37Boot_Read_Short(handle, &half, address, &err); break;
        case 6: o->QN37Boot_Read_Byte(handle, &byte, address, &err); break;
        case 7: o->QN37Boot_Read_Data(handle, address, block.data(), static_cast<int>(random() % 256), &err); break;
        case 8: o->QN37Boot_JlinkSetSpeed(handle, 4000); err = 0; break;
        case 9: o->QN37Boot_UsbCommType(0); err = 0; break;
        case 10: o->QN37Boot_JlinkInterface(0); err = 0; break;
        case 11: o->QN37Boot_JlinkSetTimeout(0); err = 0; break;
        case 12: ScanNames(o); err = 0; break;
        case 13: {
            int h = 0;
            o->QN37Boot_Open(reinterpret_cast<unsigned char*>(const_cast<char*>("COM77")), &h);
            // Open has no err_code, so the handle decides: the name should open nothing, and a
            // handle is turned into -2.
            err = h == 0 ? 0 : -2;
            break;
        }
        // Setting the lowest bit rules out handle 0. The live handle is not passed on purpose,
        // because other threads are still using it.
        case 14: o->QN37Boot_Close(static_cast<int>(random()) | 1); err = 0; break;
        default: o->QN37Boot_Go(static_cast<int>(random()) | 1, address, &err); break;
        }
        ++work.calls;
        if (err != 0 && err != kCodeBadHandle && err != kCodeMisaligned && err != kCodeLink &&
            err != kCodeBlockTransfer)
            ++work.wrongCodes;
    }
    if (own != nullptr) own->Release();
    CoUninitialize();
    return 0;
}

}  // namespace

// Runs the stages in order on one open link and prints a total for each. `argv` holds option and
// value pairs from index 0; a last option without a value is ignored. Returns 0 without problems
// and 2 otherwise, while a fault ends the process with 3 from OnFault.
int RunSweep(IKORVODLL* object, int argc, char** argv)
{
    std::string name;
    long handles = 100000;
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--name") name = value;
        else if (key == "--handles") handles = std::atol(value.c_str());
        else Fail("sweep: unknown option " + key);
    }
    // Has to be in place before the first call on the object, or a fault in the scan or open would
    // end the process without a report.
    AddVectoredExceptionHandler(1, OnFault);
    const int handle = OpenNamed(object, name);
    if (handle == 0) Fail("sweep: cannot open " + name);
    std::printf("LINK %s\n", name.c_str());

    NullPointers(object, handle);
    Sizes(object, handle);
    Alignment(object, handle);
    RandomHandles(object, handle, handles);
    Names(object);
    std::printf("VTABLE_PROBLEMS %ld\n", g_problems);

    const long before = g_problems;
    std::map<std::string, long> results;
    Dispatch(object, handle, results);
    for (const auto& r : results) std::printf("DISPATCH_RESULT %s %ld\n", r.first.c_str(), r.second);
    std::printf("DISPATCH_PROBLEMS %ld\n", g_problems - before);

    g_step = "eight threads";
    const long beforeThreads = g_problems;
    ThreadWork work[8];
    HANDLE threads[8];
    for (int i = 0; i < 8; ++i) {
        work[i].shared = object;
        work[i].handle = handle;
        // Different seeds give each thread its own sequence of calls, the same on every run,
        // though how they interleave still varies.
        work[i].seed = i + 1;
        threads[i] = CreateThread(nullptr, 0, Hammer, &work[i], 0, nullptr);
    }
    // Waits for all eight, with a limit so that a deadlock between them shows up as a problem
    // instead of hanging the run.
    if (WaitForMultipleObjects(8, threads, TRUE, 300000) != WAIT_OBJECT_0) Problem("the threads did not end in 300 s");
    long calls = 0, wrong = 0;
    for (int i = 0; i < 8; ++i) {
        calls += work[i].calls;
        wrong += work[i].wrongCodes;
        CloseHandle(threads[i]);
    }
    // Adds one problem for all wrong codes together. `calls` should come to 8 times 4000, or
    // 32000.
    if (wrong != 0) Problem(std::to_string(wrong) + " codes outside the documented ones");
    std::printf("THREAD_CALLS %ld\nTHREAD_PROBLEMS %ld\n", calls, g_problems - beforeThreads);
    // Closed only now, because all stages, including the threads, work on this one link.
    object->QN37Boot_Close(handle);
    std::printf("PROBLEMS %ld\nCRASHED 0\n", g_problems);
    std::fflush(stdout);
    return g_problems == 0 ? 0 : 2;
}
