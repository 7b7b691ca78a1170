#include "server/dispatch.h"

#include <cmath>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "discovery/port_enum.h"

namespace {

// What one parameter takes from a late-bound caller.
enum class Form : unsigned char {
    Int,         // any value that converts to a 32-bit integer
    Short,       // ... to a 16-bit integer
    Byte,        // ... to 0..255
    IntOut,      // VT_BYREF|VT_I4 (or VT_INT), or a by-reference variant that receives VT_I4
    ShortOut,    // VT_BYREF|VT_I2, or a by-reference variant that receives VT_I2
    ByteOut,     // VT_BYREF|VT_UI1, or a by-reference variant that receives VT_UI1
    Name,        // a string, passed on as ANSI text
    BlockIn,     // a byte array or a variant array of numbers 0..255; the size follows it
    BlockOut,    // a by-reference variant (or byte array) that receives the block; the size follows it
    DeviceList,  // a by-reference variant that receives an array of strings
};

// The storage that a method sees for one parameter.
struct Arg {
    int i4 = 0;
    short i2 = 0;
    unsigned char ui1 = 0;
    void* pointer = nullptr;          // what a pointer parameter receives
    VARIANT* slot = nullptr;          // the caller's variant that receives the value
    SAFEARRAY** arraySlot = nullptr;  // a caller's byte array that the block replaces
    bool bytes = false;               // the block goes back as a byte array

