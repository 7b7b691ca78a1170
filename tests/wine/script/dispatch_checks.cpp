// A late-bound C++ host of KORVO_DLL, run under Wine by test_script.py. It
// passes its arguments as PowerShell and .NET do: byte arrays as
// VT_ARRAY|VT_UI1, [ref] values as by-reference variants.
//
//   dispatch_checks session <name prefix> <address>
//       the session of session.vbs, one line per step in the same words
//   dispatch_checks guards|forms|reads
//       on a probe link (the substitute library and a scenario): one
//       "ok <check>" or "FAIL <check>: <detail>" line per check, then
//       "END <group> <failures>"
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KORVO_DLL_h.h"
#include "../checks.h"

namespace {

// ------------------------------------------------------------- variants

VARIANT Int(LONG value)
{
    // The variant owns no memory, so callers pass it by value and never clear it.
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

// The result only points at the caller's variable, which must outlive the call. The callee can
// replace both the value and the type held there, which is how script variables receive results.
VARIANT Ref(VARIANT* target)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&v) = target;
    return v;
}

// The target is the caller's own storage of exactly that type. With VT_ARRAY in the type it is the
// address of a SAFEARRAY pointer, so a callee can swap the array itself. The refusal checks pass a
// null target on purpose.
VARIANT RefTo(VARTYPE type, void* target)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = static_cast<VARTYPE>(VT_BYREF | type);
    V_BYREF(&v) = target;
    return v;
}

// Nothing is copied: the variant and the caller's pointer name the same array. Free it once,
// through VariantClear on the variant or SafeArrayDestroy on the pointer, not both.
VARIANT Array(SAFEARRAY* array, VARTYPE elements)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = static_cast<VARTYPE>(VT_ARRAY | elements);
    V_ARRAY(&v) = array;
    return v;
}

// Owns a BSTR for the life of a check.
struct Text {
    // The string is allocated by length, so a NUL inside it survives. One of the refused names
    // depends on that.
    explicit Text(const std::wstring& text) : value(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Text() { SysFreeString(value); }
    // The variant borrows the BSTR that the destructor frees, so it must not be cleared or used
    // after the Text is gone.
    VARIANT Variant() const
    {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = value;
        return v;
    }
    BSTR value;
};

// The caller owns the result. An empty vector gives an array of zero elements, not a null pointer,
// and the copy is skipped because data() may then be null.
SAFEARRAY* ByteArray(const std::vector<unsigned char>& bytes)
{
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    return array;
}

// The bytes of a byte array, or of a variant array of bytes.
std::vector<unsigned char> BytesOf(const VARIANT& v)
{
    std::vector<unsigned char> out;
    // Anything but an array reads as no bytes, so a comparison with a non-empty expected block
    // fails instead of reading a wrong union member.
    if ((V_VT(&v) & VT_ARRAY) == 0 || V_ARRAY(&v) == nullptr) return out;
    SAFEARRAY* array = V_ARRAY(&v);
    // Only the first bound is read, so the count is right for one-dimensional arrays alone.
    ULONG count = array->rgsabound[0].cElements;
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    for (ULONG i = 0; i < count; ++i) {
        if (V_VT(&v) == (VT_ARRAY | VT_UI1)) {
            out.push_back(static_cast<unsigned char*>(data)[i]);
        } else {
            const VARIANT& element = static_cast<VARIANT*>(data)[i];
            // An element of another type becomes 0xEE, so a wrongly typed array shows up as a
            // mismatch wherever the expected byte has a different value.
            out.push_back(V_VT(&element) == VT_UI1 ? V_UI1(&element) : 0xEE);
        }
    }
    SafeArrayUnaccessData(array);
    return out;
}

// VBScript's TypeName for the variants that come back.
std::string TypeName(const VARIANT& v)
{
    switch (V_VT(&v)) {
        case VT_I4:
            return "Long";
        case VT_I2:
            return "Integer";
        case VT_UI1:
            return "Byte";
        case VT_ARRAY | VT_UI1:
            return "Byte()";
        case VT_ARRAY | VT_VARIANT:
            return "Variant()";
        default:
            // An unlisted type prints its number, which keeps an unexpected result visible in the
            // output.
            return Format("vt%u", V_VT(&v));
    }
}

// ---------------------------------------------------------- invocation

struct Host {
    // Host has no destructor. Session and ProbeSession each release this reference themselves.
    IDispatch* object = nullptr;
    // Index of the argument that Invoke blamed, counted in the reversed list: 0 is the method's
    // last argument. 0xFFFF means that none was named.
    UINT argError = 0xFFFF;

    // When the lookup fails, DISPID_UNKNOWN goes on to Invoke, so a misspelt name surfaces as a
    // failed call.
    DISPID Id(const wchar_t* name)
    {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        return id;
    }

    // Arguments in the method's order; they travel last to first.
    HRESULT Call(const wchar_t* name, std::vector<VARIANT> args, WORD flags = DISPATCH_METHOD)
    {
        // For Write_Int with handle, value, address and err, the reversed indices are err 0,
        // address 1, value 2 and handle 3; the expected argument indices in the checks follow from
        // this. The copies are shallow, so strings and arrays still belong to the caller.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()),
                             0};
        VARIANT result;
        VariantInit(&result);
        // Reset before each call, so that an index left by an earlier failure cannot satisfy a
        // later check.
        argError = 0xFFFF;
        HRESULT hr =
            object->Invoke(Id(name), IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, nullptr, &argError);
        // The return value is dropped. Checks look at the HRESULT, argError and the by-reference
        // arguments.
        VariantClear(&result);
        return hr;
    }
};

bool CreateHost(Host& host)
{
    HRESULT hr = CoCreateInstance(CLSID_KORVODLL, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&host.object));
    // The failure is counted in g_failures, which makes the process exit with 1 even though no
    // check has run.
    if (FAILED(hr)) {
        std::printf("FAIL create: 0x%08lX\n", static_cast<unsigned long>(hr));
        ++g_failures;
        return false;
    }
    return true;
}

// The names of a scan, through a by-reference variant.
std::vector<std::wstring> Scan(Host& host)
{
    VARIANT list;
    VariantInit(&list);
    std::vector<std::wstring> names;
    // A failed call or a result of another type gives an empty list, the same as a scan that found
    // nothing.
    if (FAILED(host.Call(L"QN37Boot_Scan", {Ref(&list)})) || V_VT(&list) != (VT_ARRAY | VT_VARIANT)) return names;
    SAFEARRAY* array = V_ARRAY(&list);
    for (LONG i = 0; i < static_cast<LONG>(array->rgsabound[0].cElements); ++i) {
        VARIANT name;
        VariantInit(&name);
        SafeArrayGetElement(array, &i, &name);
        // A placeholder keeps the entry in its position when an element is not a string.
        names.push_back(V_VT(&name) == VT_BSTR ? V_BSTR(&name) : L"?");
        // SafeArrayGetElement hands out a copy of the string, which has to be freed on each pass.
        VariantClear(&name);
    }
    VariantClear(&list);
    return names;
}

