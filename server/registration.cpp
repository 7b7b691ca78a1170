/*
 * Writes a class's registry keys and its type library entry, or takes them away again.
 * UpdateClassRegistration goes through UpdateClassKeys, which loads the script resource as text,
 * has it parsed into a key tree with the IDs and module path filled in, and hands the tree to
 * ApplyRegistryScript. Register and Unregister then walk it recursively, working below the handle
 * their caller opened. The first failing step ends the run with its HRESULT, and what was done
 * before it stays done.
 */
#include "server/registration.h"

#include <new>
#include <string>
#include <vector>

#include "KORVO_DLL_h.h"
#include "server/type_info.h"

namespace {
std::wstring Wide(const std::string& utf8)
{
    // The conversion call rejects an input length of zero, so empty text is answered here.
    if (utf8.empty()) return std::wstring();
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], length);
    return wide;
}

std::string Utf8(const WCHAR* wide)
{
    // With -1 as input length the result counts the terminating zero: "ab" gives 3. So 1 means
    // empty and 0 means failure, and both return an empty string below.
    int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return std::string();
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], length, nullptr, nullptr);
    // Drops the terminating zero that the conversion wrote into the string.
    utf8.pop_back();
    return utf8;
}

std::string GuidText(REFGUID guid)
{
    // A GUID in braces takes 38 characters and a terminating zero, so 40 is enough.
    WCHAR text[40];
    StringFromGUID2(guid, text, 40);
    return Utf8(text);
}

HRESULT FromWin32(LONG error) { return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error); }

bool Missing(LONG error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

HRESULT SetString(HKEY key, const WCHAR* name, const std::string& data)
{
    std::wstring wide = Wide(data);
    // REG_SZ data is sized in bytes with its terminating zero: three characters give (3 + 1) * 2 =
    // 8.
    DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
    return FromWin32(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()), bytes));
}

// A key that is already gone counts as deleted, so repeated registration or removal does not fail
// here.
HRESULT DeleteTree(HKEY parent, const std::wstring& name)
{
    LONG error = RegDeleteTreeW(parent, name.c_str());
    if (error == ERROR_SUCCESS || Missing(error)) return S_OK;
    return FromWin32(error);
}

HRESULT Register(HKEY parent, const RegScriptKey& key)
{
    std::wstring name = Wide(key.name);
    // Clearing the old tree first keeps stale values and subkeys from surviving in the key created
    // next.
    if (key.kind == RegKeyKind::Forced) {
        HRESULT hr = DeleteTree(parent, name);
        if (FAILED(hr)) return hr;
    }
    HKEY handle = nullptr;
    LONG error = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &handle, nullptr);
    if (error != ERROR_SUCCESS) return FromWin32(error);
    HRESULT hr = S_OK;
    // A null value name addresses the key's default value.
    if (key.hasDefault) hr = SetString(handle, nullptr, key.defaultValue);
    for (size_t i = 0; SUCCEEDED(hr) && i < key.values.size(); ++i) {
        hr = SetString(handle, Wide(key.values[i].name).c_str(), key.values[i].data);
    }
    for (size_t i = 0; SUCCEEDED(hr) && i < key.children.size(); ++i) hr = Register(handle, key.children[i]);
    // Reached after a failure too, since the loops above stop on hr instead of returning.
    RegCloseKey(handle);
    return hr;
}