    int* Int() const { return static_cast<int*>(pointer); }
    short* Short() const { return static_cast<short*>(pointer); }
    unsigned char* Bytes() const { return static_cast<unsigned char*>(pointer); }
};

constexpr unsigned kMostParams = 5;

struct Member {
    unsigned count;
    Form forms[kMostParams];
    HRESULT (*call)(IKORVODLL* object, const Arg* a);
};

using F = Form;

// In DISPID order, 1 to 16.
const Member kMembers[] = {
    {1, {F::Int}, [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Close(a[0].i4); }},
    {2, {F::Name, F::IntOut}, [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Open(a[0].Bytes(), a[1].Int()); }},
    {4,
     {F::Int, F::Int, F::Int, F::IntOut},
     [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Write_Int(a[0].i4, a[1].i4, a[2].i4, a[3].Int()); }},
    {4,
     {F::Int, F::Short, F::Int, F::IntOut},
     [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Write_Short(a[0].i4, a[1].i2, a[2].i4, a[3].Int()); }},
    {4,
     {F::Int, F::Byte, F::Int, F::IntOut},
     [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Write_Byte(a[0].i4, a[1].ui1, a[2].i4, a[3].Int()); }},
    {5,
     {F::Int, F::Int, F::BlockIn, F::Int, F::IntOut},
     [](IKORVODLL* o, const Arg* a) {
         return o->QN37Boot_Write_Data(a[0].i4, a[1].i4, a[2].Bytes(), a[3].i4, a[4].Int());
     }},
    {4,
     {F::Int, F::IntOut, F::Int, F::IntOut},
     [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Read_Int(a[0].i4, a[1].Int(), a[2].i4, a[3].Int()); }},
    {4,
     {F::Int, F::ShortOut, F::Int, F::IntOut},
     [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Read_Short(a[0].i4, a[1].Short(), a[2].i4, a[3].Int()); }},
    {4,
     {F::Int, F::ByteOut, F::Int, F::IntOut},
     [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Read_Byte(a[0].i4, a[1].Bytes(), a[2].i4, a[3].Int()); }},
    {5,
     {F::Int, F::Int, F::BlockOut, F::Int, F::IntOut},
     [](IKORVODLL* o, const Arg* a) {
         return o->QN37Boot_Read_Data(a[0].i4, a[1].i4, a[2].Bytes(), a[3].i4, a[4].Int());
     }},
    {3,
     {F::Int, F::Int, F::IntOut},
     [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Go(a[0].i4, a[1].i4, a[2].Int()); }},
    {1, {F::DeviceList}, [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_Scan(a[0].Bytes()); }},
    {2, {F::Int, F::Int}, [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_JlinkSetSpeed(a[0].i4, a[1].i4); }},
    {1, {F::Int}, [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_UsbCommType(a[0].i4); }},
    {1, {F::Int}, [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_JlinkInterface(a[0].i4); }},
    {1, {F::Int}, [](IKORVODLL* o, const Arg* a) { return o->QN37Boot_JlinkSetTimeout(a[0].i4); }},
};

constexpr unsigned kLongestName = kPortNameRoom - 1;

// The largest block that one late-bound read returns. Far above what a board
// holds, and small enough that its variant array (16 bytes an element) and
// the block itself are counted in 32 bits with room to spare.
constexpr ULONG kLateBoundReadMost = 0x01000000;
static_assert(kLateBoundReadMost <= 0x7FFFFFFFu / sizeof(VARIANT), "a variant array of the largest read is counted");

// The variant that holds the value behind any by-reference variants;
// nullptr for a null reference (of any type) or a chain too long to be meant.
VARIANT* Held(VARIANT* arg)
{
    for (int depth = 0; arg != nullptr && V_VT(arg) == (VT_BYREF | VT_VARIANT); ++depth) {
        if (depth == 4) return nullptr;
        arg = V_VARIANTREF(arg);
    }
    if (arg != nullptr && (V_VT(arg) & VT_BYREF) != 0 && V_BYREF(arg) == nullptr) return nullptr;
    return arg;
}

// A value that cannot be released without being lost: clearing a variant
// that holds a locked array empties the variant and drops the array.
bool Locked(const SAFEARRAY* array) { return array != nullptr && array->cLocks != 0; }

bool HoldsLockedArray(const VARIANT* target)
{
    const VARTYPE vt = V_VT(target);
    return (vt & VT_ARRAY) != 0 && (vt & VT_BYREF) == 0 && Locked(V_ARRAY(target));
}

bool IsMissing(const VARIANT* held) { return V_VT(held) == VT_ERROR && V_ERROR(held) == DISP_E_PARAMNOTFOUND; }

// A value of `type` by the usual automation conversions.
HRESULT Convert(VARIANT* held, LCID lcid, VARTYPE type, VARIANT* out)
{
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = VariantCopyInd(&value, held);
    if (SUCCEEDED(hr)) hr = VariantChangeTypeEx(out, &value, lcid, 0, type);
    VariantClear(&value);
    // Only a value out of the type's range is told apart; whatever else fails
    // to convert (text, a null object, a type that has no number) is a mismatch.
    return FAILED(hr) && hr != DISP_E_OVERFLOW ? DISP_E_TYPEMISMATCH : hr;
}

// One element of a variant array as a byte: whole numbers 0..255 only.
HRESULT ElementByte(VARIANT* element, unsigned char* out)
{
    VARIANT* held = Held(element);
    if (held == nullptr) return DISP_E_TYPEMISMATCH;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = VariantCopyInd(&value, held);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    switch (V_VT(&value)) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_I8:
        case VT_UI8:
            break;
        case VT_R4:
        case VT_R8: {
            double number = V_VT(&value) == VT_R4 ? V_R4(&value) : V_R8(&value);
            if (std::floor(number) != number) return DISP_E_TYPEMISMATCH;
            break;
        }
        default:
            VariantClear(&value);
            return DISP_E_TYPEMISMATCH;
    }
    VARIANT byte;
    VariantInit(&byte);
    hr = VariantChangeType(&byte, &value, 0, VT_UI1);
    if (SUCCEEDED(hr)) *out = V_UI1(&byte);
    return hr;
}

// The one-dimensional array of bytes or variants that an argument holds, by
// value or by reference.
SAFEARRAY* ArrayOf(VARIANT* held, VARTYPE* elements)
{
    VARTYPE vt = V_VT(held);
    if ((vt & VT_ARRAY) == 0) return nullptr;
    SAFEARRAY* array = nullptr;
    if ((vt & VT_BYREF) == 0) {
        array = V_ARRAY(held);
    } else if (V_ARRAYREF(held) != nullptr) {
        array = *V_ARRAYREF(held);
    }
    *elements = vt & VT_TYPEMASK;
    const ULONG size = *elements == VT_UI1 ? 1 : *elements == VT_VARIANT ? sizeof(VARIANT) : 0;
    if (array == nullptr || size == 0 || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != size) {
        return nullptr;
    }
    VARTYPE declared = VT_EMPTY;
    if (SUCCEEDED(SafeArrayGetVartype(array, &declared)) && declared != *elements) return nullptr;
    return array;
}