// ------------------------------------------------------------- session

void Session(const std::wstring& prefix, LONG address)
{
    Host host;
    if (!CreateHost(host)) return;
    std::wstring name;
    for (const std::wstring& device : Scan(host)) {
        std::printf("DEV %s\n", Narrow(device.c_str()).c_str());
        // The first device that starts with the prefix wins, and an empty prefix takes the first
        // device. With no match the name stays empty and Open is still called with it, so the OPEN
        // line reports the outcome.
        if (name.empty() && device.compare(0, prefix.size(), prefix) == 0) name = device;
    }
    Text text(name);
    VARIANT handle, err, value;
    VariantInit(&handle);
    VariantInit(&err);
    VariantInit(&value);
    host.Call(L"QN37Boot_Open", {text.Variant(), Ref(&handle)});
    const LONG h = V_I4(&handle);
    std::printf("OPEN %s %s\n", TypeName(handle).c_str(), h != 0 ? "True" : "False");

    std::vector<unsigned char> block(300);
    // The bytes run 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at index 37. Since 7
    // is odd, 256 consecutive bytes are all different, so a shifted or repeated piece shows up in
    // DIFFER.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>((i * 7 + 3) % 256);
    SAFEARRAY* bytes = ByteArray(block);
    host.Call(L"QN37Boot_Write_Data", {Int(h), Int(address), Array(bytes, VT_UI1), Int(300), Ref(&err)});
    // The argument only lent the array to the call, so it is freed here.
    SafeArrayDestroy(bytes);
    std::printf("WRITE_DATA %ld\n", V_I4(&err));
    // As PowerShell passes [ref] to a byte[] variable.
    VARIANT back = Array(ByteArray({}), VT_UI1);
    host.Call(L"QN37Boot_Read_Data", {Int(h), Int(address), Ref(&back), Int(300), Ref(&err)});
    std::vector<unsigned char> read = BytesOf(back);
    // The printed number is the upper bound, as UBound gives it: 299 for 300 bytes and -1 for
    // none.
    std::printf("READ_DATA %ld %s %d Byte\n", V_I4(&err), TypeName(back).c_str(), static_cast<int>(read.size()) - 1);
    int differ = 0;
    // A byte missing at the end counts as different, and testing the length first keeps the index
    // inside the vector.
    for (size_t i = 0; i < block.size(); ++i) differ += i >= read.size() || read[i] != block[i];
    std::printf("DIFFER %d\n", differ);
    // Clears whatever array the variable holds after the call, whether or not it was replaced.
    VariantClear(&back);

    // The block fills offsets 0 to 299. The single values lie beyond it at 512 to 515, 516 to 517
    // and 519, so none of them overlaps another.
    host.Call(L"QN37Boot_Write_Int", {Int(h), Int(0x12345678), Int(address + 512), Ref(&err)});
    std::printf("WRITE_INT %ld\n", V_I4(&err));
    host.Call(L"QN37Boot_Read_Int", {Int(h), Ref(&value), Int(address + 512), Ref(&err)});
    std::printf("READ_INT %ld %s %lX\n", V_I4(&err), TypeName(value).c_str(), static_cast<unsigned long>(V_I4(&value)));
    // A negative value shows whether the half-word comes back signed: its bits are 0xFFFE, which
    // would print as 65534 if read unsigned.
    host.Call(L"QN37Boot_Write_Short", {Int(h), Int(-2), Int(address + 516), Ref(&err)});
    std::printf("WRITE_SHORT %ld\n", V_I4(&err));
    // The same variable receives each single read in turn, so its type must change from one read
    // to the next; TypeName prints what it became.
    host.Call(L"QN37Boot_Read_Short", {Int(h), Ref(&value), Int(address + 516), Ref(&err)});
    std::printf("READ_SHORT %ld %s %d\n", V_I4(&err), TypeName(value).c_str(), V_I2(&value));
    // 200 is above 127, so it would come back negative if the byte were treated as signed.
    host.Call(L"QN37Boot_Write_Byte", {Int(h), Int(200), Int(address + 519), Ref(&err)});
    std::printf("WRITE_BYTE %ld\n", V_I4(&err));
    host.Call(L"QN37Boot_Read_Byte", {Int(h), Ref(&value), Int(address + 519), Ref(&err)});
    std::printf("READ_BYTE %ld %s %u\n", V_I4(&err), TypeName(value).c_str(), V_UI1(&value));
    // Offset 2 is not a multiple of 4, so this asks for a word across a word boundary. Only the
    // error code is printed, since the value is of no interest.
    host.Call(L"QN37Boot_Read_Int", {Int(h), Ref(&value), Int(address + 2), Ref(&err)});
    std::printf("MISALIGNED %ld\n", V_I4(&err));

    host.Call(L"QN37Boot_Go", {Int(h), Int(address), Ref(&err)});
    std::printf("GO %ld\n", V_I4(&err));
    host.Call(L"QN37Boot_Close", {Int(h)});
    // The handle was closed by the line before and is used again on purpose, to print the code
    // that a stale handle gets.
    host.Call(L"QN37Boot_Read_Int", {Int(h), Ref(&value), Int(address), Ref(&err)});
    std::printf("STALE %ld\n", V_I4(&err));
    host.object->Release();
}

// ------------------------------------------------------------ the link

// The substitute library's call log, which it writes line by line.
struct ProbeLog {
    // Stays empty when the environment names no log; Start turns that into a failed check.
    std::string path;

    ProbeLog()
    {
        const char* unix = std::getenv("KORVO_PROBE_LOG");
        if (unix == nullptr) return;
        // Wine maps drive Z: to the root of the Unix file system, so /tmp/probe.log becomes
        // Z:\tmp\probe.log once the slashes are turned.
        path = std::string("Z:") + unix;
        for (char& c : path) c = c == '/' ? '\\' : c;
    }
    // The file is opened and read anew on each call, so lines added since the last call are seen.
    // A file that cannot be opened gives no lines.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            // The carriage return has to go, or whole-line comparisons with the expected text
            // would fail.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Blank lines and those starting with '#' are not calls and do not count.
            if (!line.empty() && line[0] != '#') lines.push_back(line);
        }
        return lines;
    }
    // The lines written since `before`.
    std::vector<std::string> Since(const std::vector<std::string>& before) const
    {
        std::vector<std::string> now = Lines();
        // The log only grows, so the earlier line count marks where the new lines begin. The
        // minimum keeps the start inside the vector if the log has become shorter, which then
        // gives an empty result.
        return std::vector<std::string>(now.begin() + static_cast<long>(std::min(before.size(), now.size())),
                                        now.end());
    }
};

// The brackets show where each logged line begins and ends in a failure's detail.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) out += "[" + line + "] ";
    return out;
}

