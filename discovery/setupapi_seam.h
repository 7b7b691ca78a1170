/*
 * Gives port discovery one set of types, constants and functions on every platform. On Windows the
 * types come from the system headers; elsewhere the declarations below take their place, so the
 * enumeration code compiles unchanged. The functions sit in namespace seam under the system's
 * names, and callers reach either implementation through them. A caller opens a set, enumerates it
 * by index, reads device details and keys, then closes the keys and destroys the set.
 */
#pragma once
// The few Setup API, configuration manager and registry operations that port
// discovery needs. On Windows they are the system's own; natively they are
// served by a device table that tests fill (device_table.h).
#ifdef _WIN32
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#else
#include <cstdint>

// Fixed-width types keep the Windows sizes: `long` has 64 bits on 64-bit Linux, where a LONG or
// DWORD must still have 32.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int BOOL;
typedef unsigned char BYTE;
typedef uint32_t REGSAM;
typedef uint32_t DEVINST;
typedef uint32_t CONFIGRET;
typedef uintptr_t ULONG_PTR;
typedef void* HDEVINFO;
typedef void* HWND;
// A pointer to a type that is only declared, so the compiler rejects dereferencing a key or
// passing another handle type for it.
typedef struct KorvoHkey* HKEY;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

struct SP_DEVINFO_DATA {
    // Callers set cbSize to the structure's size before passing it; the Setup API uses it to check
    // the layout.
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};

// Packed as on 32-bit Windows: the header is 5 bytes.
#pragma pack(push, 1)
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    // The first character of a path that runs on into the larger buffer around the structure. It
    // starts at offset 4, so a 261-byte record has 257 bytes for it: 256 characters and the NUL.
    char DevicePath[1];
};
#pragma pack(pop)

#define TRUE 1
#define FALSE 0
// All bits set, hence distinct from null: a failed SetupDiGetClassDevsA must be compared with this
// value.
#define INVALID_HANDLE_VALUE (reinterpret_cast<void*>(~static_cast<uintptr_t>(0)))
#define DIGCF_PRESENT 0x00000002
#define DIGCF_DEVICEINTERFACE 0x00000010
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define DICS_FLAG_GLOBAL 0x00000001
#define DIREG_DEV 0x00000001
#define KEY_READ 0x00020019
#define REG_SZ 1
#define CR_SUCCESS 0
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_MORE_DATA 234
#define ERROR_INVALID_USER_BUFFER 1784
#endif

namespace seam {

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interfaceClass, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* interfaceData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* device);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, SP_DEVINFO_DATA* device);
CONFIGRET CM_Get_Device_IDA(DEVINST device, char* buffer, ULONG length, ULONG flags);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* dataType,
                                       BYTE* buffer, DWORD size, DWORD* requiredSize);
HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD hwProfile, DWORD keyType,
                          REGSAM access);
// Returns its error code directly, ERROR_SUCCESS being 0, unlike the BOOL functions, where nonzero
// means success and GetLastError tells the reason.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegCloseKey(HKEY key);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
DWORD GetLastError();

}  // namespace seam