// Works from the leaves up: children first, then the key's own values, then the key itself if its
// kind and its remaining subkeys allow it.
HRESULT Unregister(HKEY parent, const RegScriptKey& key)
{
    std::wstring name = Wide(key.name);
    if (key.kind == RegKeyKind::Forced) return DeleteTree(parent, name);
    HKEY handle = nullptr;
    LONG error = RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, &handle);
    if (Missing(error)) return S_OK;
    if (error != ERROR_SUCCESS) return FromWin32(error);
    HRESULT hr = S_OK;
    for (size_t i = 0; SUCCEEDED(hr) && i < key.children.size(); ++i) hr = Unregister(handle, key.children[i]);
    // Our values go even where someone else's subkeys keep the key.
    std::vector<std::wstring> values;
    // An empty string marks the default value here. It cannot clash with a named one from a
    // script, because the parser refuses empty names.
    if (key.hasDefault) values.push_back(std::wstring());
    for (const RegNamedValue& value : key.values) values.push_back(Wide(value.name));
    for (size_t i = 0; SUCCEEDED(hr) && i < values.size(); ++i) {
        error = RegDeleteValueW(handle, values[i].empty() ? nullptr : values[i].c_str());
        if (error != ERROR_SUCCESS && !Missing(error)) hr = FromWin32(error);
    }
    // Counted after the children were removed, so whatever is left was not deleted by this walk.
    DWORD subkeys = 0;
    if (SUCCEEDED(hr)) {
        hr = FromWin32(RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr));
    }
    RegCloseKey(handle);
    if (FAILED(hr) || key.kind == RegKeyKind::Keep) return hr;
    // Someone else's subkeys keep a plain key alive.
    if (subkeys != 0) return S_OK;
    error = RegDeleteKeyW(parent, name.c_str());
    if (error == ERROR_SUCCESS || Missing(error)) return S_OK;
    return FromWin32(error);
}

HRESULT LoadScript(HMODULE module, UINT scriptId, std::string* text)
{
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(scriptId), L"REGISTRY");
    if (found == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    HGLOBAL loaded = LoadResource(module, found);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    // The resource is not zero-terminated, so its size sets the length of the text.
    text->assign(static_cast<const char*>(data), SizeofResource(module, found));
    return S_OK;
}
}  // namespace

HRESULT ApplyRegistryScript(HKEY root, const std::vector<RegScriptKey>& keys, bool registering)
{
    for (const RegScriptKey& key : keys) {
        HRESULT hr = registering ? Register(root, key) : Unregister(root, key);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

namespace {
HRESULT UpdateClassKeys(HMODULE module, const WCHAR* modulePath, UINT scriptId, REFCLSID clsid, bool registering)
{
    std::string script;
    HRESULT hr = LoadScript(module, scriptId, &script);
    if (FAILED(hr)) return hr;
    RegVariables variables{
        {"CLSID", GuidText(clsid)},
        {"LIBID", GuidText(LIBID_KORVO_DLLLib)},
        {"MODULE", Utf8(modulePath)},
    };
    std::vector<RegScriptKey> keys;
    // The parser's line and reason are not asked for; a malformed script shows up only as
    // ERROR_INVALID_DATA.
    if (!ParseRegistryScript(script, variables, &keys, nullptr)) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    return ApplyRegistryScript(HKEY_CLASSES_ROOT, keys, registering);
}
}  // namespace

HRESULT UpdateClassRegistration(HMODULE module, const WCHAR* modulePath, UINT scriptId, REFCLSID clsid,
                                bool registering)
{
    // The script and its keys live in standard containers; their exceptions
    // must not reach the caller of an export.
    try {
        return UpdateClassKeys(module, modulePath, scriptId, clsid, registering);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT RegisterKorvoTypeLibrary(const WCHAR* modulePath)
{
    // A DLL's path alone names its TYPELIB resource 1.
    ITypeLib* library = nullptr;
    // REGKIND_NONE loads the library without registering it; the explicit call below does that.
    HRESULT hr = LoadTypeLibEx(modulePath, REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    // The API takes a non-const path; it does not write through it.
    hr = RegisterTypeLib(library, const_cast<WCHAR*>(modulePath), nullptr);
    library->Release();
    return hr;
}

HRESULT UnregisterKorvoTypeLibrary()
{
    // Version 1.0 and the locale must match those the library was registered with, or the entry is
    // not found.
    return UnRegisterTypeLib(LIBID_KORVO_DLLLib, 1, 0, kKorvoLibraryLocale, SYS_WIN32);
}