// Upper case with two digits a byte, the form of the log's data= field, because the result is
// compared with it as text.
std::string Hex(const unsigned char* bytes, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) out += Format("%02X", bytes[i]);
    return out;
}

// Base of the target addresses in the probe checks. The expected log lines spell it out as text,
// so changing it means changing them too.
constexpr LONG kAddress = 0x20000000;

// Caller memory with guard bytes on both sides: what a call may touch is
// exactly the `size` bytes between them.
struct Guarded {
    // Must exceed the largest overrun a check could provoke. A 64-byte transfer against an 8-byte
    // block would run 56 bytes past its end, which still lands in the guard.
    static constexpr size_t kGuard = 64;
    // A stray write of this same value would go unseen, so the blocks passed to the calls start
    // from other values.
    static constexpr unsigned char kFill = 0xA5;

    // The bytes between the guards count up from `first`: Guarded(8, 0x30) holds 30 to 37 within
    // 136 bytes of memory.
    Guarded(size_t n, unsigned char first) : memory(n + 2 * kGuard, kFill), size(n), first(first)
    {
        for (size_t i = 0; i < n; ++i) memory[kGuard + i] = static_cast<unsigned char>(first + i);
    }
    unsigned char* data() { return memory.data() + kGuard; }
    bool GuardsIntact() const
    {
        for (size_t i = 0; i < memory.size(); ++i) {
            if ((i < kGuard || i >= kGuard + size) && memory[i] != kFill) return false;
        }
        return true;
    }
    // Recomputes the original pattern instead of keeping a copy, and includes the guards, so one
    // call covers the block and its surroundings.
    bool Unchanged() const
    {
        for (size_t i = 0; i < size; ++i) {
            if (memory[kGuard + i] != static_cast<unsigned char>(first + i)) return false;
        }
        return GuardsIntact();
    }

    std::vector<unsigned char> memory;
    size_t size;
    unsigned char first;
};

// A byte array descriptor over the caller's own memory, as a host that
// lends a buffer makes it; destroying it leaves the memory alone.
SAFEARRAY* LentArray(unsigned char* data, ULONG count)
{
    SAFEARRAY* array = nullptr;
    // Only the descriptor is allocated, marked as holding VT_UI1. The bounds, element size and
    // data pointer are filled in below.
    if (FAILED(SafeArrayAllocDescriptorEx(VT_UI1, 1, &array))) return nullptr;
    array->cbElements = 1;
    array->rgsabound[0].cElements = count;
    array->rgsabound[0].lLbound = 0;
    array->pvData = data;
    // Without this flag SafeArrayDestroy would try to free memory that belongs to the caller's
    // vector.
    array->fFeatures |= FADF_STATIC;
    return array;
}

// A host with a probe link, opened through the vtable so that the checks
// stand on their own.
struct ProbeSession {
    Host host;
    ProbeLog log;
    LONG handle = 0;

    // Returns false when there is no handle to test with, and each group then stops at once. The
    // destructor still releases the object if it was created.
    bool Start()
    {
        if (!CreateHost(host)) return false;
        IKORVODLL* early = nullptr;
        host.object->QueryInterface(IID_IKORVODLL, reinterpret_cast<void**>(&early));
        if (early != nullptr) {
            // Eight buffers of 260 bytes are offered for names. The pointer list has a ninth entry
            // that stays null and ends it.
            std::vector<std::vector<unsigned char>> names(8, std::vector<unsigned char>(260));
            unsigned char* list[9] = {};
            for (int i = 0; i < 8; ++i) list[i] = names[i].data();
            // The parameter is declared as a pointer to bytes but takes the table of pointers,
            // hence the cast. The names found are not looked at.
            early->QN37Boot_Scan(reinterpret_cast<unsigned char*>(list));
            int opened = 0;
            early->QN37Boot_Open(reinterpret_cast<unsigned char*>(const_cast<char*>("\\jlink\\ARM0")), &opened);
            handle = opened;
            early->Release();
        }
        // An empty log path fails here because, without a log, every check that nothing was sent
        // would pass and prove nothing. Only the handle decides whether the group goes on.
        Check("probe link opened", handle != 0 && !log.path.empty());
        return handle != 0;
    }
    ~ProbeSession()
    {
        // The object is null when CreateHost failed, and then there is nothing to close.
        if (host.object == nullptr) return;
        // Closing goes through the object, so it has to come before the release.
        host.Call(L"QN37Boot_Close", {Int(handle)});
        host.object->Release();
    }
};

// ------------------------------------------------------------- guards