// One call: the arguments converted into storage of our own, the method run
// on it, the results written back into the caller's variants.
class Invocation {
public:
    Invocation(const Member& member, DISPPARAMS& params, LCID lcid) : m_member(member), m_params(params), m_lcid(lcid)
    {
    }
    ~Invocation()
    {
        if (m_accessed != nullptr) SafeArrayUnaccessData(m_accessed);
        if (m_resultAccessed) SafeArrayUnaccessData(m_result);
        if (m_result != nullptr) SafeArrayDestroy(m_result);
    }
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;

    // Nothing reaches a method unless every argument is usable.
    HRESULT Prepare(UINT* argError);
    HRESULT Run(IKORVODLL* object);

private:
    // Arguments arrive last to first.
    VARIANT* Raw(unsigned i) const { return &m_params.rgvarg[m_member.count - 1 - i]; }
    HRESULT Take(unsigned i);
    HRESULT TakeOut(VARIANT* raw, VARTYPE exact, Arg& arg, void* local);
    HRESULT TakeName(VARIANT* held, Arg& arg);
    HRESULT TakeBlockIn(VARIANT* held, Arg& arg, int size);
    HRESULT TakeBlockOut(VARIANT* raw, Arg& arg, int size);
    HRESULT TakeDeviceList(VARIANT* raw, Arg& arg);
    HRESULT MakeResult(Arg& arg, ULONG count);
    HRESULT CheckTargets() const;
    HRESULT GiveBack(unsigned i);
    HRESULT GiveBlock(const Arg& arg);
    HRESULT GiveDeviceList(const Arg& arg);

    const Member& m_member;
    DISPPARAMS& m_params;
    const LCID m_lcid;
    Arg m_args[kMostParams];
    char m_name[kPortNameRoom] = {};
    SAFEARRAY* m_accessed = nullptr;
    SAFEARRAY* m_result = nullptr;  // the block read's array, made before the call
    bool m_resultAccessed = false;
    std::vector<unsigned char> m_block;
    std::vector<char> m_names;
    std::vector<unsigned char*> m_list;
};

HRESULT Invocation::Prepare(UINT* argError)
{
    // Blocks after the rest: they need their size.
    for (bool blocks : {false, true}) {
        for (unsigned i = 0; i < m_member.count; ++i) {
            const bool block = m_member.forms[i] == F::BlockIn || m_member.forms[i] == F::BlockOut;
            if (block != blocks) continue;
            HRESULT hr = Take(i);
            if (FAILED(hr)) {
                if (argError != nullptr) *argError = m_member.count - 1 - i;
                return hr;
            }
        }
    }
    return CheckTargets();
}

HRESULT Invocation::Take(unsigned i)
{
    Arg& arg = m_args[i];
    VARIANT* raw = Raw(i);
    VARIANT* held = Held(raw);
    if (held == nullptr) return DISP_E_TYPEMISMATCH;
    if (IsMissing(held)) return DISP_E_PARAMNOTFOUND;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = S_OK;
    switch (m_member.forms[i]) {
        case F::Int:
            hr = Convert(held, m_lcid, VT_I4, &value);
            if (SUCCEEDED(hr)) arg.i4 = V_I4(&value);
            return hr;
        case F::Short:
            hr = Convert(held, m_lcid, VT_I2, &value);
            if (SUCCEEDED(hr)) arg.i2 = V_I2(&value);
            return hr;
        case F::Byte:
            hr = Convert(held, m_lcid, VT_UI1, &value);
            if (SUCCEEDED(hr)) arg.ui1 = V_UI1(&value);
            return hr;
        case F::IntOut:
            return TakeOut(raw, VT_I4, arg, &arg.i4);
        case F::ShortOut:
            return TakeOut(raw, VT_I2, arg, &arg.i2);
        case F::ByteOut:
            return TakeOut(raw, VT_UI1, arg, &arg.ui1);
        case F::Name:
            return TakeName(held, arg);
        case F::BlockIn:
            return TakeBlockIn(held, arg, m_args[i + 1].i4);
        case F::BlockOut:
            return TakeBlockOut(raw, arg, m_args[i + 1].i4);
        case F::DeviceList:
            return TakeDeviceList(raw, arg);
    }
    return DISP_E_TYPEMISMATCH;
}

