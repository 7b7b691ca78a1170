/*
 * Implements the seam on Windows by handing each call, with its arguments and result unchanged, to
 * the system function of the same name.
 */
#include "discovery/setupapi_seam.h"

namespace seam {

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags)
{
    // The leading :: is essential in this file: without it the name would resolve to the seam
    // function itself and the call would recurse without end.
    return ::SetupDiGetClassDevsA(classGuid, enumerator, parent, flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interfaceClass, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* interfaceData)
{
    return ::SetupDiEnumDeviceInterfaces(set, device, interfaceClass, memberIndex, interfaceData);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* device)
{
    return ::SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, detailSize, requiredSize, device);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, SP_DEVINFO_DATA* device)
{
    return ::SetupDiEnumDeviceInfo(set, memberIndex, device);
}

CONFIGRET CM_Get_Device_IDA(DEVINST device, char* buffer, ULONG length, ULONG flags)
{
    // Failure is told by the returned CONFIGRET, not through GetLastError.
    return ::CM_Get_Device_IDA(device, buffer, length, flags);
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* dataType,
                                       BYTE* buffer, DWORD size, DWORD* requiredSize)
{
    return ::SetupDiGetDeviceRegistryPropertyA(set, device, property, dataType, buffer, size, requiredSize);
}

HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD hwProfile, DWORD keyType,
                          REGSAM access)
{
    // The caller owns the returned key and closes it with RegCloseKey; destroying the set does not
    // do that.
    return ::SetupDiOpenDevRegKey(set, device, scope, hwProfile, keyType, access);
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size)
{
    return ::RegQueryValueExA(key, valueName, reserved, type, data, size);
}

LONG RegCloseKey(HKEY key) { return ::RegCloseKey(key); }

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) { return ::SetupDiDestroyDeviceInfoList(set); }

// Reads the calling thread's last error, which later system calls may overwrite, so callers ask
// right after the failed call, before tracing or cleaning up.
DWORD GetLastError() { return ::GetLastError(); }

}  // namespace seam