void Guards()
{
    ProbeSession session;
    if (!session.Start()) return;
    Host& host = session.host;
    const LONG h = session.handle;
    // A marker, not an expected result: finding it afterwards proves that the call never wrote
    // err_code.
    const LONG err0 = 777;

    // What the type library declares, a pointer to one byte, standing for a
    // list, a name or a block: refused before the method runs.
    {
        // Eight bytes of payload, although the argument's type promises only one.
        Guarded list(8, 0x10);
        std::vector<std::string> before = session.log.Lines();
        HRESULT hr = host.Call(L"QN37Boot_Scan", {RefTo(VT_UI1, list.data())});
        Check("scan into a pointer to one byte is refused", hr == DISP_E_TYPEMISMATCH && host.argError == 0,
              Format("0x%08lX arg %u", (unsigned long)hr, host.argError));
        Check("... and the 8 bytes and what surrounds them are untouched", list.Unchanged());
        Check("... and no probe was listed", session.log.Since(before).empty(), Joined(session.log.Since(before)));
    }
    {
        // The next byte after "F" is a guard byte and not zero, so code that treated the pointer
        // as a string would run on past the four letters.
        Guarded name(4, 'C');  // "CDEF" with no terminator
        LONG handle = 12345;
        HRESULT hr = host.Call(L"QN37Boot_Open", {RefTo(VT_UI1, name.data()), RefTo(VT_I4, &handle)});
        // The name is the first of two arguments, so its reversed index is 1. The handle must also
        // keep its old 12345.
        Check("open with a name as a pointer to one byte is refused",
              hr == DISP_E_TYPEMISMATCH && host.argError == 1 && handle == 12345,
              Format("0x%08lX arg %u handle %ld", (unsigned long)hr, host.argError, handle));
        Check("... and the name's bytes are untouched", name.Unchanged());
    }
    struct BlockCase {
        const char* what;
        const wchar_t* method;
        bool byValue;
    };
    const BlockCase blocks[] = {
        {"write of 64 bytes from a pointer to 8", L"QN37Boot_Write_Data", false},
        {"write of 64 bytes from a byte by value", L"QN37Boot_Write_Data", true},
        {"read of 64 bytes into a pointer to 8", L"QN37Boot_Read_Data", false},
    };
    for (const BlockCase& c : blocks) {
        Guarded block(8, 0x30);
        LONG err = err0;
        VARIANT data = RefTo(VT_UI1, block.data());
        // Turns the reference into a plain VT_UI1 holding the byte itself, so the case has no
        // pointer at all.
        if (c.byValue) {
            V_VT(&data) = VT_UI1;
            V_UI1(&data) = 0x30;
        }
        std::vector<std::string> before = session.log.Lines();
        HRESULT hr = host.Call(c.method, {Int(h), Int(kAddress), data, Int(64), RefTo(VT_I4, &err)});
        // The block is third of five arguments, which is index 2 counted from the end as well.
        Check(std::string(c.what) + " is refused", hr == DISP_E_TYPEMISMATCH && host.argError == 2 && err == err0,
              Format("0x%08lX arg %u err %ld", (unsigned long)hr, host.argError, err));
        Check(std::string(c.what) + ": caller's memory untouched, nothing sent",
              block.Unchanged() && session.log.Since(before).empty(), Joined(session.log.Since(before)));
    }

    // Single values in the caller's own integers of the declared width.
    LONG err = err0;
    // Stored little-endian, this word puts 11 22 33 44 at offsets 0x100 to 0x103, clear of the
    // blocks written at kAddress.
    host.Call(L"QN37Boot_Write_Int", {Int(h), Int(0x44332211), Int(kAddress + 0x100), RefTo(VT_I4, &err)});
    Check("word written for the single reads", err == 0, Format("err %ld", err));
    struct ValueCase {
        const char* what;
        const wchar_t* method;
        VARTYPE type;
        size_t width;
    };
    const ValueCase values[] = {
        {"Read_Byte into VT_BYREF|VT_UI1", L"QN37Boot_Read_Byte", VT_UI1, 1},
        {"Read_Short into VT_BYREF|VT_I2", L"QN37Boot_Read_Short", VT_I2, 2},
        {"Read_Int into VT_BYREF|VT_I4", L"QN37Boot_Read_Int", VT_I4, 4},
        {"Read_Int into VT_BYREF|VT_INT", L"QN37Boot_Read_Int", VT_INT, 4},
    };
    // The word's bytes in memory order, so the first `width` of them are the right result for each
    // size: 11 for a byte, 11 22 for a half-word.
    const unsigned char word[] = {0x11, 0x22, 0x33, 0x44};
    for (const ValueCase& c : values) {
        // The payload starts as C0, C1 and so on, which differs from the expected bytes, so a
        // value that was never written fails the comparison.
        Guarded value(c.width, 0xC0);
        err = err0;
        HRESULT hr =
            host.Call(c.method, {Int(h), RefTo(c.type, value.data()), Int(kAddress + 0x100), RefTo(VT_I4, &err)});
        // The comparison shows that the full width arrived, and the guards show that nothing
        // beyond it was written.
        Check(std::string(c.what) + " writes exactly its width",
              hr == S_OK && err == 0 && std::memcmp(value.data(), word, c.width) == 0 && value.GuardsIntact(),
              Format("0x%08lX err %ld value %s", (unsigned long)hr, err, Hex(value.data(), c.width).c_str()));
    }

    // A byte array lent over guarded memory: the block is exactly what it
    // describes.
    Guarded lent(16, 0x50);
    SAFEARRAY* array = LentArray(lent.data(), 16);
    std::vector<std::string> before = session.log.Lines();
    err = err0;
    HRESULT hr =
        host.Call(L"QN37Boot_Write_Data", {Int(h), Int(kAddress), Array(array, VT_UI1), Int(16), RefTo(VT_I4, &err)});
    std::vector<std::string> sent = session.log.Since(before);
    // The whole log line is compared and must be the only one, so a block sent in pieces or sent
    // twice would fail too.
    const std::string line = "JLINKARM_WriteMem addr=0x20000000 n=16 data=" + Hex(lent.data(), 16);
    Check("a byte array of 16 writes its 16 bytes", hr == S_OK && err == 0 && sent == std::vector<std::string>{line},
          Format("0x%08lX err %ld ", (unsigned long)hr, err) + Joined(sent));
    before = session.log.Lines();
    err = err0;
    // One more than the array's 16 elements. The call itself succeeds and the error comes back
    // through err_code, unlike the refusals above, which fail in Invoke.
    hr = host.Call(L"QN37Boot_Write_Data", {Int(h), Int(kAddress), Array(array, VT_UI1), Int(17), RefTo(VT_I4, &err)});
    Check("a size beyond the array gives 61445 and sends nothing",
          hr == S_OK && err == 61445 && session.log.Since(before).empty() && lent.Unchanged(),
          Format("0x%08lX err %ld ", (unsigned long)hr, err) + Joined(session.log.Since(before)));
    err = err0;
    LONG word0 = 0;
    // A read with the same handle shows that the size error did not close the link.
    hr = host.Call(L"QN37Boot_Read_Int", {Int(h), RefTo(VT_I4, &word0), Int(kAddress), RefTo(VT_I4, &err)});
    Check("... and the link stays open", hr == S_OK && err == 0, Format("0x%08lX err %ld", (unsigned long)hr, err));

    // The block read into a variant holding the caller's lent array: a new
    // array of the size asked for. The variant's old value is released as
    // any by-reference variant's is (the system clears a static array's
    // data); nothing around the lent bytes is touched.
    std::vector<unsigned char> expected(lent.data(), lent.data() + 16);
    // The expected bytes were copied first because replacing the variant's value can clear the
    // lent memory. Bytes 0 to 15 are what was written above. This group writes nothing to the next
    // 16, which are expected to be zero.
    expected.resize(32, 0);
    // The variant takes over the lent descriptor here. The call releases it when it stores the new
    // array, so `array` must not be used or destroyed after this point.
    VARIANT back = Array(array, VT_UI1);
    err = err0;
    hr = host.Call(L"QN37Boot_Read_Data", {Int(h), Int(kAddress), Ref(&back), Int(32), RefTo(VT_I4, &err)});
    Check("a read of 32 into a variant holding a lent byte array of 16",
          hr == S_OK && err == 0 && V_VT(&back) == (VT_ARRAY | VT_UI1) && BytesOf(back) == expected &&
              lent.GuardsIntact(),
          Format("0x%08lX err %ld vt %u ", (unsigned long)hr, err, V_VT(&back)) +
              Hex(BytesOf(back).data(), BytesOf(back).size()));
    // Frees the array that the read put in the variant, not the lent one.
    VariantClear(&back);

    // Passing the address of the pointer lets the call swap the array. `owned` then names the new
    // one, and that is what gets destroyed below. The 0xEE filling shows up if old bytes remain.
    SAFEARRAY* owned = ByteArray(std::vector<unsigned char>(100, 0xEE));
    err = err0;
    hr = host.Call(L"QN37Boot_Read_Data",
                   {Int(h), Int(kAddress), RefTo(VT_ARRAY | VT_UI1, &owned), Int(8), RefTo(VT_I4, &err)});
    // A view for BytesOf only. Clearing it as well as destroying `owned` would free the array
    // twice.
    VARIANT wrapped = Array(owned, VT_UI1);
    expected.resize(8);
    Check("a read of 8 into VT_BYREF|VT_ARRAY|VT_UI1 of 100 gives a byte array of 8",
          hr == S_OK && err == 0 && BytesOf(wrapped) == expected, Format("0x%08lX err %ld", (unsigned long)hr, err));
    SafeArrayDestroy(owned);

    // The form of the result follows what the variable held before: a byte array stays a byte
    // array, while an empty variable receives an array of variants.
    VARIANT fresh;
    VariantInit(&fresh);
    hr = host.Call(L"QN37Boot_Read_Data", {Int(h), Int(kAddress), Ref(&fresh), Int(4), RefTo(VT_I4, &err)});
    expected.resize(4);
    Check("a read of 4 into an empty variant gives a variant array of 4 bytes",
          hr == S_OK && V_VT(&fresh) == (VT_ARRAY | VT_VARIANT) && BytesOf(fresh) == expected,
          Format("0x%08lX vt %u", (unsigned long)hr, V_VT(&fresh)));
    VariantClear(&fresh);
}