// The caller's own integer of exactly the parameter's width, or a variant
// that receives the value afterwards (starting from the value it holds).
HRESULT Invocation::TakeOut(VARIANT* raw, VARTYPE exact, Arg& arg, void* local)
{
    const VARTYPE vt = V_VT(raw);
    if (vt == (VT_BYREF | exact) || (exact == VT_I4 && vt == (VT_BYREF | VT_INT))) {
        if (V_BYREF(raw) == nullptr) return DISP_E_TYPEMISMATCH;
        arg.pointer = V_BYREF(raw);
        return S_OK;
    }
    if (vt != (VT_BYREF | VT_VARIANT)) return DISP_E_TYPEMISMATCH;
    arg.slot = Held(raw);
    if (arg.slot == nullptr) return DISP_E_TYPEMISMATCH;
    VARIANT start;
    VariantInit(&start);
    if (SUCCEEDED(Convert(arg.slot, m_lcid, exact, &start))) {
        if (exact == VT_I4) arg.i4 = V_I4(&start);
        if (exact == VT_I2) arg.i2 = V_I2(&start);
        if (exact == VT_UI1) arg.ui1 = V_UI1(&start);
    }
    arg.pointer = local;
    return S_OK;
}

// A string only, whole: a name that would have to be cut or that holds a
// character the code page lacks is not passed on.
HRESULT Invocation::TakeName(VARIANT* held, Arg& arg)
{
    BSTR text = nullptr;
    if (V_VT(held) == VT_BSTR) {
        text = V_BSTR(held);
    } else if (V_VT(held) == (VT_BYREF | VT_BSTR) && V_BSTRREF(held) != nullptr) {
        text = *V_BSTRREF(held);
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    const UINT length = SysStringLen(text);
    arg.pointer = m_name;
    if (length == 0) return S_OK;
    if (std::wmemchr(text, L'\0', length) != nullptr) return DISP_E_TYPEMISMATCH;
    const bool utf8 = GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL lossy = FALSE;
    const int needed = WideCharToMultiByte(CP_ACP, flags, text, static_cast<int>(length), nullptr, 0, nullptr,
                                           utf8 ? nullptr : &lossy);
    if (needed <= 0 || lossy) return DISP_E_TYPEMISMATCH;
    if (static_cast<unsigned>(needed) > kLongestName) return DISP_E_OVERFLOW;
    WideCharToMultiByte(CP_ACP, flags, text, static_cast<int>(length), m_name, needed, nullptr, nullptr);
    m_name[needed] = '\0';
    return S_OK;
}

HRESULT Invocation::TakeBlockIn(VARIANT* held, Arg& arg, int size)
{
    VARTYPE elements = VT_EMPTY;
    SAFEARRAY* array = ArrayOf(held, &elements);
    if (array == nullptr) return DISP_E_TYPEMISMATCH;
    const ULONG count = array->rgsabound[0].cElements;
    if (count == 0 && size != 0) return DISP_E_TYPEMISMATCH;
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, &data);
    if (FAILED(hr)) return hr;
    m_accessed = array;
    unsigned char* bytes = static_cast<unsigned char*>(data);
    if (elements == VT_VARIANT) {
        m_block.resize(count);
        VARIANT* values = static_cast<VARIANT*>(data);
        for (ULONG k = 0; k < count; ++k) {
            hr = ElementByte(&values[k], &m_block[k]);
            if (FAILED(hr)) return hr;
        }
        bytes = m_block.data();
    }
    // A size beyond the array is refused by the method as a null buffer is,
    // before anything is sent.
    arg.pointer = size > 0 && static_cast<ULONG>(size) > count ? nullptr : bytes;
    return S_OK;
}