// -------------------------------------------------------------- forms

// Arguments in the forms that scripts and .NET pass, each accepted or
// refused with the dispatch error that names the fault; a refused call
// reaches neither the link nor err_code.
void Forms()
{
    ProbeSession session;
    if (!session.Start()) return;
    Host& host = session.host;
    const LONG h = session.handle;

    // err_code of every call; 777 before each.
    VARIANT err = Int(777);
    // Each use gives a new reference to the one `err` variable. The refused cases expect 777 still
    // in it; the accepted ones expect the call to store 0.
    auto untouched = [&] { return Ref(&err); };
    LONG spare = 0;
    // These strings are borrowed by the tables below, so they have to live as long as the tables
    // are used.
    Text letters(L"abc");
    // The limit is tested from both sides: 259 characters and a terminator make 260, and one
    // character more is refused.
    Text longest(std::wstring(259, L'C'));
    Text tooLong(std::wstring(260, L'C'));
    // The explicit length of 6 keeps the characters after the NUL, where the plain constructor
    // would stop at "COM5".
    Text withNul(std::wstring(L"COM5\0X", 6));
    // U+0100, a Latin A with a macron, is not in the Western code page 1252, for example.
    Text wide(L"COM\x0100");
    VARIANT missing;
    VariantInit(&missing);
    // This is how automation marks an argument that was left out: an error variant holding
    // DISP_E_PARAMNOTFOUND.
    V_VT(&missing) = VT_ERROR;
    V_ERROR(&missing) = DISP_E_PARAMNOTFOUND;

    // The elements are copied into the array, though a by-reference element keeps pointing where
    // it did. The caller destroys the array, and an empty list gives one of zero elements.
    auto variants = [](std::vector<VARIANT> values) {
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
        for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) SafeArrayPutElement(array, &i, &values[i]);
        return array;
    };
    VARIANT r8;
    VariantInit(&r8);
    V_VT(&r8) = VT_R8;
    V_R8(&r8) = 1.5;
    // The first element is valid, so the fault lies in the second: 256 is one more than a byte can
    // hold.
    SAFEARRAY* above = variants({Int(1), Int(256)});
    SAFEARRAY* fraction = variants({r8});
    SAFEARRAY* empty = variants({});
    SAFEARRAY* longs = SafeArrayCreateVector(VT_I4, 0, 2);
    // Each bound gives an element count and a lower bound. Two by two makes 4 bytes, the size that
    // the case asks for, so only the number of dimensions is wrong.
    SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
    SAFEARRAY* twoDims = SafeArrayCreate(VT_UI1, 2, square);
    // The variant is marked as a reference but points nowhere, so reading through it without a
    // test would crash the host.
    VARIANT nullRef = RefTo(VT_VARIANT, nullptr);
    SAFEARRAY* nullElement = variants({Int(1), RefTo(VT_UI1, nullptr)});

    struct Refused {
        const char* what;
        const wchar_t* method;
        std::vector<VARIANT> args;
        HRESULT hr;
        UINT argError;  // index into the reversed argument list
    };
    // For a wrong argument count no single argument is at fault, so the loop does not look at
    // argError in these cases.
    const UINT kNone = 0xFFFF;
    // Each row has one fault in an otherwise valid call, so the expected code can only come from
    // that fault. The variants borrow the strings and arrays above, and the rows hold them without
    // owning them.
    const std::vector<Refused> refused = {
        {"a handle that is no number",
         L"QN37Boot_Write_Int",
         {letters.Variant(), Int(1), Int(kAddress), untouched()},
         DISP_E_TYPEMISMATCH,
         3},
        {"a missing argument",
         L"QN37Boot_Write_Int",
         {Int(h), missing, Int(kAddress), untouched()},
         DISP_E_PARAMNOTFOUND,
         2},
        {"too few arguments", L"QN37Boot_Write_Int", {Int(h), Int(1), Int(kAddress)}, DISP_E_BADPARAMCOUNT, kNone},
        {"too many arguments",
         L"QN37Boot_Go",
         {Int(h), Int(kAddress), untouched(), Int(0)},
         DISP_E_BADPARAMCOUNT,
         kNone},
        {"a string where the block belongs",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress), letters.Variant(), Int(3), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"a value above 255 in the block",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress), Array(above, VT_VARIANT), Int(2), untouched()},
         DISP_E_OVERFLOW,
         2},
        {"a fraction in the block",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress), Array(fraction, VT_VARIANT), Int(1), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"an empty array with a size",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress), Array(empty, VT_VARIANT), Int(4), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"an array of 32-bit integers",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress), Array(longs, VT_I4), Int(2), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"a two-dimensional byte array",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress), Array(twoDims, VT_UI1), Int(4), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"a byte value above 255",
         L"QN37Boot_Write_Byte",
         {Int(h), Int(300), Int(kAddress), untouched()},
         DISP_E_OVERFLOW,
         2},
        {"a half-word above 32767",
         L"QN37Boot_Write_Short",
         {Int(h), Int(40000), Int(kAddress), untouched()},
         DISP_E_OVERFLOW,
         2},
        {"a name that is no string", L"QN37Boot_Open", {Int(5), untouched()}, DISP_E_TYPEMISMATCH, 1},
        {"a name of 260 characters", L"QN37Boot_Open", {tooLong.Variant(), untouched()}, DISP_E_OVERFLOW, 1},
        {"a name holding a NUL", L"QN37Boot_Open", {withNul.Variant(), untouched()}, DISP_E_TYPEMISMATCH, 1},
        {"a name the code page lacks", L"QN37Boot_Open", {wide.Variant(), untouched()}, DISP_E_TYPEMISMATCH, 1},
        {"an out value by value",
         L"QN37Boot_Read_Int",
         {Int(h), Int(0), Int(kAddress), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"an out value of the wrong width",
         L"QN37Boot_Read_Short",
         {Int(h), RefTo(VT_I4, &spare), Int(kAddress), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"a null by-reference variant",
         L"QN37Boot_Read_Int",
         {Int(h), nullRef, Int(kAddress), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"a handle behind a null VT_BYREF|VT_I4", L"QN37Boot_Close", {RefTo(VT_I4, nullptr)}, DISP_E_TYPEMISMATCH, 0},
        {"a half-word behind a null VT_BYREF|VT_I2",
         L"QN37Boot_Write_Short",
         {Int(h), RefTo(VT_I2, nullptr), Int(kAddress), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"a block element behind a null VT_BYREF|VT_UI1",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress), Array(nullElement, VT_VARIANT), Int(2), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"a block to read into by value",
         L"QN37Boot_Read_Data",
         {Int(h), Int(kAddress), Int(0), Int(4), untouched()},
         DISP_E_TYPEMISMATCH,
         2},
        {"a list by value", L"QN37Boot_Scan", {Int(0)}, DISP_E_TYPEMISMATCH, 0},
    };
    for (const Refused& c : refused) {
        // Under a UTF-8 code page every character has its ANSI form.
        if (GetACP() == CP_UTF8 && std::strcmp(c.what, "a name the code page lacks") == 0) continue;
        err = Int(777);
        std::vector<std::string> before = session.log.Lines();
        HRESULT hr = host.Call(c.method, c.args);
        std::vector<std::string> sent = session.log.Since(before);
        // Both the type and the value of err_code are tested, so storing an equal number as
        // another type would fail too.
        Check(std::string("refused: ") + c.what,
              hr == c.hr && (c.argError == kNone || host.argError == c.argError) && sent.empty() &&
                  V_VT(&err) == VT_I4 && V_I4(&err) == 777,
              Format("0x%08lX arg %u err vt %u ", (unsigned long)hr, host.argError, V_VT(&err)) + Joined(sent));
    }
    // The table's variants still point at these arrays, so it must not be used for calls from here
    // on.
    SafeArrayDestroy(above);
    SafeArrayDestroy(fraction);
    SafeArrayDestroy(empty);
    SafeArrayDestroy(longs);
    SafeArrayDestroy(twoDims);
    SafeArrayDestroy(nullElement);

    // The method and its single argument are right, and only the flag is wrong, which isolates the
    // fault.
    HRESULT hr = host.Call(L"QN37Boot_Close", {Int(0)}, DISPATCH_PROPERTYGET);
    Check("a property get is no method call", hr == DISP_E_MEMBERNOTFOUND, Format("0x%08lX", (unsigned long)hr));
    VARIANT one = Int(0);
    DISPID named = 0;
    // One argument that is also named, with DISPID 0 as its name. Host::Call passes no named
    // arguments, so this goes straight to Invoke.
    DISPPARAMS withName = {&one, &named, 1, 1};
    hr = host.object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &withName, nullptr, nullptr, nullptr);
    Check("named arguments are refused", hr == DISP_E_NONAMEDARGS, Format("0x%08lX", (unsigned long)hr));

    // Accepted: what automation converts to the parameter's type.
    std::wstring digits = std::to_wstring(h);
    Text handleDigits(digits);
    VARIANT sessionHandle = Int(h);
    // Points at sessionHandle, which therefore has to outlive the table of accepted calls.
    VARIANT byRefHandle = Ref(&sessionHandle);
    // Four elements of four different types: a VT_I4 of 1, a VT_I2 of 255, a VT_R8 of 16.0 and a
    // VT_UI1 of 0. They must arrive as 01 FF 10 00. The real is accepted because it is whole,
    // where 1.5 above is refused.
    SAFEARRAY* mixed = variants({Int(1),
                                 [] {
                                     VARIANT v;
                                     VariantInit(&v);
                                     V_VT(&v) = VT_I2;
                                     V_I2(&v) = 255;
                                     return v;
                                 }(),
                                 [] {
                                     VARIANT v;
                                     VariantInit(&v);
                                     V_VT(&v) = VT_R8;
                                     V_R8(&v) = 16.0;
                                     return v;
                                 }(),
                                 [] {
                                     VARIANT v;
                                     VariantInit(&v);
                                     V_VT(&v) = VT_UI1;
                                     V_UI1(&v) = 0;
                                     return v;
                                 }()});
    // Shares `mixed` with the case that passes the array by reference, so it is not cleared;
    // `mixed` is destroyed once after the loop.
    VARIANT mixedRef = Array(mixed, VT_VARIANT);
    SAFEARRAY* four = ByteArray({9, 8, 7, 6});
    struct Accepted {
        const char* what;
        const wchar_t* method;
        std::vector<VARIANT> args;
        std::string line;  // what the link sees
    };
    // The first case leaves 0x0A0B0C0D at kAddress, stored as 0D 0C 0B 0A. The others write from
    // offset 4 up, so the reads further down still find it; a new case must leave those four bytes
    // alone.
    const std::vector<Accepted> accepted = {
        {"a handle in a by-reference variant",
         L"QN37Boot_Write_Int",
         {byRefHandle, Int(0x0A0B0C0D), Int(kAddress), untouched()},
         "JLINKARM_WriteMem addr=0x20000000 n=4 data=0D0C0B0A"},
        {"a handle as decimal text",
         L"QN37Boot_Write_Int",
         {handleDigits.Variant(), Int(1), Int(kAddress + 4), untouched()},
         "JLINKARM_WriteMem addr=0x20000004 n=4 data=01000000"},
        {"a variant array of 1, 255 (VT_I2), 16.0 and 0 (VT_UI1)",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress + 8), mixedRef, Int(4), untouched()},
         "JLINKARM_WriteMem addr=0x20000008 n=4 data=01FF1000"},
        {"a variant array in a by-reference variant",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress + 8), Ref(&mixedRef), Int(2), untouched()},
         "JLINKARM_WriteMem addr=0x20000008 n=2 data=01FF"},
        {"a variant array by reference",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress + 8), RefTo(VT_ARRAY | VT_VARIANT, &mixed), Int(3), untouched()},
         "JLINKARM_WriteMem addr=0x20000008 n=3 data=01FF10"},
        {"a byte array by reference",
         L"QN37Boot_Write_Data",
         {Int(h), Int(kAddress + 12), RefTo(VT_ARRAY | VT_UI1, &four), Int(4), untouched()},
         "JLINKARM_WriteMem addr=0x2000000C n=4 data=09080706"},
        {"a half-word of -1",
         L"QN37Boot_Write_Short",
         {Int(h), Int(-1), Int(kAddress + 16), untouched()},
         "JLINKARM_WriteMem addr=0x20000010 n=2 data=FFFF"},
    };
    for (const Accepted& c : accepted) {
        err = Int(777);
        std::vector<std::string> before = session.log.Lines();
        hr = host.Call(c.method, c.args);
        std::vector<std::string> sent = session.log.Since(before);
        Check(std::string("accepted: ") + c.what,
              hr == S_OK && V_VT(&err) == VT_I4 && V_I4(&err) == 0 && sent == std::vector<std::string>{c.line},
              Format("0x%08lX err vt %u value %ld ", (unsigned long)hr, V_VT(&err), V_I4(&err)) + Joined(sent));
    }
    SafeArrayDestroy(mixed);
    SafeArrayDestroy(four);

    // [out] values come back typed by the parameter's width and sign.
    struct Out {
        const wchar_t* method;
        VARTYPE type;
        LONG value;
    };
    // Every read starts at the word's lowest byte. In little-endian order the half-word is 0x0C0D
    // and the byte 0x0D, both parts of the word 0x0A0B0C0D written above.
    const Out outs[] = {
        {L"QN37Boot_Read_Int", VT_I4, 0x0A0B0C0D},
        {L"QN37Boot_Read_Short", VT_I2, 0x0C0D},
        {L"QN37Boot_Read_Byte", VT_UI1, 0x0D},
    };
    for (const Out& c : outs) {
        VARIANT value;
        VariantInit(&value);
        // The variable starts with a string, so the call has to replace a value of another type
        // and not merely fill an empty one.
        V_VT(&value) = VT_BSTR;
        V_BSTR(&value) = SysAllocString(L"replaced");
        hr = host.Call(c.method, {Int(h), Ref(&value), Int(kAddress), untouched()});
        // The union member is picked by the returned type. An unexpected type is read as a byte,
        // but the type test in the check fails then anyway.
        LONG got = V_VT(&value) == VT_I4 ? V_I4(&value) : V_VT(&value) == VT_I2 ? V_I2(&value) : V_UI1(&value);
        Check(Format("%s gives vt %u", Narrow(c.method).c_str(), c.type),
              hr == S_OK && V_VT(&value) == c.type && got == c.value && V_VT(&err) == VT_I4 && V_I4(&err) == 0,
              Format("0x%08lX vt %u value %ld", (unsigned long)hr, V_VT(&value), got));
        VariantClear(&value);
    }
    hr = host.Call(L"QN37Boot_Write_Short", {Int(h), Int(-2), Int(kAddress + 16), untouched()});
    VARIANT half;
    VariantInit(&half);
    hr = host.Call(L"QN37Boot_Read_Short", {Int(h), Ref(&half), Int(kAddress + 16), untouched()});
    Check("a half-word 0xFFFE comes back as -2", hr == S_OK && V_VT(&half) == VT_I2 && V_I2(&half) == -2);

    // Every member takes exactly the type library's parameter count: one
    // missing argument more or less is told apart from a wrong count.
    ITypeInfo* info = nullptr;
    host.object->GetTypeInfo(0, 0, &info);
    TYPEATTR* attr = nullptr;
    // Without type information `attr` stays null, the loop does not run, and the member count of 0
    // fails the check.
    if (info) info->GetTypeAttr(&attr);
    std::string counts;
    int members = 0;
    for (UINT f = 0; attr && f < attr->cFuncs; ++f) {
        FUNCDESC* func = nullptr;
        if (FAILED(info->GetFuncDesc(f, &func))) continue;
        // Functions with other ids in the type description are skipped.
        if (func->memid >= 1 && func->memid <= 16) {
            ++members;
            // Every argument is marked as missing, so no method can run. One too many must give
            // the count error, and the exact number must get past the count test and fail on a
            // missing argument.
            std::vector<VARIANT> args(static_cast<size_t>(func->cParams) + 1, missing);
            DISPPARAMS tooMany = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
            DISPPARAMS exact = {args.data(), nullptr, static_cast<UINT>(func->cParams), 0};
            HRESULT many =
                host.object->Invoke(func->memid, IID_NULL, 0, DISPATCH_METHOD, &tooMany, nullptr, nullptr, nullptr);
            HRESULT right =
                host.object->Invoke(func->memid, IID_NULL, 0, DISPATCH_METHOD, &exact, nullptr, nullptr, nullptr);
            if (many != DISP_E_BADPARAMCOUNT || right != DISP_E_PARAMNOTFOUND) {
                counts +=
                    Format("DISPID %ld: 0x%08lX 0x%08lX; ", func->memid, (unsigned long)many, (unsigned long)right);
            }
        }
        info->ReleaseFuncDesc(func);
    }
    // Requiring 16 members keeps the check from passing when no function was examined.
    Check("every DISPID takes the type library's parameter count", members == 16 && counts.empty(),
          Format("%d members; ", members) + counts);
    if (attr) info->ReleaseTypeAttr(attr);
    if (info) info->Release();

    // Starts at -1, so the 0 in the check must have been stored by the call.
    LONG handle = -1;
    hr = host.Call(L"QN37Boot_Open", {longest.Variant(), RefTo(VT_I4, &handle)});
    Check("a name of 259 characters is taken (and names nothing)", hr == S_OK && handle == 0,
          Format("0x%08lX handle %ld", (unsigned long)hr, handle));
    VariantClear(&err);
}