HRESULT Invocation::TakeBlockOut(VARIANT* raw, Arg& arg, int size)
{
    if (V_VT(raw) == (VT_BYREF | VT_VARIANT)) {
        arg.slot = Held(raw);
        if (arg.slot == nullptr) return DISP_E_TYPEMISMATCH;
        const VARTYPE vt = V_VT(arg.slot);
        if (vt == (VT_BYREF | VT_ARRAY | VT_UI1)) {
            arg.arraySlot = V_ARRAYREF(arg.slot);
            arg.slot = nullptr;
        }
        arg.bytes = (vt & ~VT_BYREF) == (VT_ARRAY | VT_UI1);
    } else if (V_VT(raw) == (VT_BYREF | VT_ARRAY | VT_UI1)) {
        arg.arraySlot = V_ARRAYREF(raw);
        arg.bytes = true;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    if (arg.slot == nullptr && arg.arraySlot == nullptr) return DISP_E_TYPEMISMATCH;
    // A negative size is the method's to refuse.
    if (size < 0) return S_OK;
    if (static_cast<ULONG>(size) > kLateBoundReadMost) return E_OUTOFMEMORY;
    return MakeResult(arg, static_cast<ULONG>(size));
}

// The array that the block goes back in, whole before anything is sent: a
// byte array receives the block itself, a variant array is filled after.
HRESULT Invocation::MakeResult(Arg& arg, ULONG count)
{
    const ULONG width = arg.bytes ? 1 : sizeof(VARIANT);
    m_result = SafeArrayCreateVector(arg.bytes ? VT_UI1 : VT_VARIANT, 0, count);
    if (m_result == nullptr || SafeArrayGetDim(m_result) != 1 || m_result->rgsabound[0].cElements != count ||
        SafeArrayGetElemsize(m_result) != width) {
        return E_OUTOFMEMORY;
    }
    if (count == 0) return S_OK;
    if (!arg.bytes) {
        m_block.assign(count, 0);
        arg.pointer = m_block.data();
        return S_OK;
    }
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(m_result, &data);
    if (FAILED(hr)) return hr;
    m_resultAccessed = true;
    if (data == nullptr) return E_OUTOFMEMORY;
    arg.pointer = data;
    return S_OK;
}

HRESULT Invocation::TakeDeviceList(VARIANT* raw, Arg& arg)
{
    if (V_VT(raw) != (VT_BYREF | VT_VARIANT)) return DISP_E_TYPEMISMATCH;
    arg.slot = Held(raw);
    if (arg.slot == nullptr) return DISP_E_TYPEMISMATCH;
    m_names.assign(static_cast<size_t>(kScriptScanEntries) * kPortNameRoom, '\0');
    m_list.assign(kScriptScanEntries + 1, nullptr);
    for (unsigned k = 0; k < kScriptScanEntries; ++k) {
        m_list[k] = reinterpret_cast<unsigned char*>(&m_names[static_cast<size_t>(k) * kPortNameRoom]);
    }
    arg.pointer = m_list.data();
    return S_OK;
}

// Before the call, so that a variable that cannot take the result (one that
// holds a locked array) stops the call instead of losing what it did; the
// variables are left as they are until the results arrive.
HRESULT Invocation::CheckTargets() const
{
    for (unsigned i = 0; i < m_member.count; ++i) {
        const Arg& arg = m_args[i];
        if (arg.slot != nullptr && HoldsLockedArray(arg.slot)) return DISP_E_ARRAYISLOCKED;
        if (arg.arraySlot != nullptr && Locked(*arg.arraySlot)) return DISP_E_ARRAYISLOCKED;
    }
    return S_OK;
}

HRESULT Invocation::Run(IKORVODLL* object)
{
    HRESULT hr = m_member.call(object, m_args);
    for (unsigned i = 0; i < m_member.count && SUCCEEDED(hr); ++i) hr = GiveBack(i);
    return hr;
}

HRESULT Invocation::GiveBack(unsigned i)
{
    const Arg& arg = m_args[i];
    switch (m_member.forms[i]) {
        case F::BlockOut:
            // err_code, the last parameter, says whether data was read.
            if (*m_args[m_member.count - 1].Int() != 0) return S_OK;
            return GiveBlock(arg);
        case F::DeviceList:
            return GiveDeviceList(arg);
        default:
            break;
    }
    if (arg.slot == nullptr) return S_OK;
    VariantClear(arg.slot);
    switch (m_member.forms[i]) {
        case F::IntOut:
            V_VT(arg.slot) = VT_I4;
            V_I4(arg.slot) = arg.i4;
            break;
        case F::ShortOut:
            V_VT(arg.slot) = VT_I2;
            V_I2(arg.slot) = arg.i2;
            break;
        case F::ByteOut:
            V_VT(arg.slot) = VT_UI1;
            V_UI1(arg.slot) = arg.ui1;
            break;
        default:
            break;
    }
    return S_OK;
}

// The array made before the call, now holding the block, replaces what the
// variable held.
HRESULT Invocation::GiveBlock(const Arg& arg)
{
    if (m_result == nullptr) return S_OK;
    if (m_resultAccessed) {
        SafeArrayUnaccessData(m_result);
        m_resultAccessed = false;
    }
    if (!arg.bytes && !m_block.empty()) {
        void* data = nullptr;
        HRESULT hr = SafeArrayAccessData(m_result, &data);
        if (FAILED(hr)) return hr;
        VARIANT* values = static_cast<VARIANT*>(data);
        for (size_t k = 0; k < m_block.size(); ++k) {
            V_VT(&values[k]) = VT_UI1;
            V_UI1(&values[k]) = m_block[k];
        }
        SafeArrayUnaccessData(m_result);
    }
    SAFEARRAY* array = m_result;
    m_result = nullptr;
    if (arg.arraySlot != nullptr) {
        if (*arg.arraySlot != nullptr) SafeArrayDestroy(*arg.arraySlot);
        *arg.arraySlot = array;
    } else {
        VariantClear(arg.slot);
        V_VT(arg.slot) = static_cast<VARTYPE>(VT_ARRAY | (arg.bytes ? VT_UI1 : VT_VARIANT));
        V_ARRAY(arg.slot) = array;
    }
    return S_OK;
}

// The names in the scan's order, up to its null entry.
HRESULT Invocation::GiveDeviceList(const Arg& arg)
{
    ULONG count = 0;
    while (count < kScriptScanEntries && m_list[count] != nullptr) ++count;
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, count);
    if (array == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (LONG k = 0; k < static_cast<LONG>(count) && SUCCEEDED(hr); ++k) {
        const char* entry = reinterpret_cast<const char*>(m_list[k]);
        const int length = static_cast<int>(strnlen(entry, kPortNameRoom));
        wchar_t wide[kPortNameRoom];
        const int made = MultiByteToWideChar(CP_ACP, 0, entry, length, wide, kPortNameRoom);
        VARIANT name;
        V_VT(&name) = VT_BSTR;
        V_BSTR(&name) = SysAllocStringLen(wide, static_cast<UINT>(made > 0 ? made : 0));
        hr = V_BSTR(&name) != nullptr ? SafeArrayPutElement(array, &k, &name) : E_OUTOFMEMORY;
        VariantClear(&name);
    }
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    VariantClear(arg.slot);
    V_VT(arg.slot) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(arg.slot) = array;
    return S_OK;
}

}  // namespace

HRESULT InvokeKorvoMethod(IKORVODLL* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                          UINT* argError)
{
    constexpr DISPID kMembersCount = sizeof kMembers / sizeof kMembers[0];
    if (id < 1 || id > kMembersCount || (flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr) return E_INVALIDARG;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    const Member& member = kMembers[id - 1];
    if (params->cArgs != member.count) return DISP_E_BADPARAMCOUNT;
    if (params->rgvarg == nullptr) return E_INVALIDARG;
    try {
        Invocation call(member, *params, lcid);
        HRESULT hr = call.Prepare(argError);
        if (SUCCEEDED(hr)) hr = call.Run(object);
        if (SUCCEEDED(hr) && result != nullptr) VariantInit(result);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