// -------------------------------------------------------------- reads

// A variable that holds a marker value, to see whether a call replaced it.
VARIANT Marker() { return Int(4242); }
// Tests the type as well as the number, so an empty variable or one that holds an array does not
// pass for the marker.
bool IsMarker(const VARIANT& v) { return V_VT(&v) == VT_I4 && V_I4(&v) == 4242; }

// Block reads that cannot be held, that read nothing, or whose target
// cannot take the result: nothing is sent that is not read, and every
// argument is left as it was.
void Reads()
{
    ProbeSession session;
    if (!session.Start()) return;
    Host& host = session.host;
    const LONG h = session.handle;
    // The largest block that a read accepts, 16,777,216 bytes: one more is refused below, while
    // this size on handle 0 gets as far as the handle error.
    constexpr LONG kMost = 0x01000000;

    // Too large to hold: refused before anything is sent, on an open link
    // and on handle 0 alike; the sizes whose variant arrays wrap in 32 bits.
    const LONG tooLarge[] = {kMost + 1, 0x04000000, 0x0FFFFFFE, 0x0FFFFFFF, 0x10000000, 0x20000000, 0x7FFFFFFF};
    // A VARIANT takes 16 bytes in a 32-bit process, so 0x10000000 elements need 2^32 bytes, which
    // wraps to 0 in 32 bits. Handle 0 gives the same refusal, which shows that the size is judged
    // before the handle.
    for (LONG handle : {h, 0L}) {
        for (LONG size : tooLarge) {
            VARIANT data = Marker();
            LONG err = 777;
            std::vector<std::string> before = session.log.Lines();
            HRESULT hr = host.Call(L"QN37Boot_Read_Data",
                                   {Int(handle), Int(kAddress), Ref(&data), Int(size), RefTo(VT_I4, &err)});
            std::vector<std::string> sent = session.log.Since(before);
            // Index 2 names the block as the argument at fault, and both the variable and err_code
            // must keep their markers.
            Check(Format("a read of 0x%08lX bytes on handle %ld is refused", (unsigned long)size, handle),
                  hr == E_OUTOFMEMORY && host.argError == 2 && IsMarker(data) && err == 777 && sent.empty(),
                  Format("0x%08lX arg %u vt %u err %ld ", (unsigned long)hr, host.argError, V_VT(&data), err) +
                      Joined(sent));
            VariantClear(&data);
        }
    }

    // Calls that ran and read nothing give no block: the variable keeps
    // what it held.
    struct NoData {
        const char* what;
        LONG handle;
        LONG size;
        LONG err;
    };
    // These calls return S_OK and report through err_code: 61441 on handle 0, and for a negative
    // size 61445, the code that a size beyond the array gets in Guards.
    const NoData noData[] = {
        {"4 bytes on handle 0", 0, 4, 61441},
        {"the largest block on handle 0", 0, kMost, 61441},
        {"a negative size on the link", h, -1, 61445},
    };
    for (const NoData& c : noData) {
        VARIANT data = Marker();
        LONG err = 777;
        std::vector<std::string> before = session.log.Lines();
        HRESULT hr =
            host.Call(L"QN37Boot_Read_Data", {Int(c.handle), Int(kAddress), Ref(&data), Int(c.size), RefTo(VT_I4, &err)});
        Check(std::string("a read of ") + c.what + " leaves the variable as it was",
              hr == S_OK && err == c.err && IsMarker(data) && session.log.Since(before).empty(),
              Format("0x%08lX err %ld vt %u ", (unsigned long)hr, err, V_VT(&data)) + Joined(session.log.Since(before)));
        VariantClear(&data);
    }

    // A target that holds a locked array: refused, the array still there.
    SAFEARRAY* locked = ByteArray({1, 2, 3});
    // While the lock is held, the system refuses to destroy the array or clear a variant that
    // holds it, so a call cannot put a new value in its place.
    SafeArrayLock(locked);
    // Three variables name the same array: `holding`, `lockedRef` and `errHolding`. None of them
    // is cleared; the array is destroyed once, after the loop.
    VARIANT holding = Array(locked, VT_UI1);
    SAFEARRAY* lockedRef = locked;
    VARIANT errHolding = Array(locked, VT_UI1);
    struct LockedCase {
        const char* what;
        VARIANT data;
        VARIANT err;
    };
    LONG err = 777;
    VARIANT spare = Marker();
    // In the third case the block's own variable could take the result and only err_code's cannot,
    // so the marker in `spare` shows whether the block was stored before that was found out.
    const LockedCase lockedCases[] = {
        {"the block's variable holds a locked byte array", Ref(&holding), RefTo(VT_I4, &err)},
        {"the block is a reference to a locked byte array", RefTo(VT_ARRAY | VT_UI1, &lockedRef), RefTo(VT_I4, &err)},
        {"err_code's variable holds a locked byte array", Ref(&spare), Ref(&errHolding)},
    };
    for (const LockedCase& c : lockedCases) {
        err = 777;
        std::vector<std::string> before = session.log.Lines();
        HRESULT hr = host.Call(L"QN37Boot_Read_Data", {Int(h), Int(kAddress), c.data, Int(3), c.err});
        // All the targets are tested after each case, not just the ones passed, along with the
        // array's contents.
        const bool kept = V_VT(&holding) == (VT_ARRAY | VT_UI1) && V_ARRAY(&holding) == locked && lockedRef == locked &&
                          V_VT(&errHolding) == (VT_ARRAY | VT_UI1) && V_ARRAY(&errHolding) == locked &&
                          IsMarker(spare) && BytesOf(holding) == std::vector<unsigned char>{1, 2, 3};
        Check(std::string("refused: ") + c.what,
              hr == DISP_E_ARRAYISLOCKED && kept && err == 777 && session.log.Since(before).empty(),
              Format("0x%08lX vt %u %u err %ld ", (unsigned long)hr, V_VT(&holding), V_VT(&errHolding), err) +
                  Joined(session.log.Since(before)));
    }
    // The lock has to be released first, or SafeArrayDestroy would fail and leave the array
    // allocated.
    SafeArrayUnlock(locked);
    SafeArrayDestroy(locked);

    // Bytes that were read arrive whole in either form.
    LONG word = 0x04030201;
    // In little-endian order the word 0x04030201 is stored as 01 02 03 04, the bytes that the
    // reads below expect.
    host.Call(L"QN37Boot_Write_Int", {Int(h), Int(word), Int(kAddress), RefTo(VT_I4, &err)});
    for (bool bytes : {false, true}) {
        // What the variable holds decides the form of the result: an empty byte array asks for a
        // byte array back, and any other value, here a number, gives an array of variants.
        VARIANT data = bytes ? Array(ByteArray({}), VT_UI1) : Marker();
        err = 777;
        HRESULT hr = host.Call(L"QN37Boot_Read_Data", {Int(h), Int(kAddress), Ref(&data), Int(4), RefTo(VT_I4, &err)});
        Check(Format("a read of 4 bytes into %s", bytes ? "a byte array" : "a variant"),
              hr == S_OK && err == 0 && V_VT(&data) == (VT_ARRAY | (bytes ? VT_UI1 : VT_VARIANT)) &&
                  BytesOf(data) == std::vector<unsigned char>{1, 2, 3, 4},
              Format("0x%08lX err %ld vt %u", (unsigned long)hr, err, V_VT(&data)));
        VariantClear(&data);
    }
}

}  // namespace

// The exit code is 0 when nothing failed, 1 after a failure and 2 for a wrong command line.
int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        std::printf("usage: dispatch_checks session <prefix> <address> | guards | forms | reads\n");
        return 2;
    }
    std::wstring group = argv[1];
    // The groups create and release their objects within their own calls, so nothing is held any
    // more when CoUninitialize runs.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (group == L"session" && argc == 4) {
        // Base 0 accepts both 0x20000000 and plain decimal. Parsing as unsigned lets addresses
        // from 0x80000000 up through; they become negative LONGs with the same bits.
        Session(argv[2], static_cast<LONG>(std::wcstoul(argv[3], nullptr, 0)));
    } else if (group == L"guards") {
        Guards();
    } else if (group == L"forms") {
        Forms();
    } else if (group == L"reads") {
        Reads();
    } else {
        std::printf("unknown group\n");
        return 2;
    }
    CoUninitialize();
    // The closing line tells the reader of the output that the group ran to its end. The session
    // leaves it out, because its lines have to match those of the script.
    if (group != L"session") std::printf("END %s %d\n", Narrow(group.c_str()).c_str(), g_failures);
    return g_failures == 0 ? 0 : 1;
}
