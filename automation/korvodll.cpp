#include "automation/korvodll.h"

#include <cstring>
#include <string>

#include "automation/device_name.h"
#include "automation/errors.h"
#include "automation/module_state.h"
#include "automation/pipe_registry.h"
#include "automation/settings.h"
#include "base/trace.h"

KORVODLL::KORVODLL(const KorvoServices& services) : m_services(services) {}

namespace {

BlockResult AsResult(uint16_t status) { return BlockStatus(status); }
BlockResult AsResult(BlockResult result) { return result; }

// The first registered pipe that `matches` accepts.
template <typename Matches>
CPipe* FirstPipe(Matches matches)
{
    for (CPipe* pipe : g_pipeList.Entries()) {
        if (matches(*pipe)) return pipe;
    }
    return nullptr;
}

// A plain serial port's name: one holding "COM"; natively also the path of
// its device node (/dev/ttyUSB0, or a pty's link that socat made), which
// holds none.
bool NamesPlainPort(const std::string& S)
{
    if (KindOfDeviceName(S) == DeviceKind::BootUsb) return false;
#ifndef _WIN32
    if (S.rfind('/', 0) == 0) return true;
#endif
    return S.find("COM") != std::string::npos;
}

// The pipe that QN37Boot_Open's name selects, or nullptr: a plain port by its
// name, then a USB boot port by its listed name, then a probe by either name.
CPipe* FindForOpen(const std::string& S)
{
    auto byVirtualName = [&](const CPipe& pipe) { return pipe.m_virtual_name == S; };
    if (NamesPlainPort(S)) {
        if (CPipe* pipe = FirstPipe(byVirtualName)) {
            Trace("Found Name");
            return pipe;
        }
    }
    Trace(S.c_str());
    const DeviceKind kind = KindOfDeviceName(S);
    if (kind == DeviceKind::BootUsb) return FirstPipe(byVirtualName);
    if (kind == DeviceKind::Probe) {
        return FirstPipe([&](const CPipe& pipe) {
            if (pipe.m_name == S) {
                Trace("(*itPipe)->m_name == CSName");
                return true;
            }
            if (pipe.m_virtual_name == S) {
                Trace("(*itPipe)->m_virtual_name == CSName");
                return true;
            }
            return false;
        });
    }
    return nullptr;
}

}  // namespace

CLinkBackend& KORVODLL::BackendFor(const CPipe& pipe) const
{
    const auto kind = static_cast<uint32_t>(pipe.m_type);
    CLinkBackend* backend = kind < m_services.links.size() ? m_services.links[kind] : nullptr;
    if (backend == nullptr) throw CERRORTarget();
    return *backend;
}

template <typename Work>
int32_t KORVODLL::RunOnPipe(int h_handle, Work work)
{
    try {
        CPipe& pipe = *PipeFromHandle(h_handle);
        const BlockResult result = AsResult(work(BackendFor(pipe), pipe));
        if (result.status == kStatusOk) return result.code;
        // A failed link is closed through the interface, as the host would.
        static_cast<IKORVODLL*>(this)->QN37Boot_Close(h_handle);
        return kErrLink;
    } catch (...) {
        // CERRORTarget keeps the pipe; memory exhaustion and the like are
        // reported the same way, never let across the interface.
        return kErrLink;
    }
}

template <typename Work>
HRESULT KORVODLL::MemoryFrame(int h_handle, int uAddress, int alignment, int* err_code, Work work)
{
    MethodScope scope;
    int32_t code = kErrNone;
    if (g_pipeList.CheckHandle(h_handle) != kRegistered) {
        code = kErrBadHandle;
    } else if (static_cast<uint32_t>(uAddress) % static_cast<uint32_t>(alignment) != 0) {
        code = kErrMisaligned;
    } else {
        code = RunOnPipe(h_handle, work);
    }
    if (err_code != nullptr) *err_code = code;
    return S_OK;
}

HRESULT KORVODLL::QN37Boot_Write_Int(int h_handle, int uValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 4, err_code,
                       [&](CLinkBackend& link, CPipe& pipe) { return link.WriteInt(pipe, uValue, uAddress); });
}

HRESULT KORVODLL::QN37Boot_Write_Short(int h_handle, short wValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 2, err_code,
                       [&](CLinkBackend& link, CPipe& pipe) { return link.WriteShort(pipe, wValue, uAddress); });
}

HRESULT KORVODLL::QN37Boot_Write_Byte(int h_handle, unsigned char bValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code,
                       [&](CLinkBackend& link, CPipe& pipe) { return link.WriteByte(pipe, bValue, uAddress); });
}

HRESULT KORVODLL::QN37Boot_Write_Data(int h_handle, int uAddress, unsigned char* bValue, int uSize, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code, [&](CLinkBackend& link, CPipe& pipe) {
        if (!BlockIsUsable(bValue, uSize)) throw CERRORTarget();
        return link.WriteData(pipe, uAddress, bValue, uSize);
    });
}

HRESULT KORVODLL::QN37Boot_Read_Int(int h_handle, int* uValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 4, err_code, [&](CLinkBackend& link, CPipe& pipe) {
        if (uValue == nullptr) throw CERRORTarget();
        return link.ReadInt(pipe, reinterpret_cast<int32_t*>(uValue), uAddress);
    });
}

HRESULT KORVODLL::QN37Boot_Read_Short(int h_handle, short* wValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 2, err_code, [&](CLinkBackend& link, CPipe& pipe) {
        if (wValue == nullptr) throw CERRORTarget();
        return link.ReadShort(pipe, reinterpret_cast<int16_t*>(wValue), uAddress);
    });
}

HRESULT KORVODLL::QN37Boot_Read_Byte(int h_handle, unsigned char* bValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code, [&](CLinkBackend& link, CPipe& pipe) {
        if (bValue == nullptr) throw CERRORTarget();
        return link.ReadByte(pipe, bValue, uAddress);
    });
}

HRESULT KORVODLL::QN37Boot_Read_Data(int h_handle, int uAddress, unsigned char* bValue, int uSize, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code, [&](CLinkBackend& link, CPipe& pipe) {
        if (!BlockIsUsable(bValue, uSize)) throw CERRORTarget();
        return link.ReadData(pipe, uAddress, bValue, uSize);
    });
}

HRESULT KORVODLL::QN37Boot_Go(int h_handle, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code,
                       [&](CLinkBackend& link, CPipe& pipe) { return link.Go(pipe, uAddress); });
}

HRESULT KORVODLL::QN37Boot_Close(int h_handle)
{
    MethodScope scope;
    if (g_pipeList.CheckHandle(h_handle) != kRegistered) return S_OK;
    CPipe* pipe = PipeFromHandle(h_handle);
    try {
        BackendFor(*pipe).Close(*pipe);
    } catch (...) {
        // The link is given up all the same.
    }
    g_pipeList.RemovePipe(pipe);
    return S_OK;
}

void KORVODLL::OpenFound(CPipe& pipe, int* h_handle)
{
    if (BackendFor(pipe).Open(pipe) != 0) {
        static_cast<IKORVODLL*>(this)->QN37Boot_Close(PipeHandle(&pipe));
        return;
    }
    *h_handle = PipeHandle(&pipe);
}

HRESULT KORVODLL::QN37Boot_Open(unsigned char* name, int* h_handle)
{
    MethodScope scope;
    if (h_handle == nullptr) return S_OK;
    *h_handle = 0;
    if (name == nullptr) return S_OK;
    try {
        if (CPipe* pipe = FindForOpen(reinterpret_cast<const char*>(name))) OpenFound(*pipe, h_handle);
    } catch (...) {
        // A link failure while opening leaves the pipe registered as it was.
        *h_handle = 0;
    }
    return S_OK;
}

HRESULT KORVODLL::QN37Boot_Scan(unsigned char* pDevList)
{
    MethodScope scope;
    if (pDevList == nullptr) return S_OK;
    try {
        m_services.scanner->Scan(reinterpret_cast<unsigned char**>(pDevList));
    } catch (...) {
        // Nothing may cross the interface; what was listed stays listed.
    }
    return S_OK;
}

HRESULT KORVODLL::QN37Boot_JlinkSetSpeed(int h_handle, int uSpeed)
{
    MethodScope scope;
    if (g_pipeList.CheckHandle(h_handle) != kRegistered) return S_OK;
    CPipe& pipe = *PipeFromHandle(h_handle);
    try {
        if (pipe.m_type != kPipeProbe) throw CERRORTarget();
        m_services.probeSpeed->SetSpeed(pipe, uSpeed);
    } catch (...) {
        // Not a probe, or the probe failed: no effect.
    }
    return S_OK;
}

// The setters run without the module state; the lock still keeps their
// stores from racing a method that reads them.
HRESULT KORVODLL::QN37Boot_UsbCommType(int type)
{
    MethodLock lock;
    usbCommType = type;
    return S_OK;
}

HRESULT KORVODLL::QN37Boot_JlinkInterface(int type)
{
    MethodLock lock;
    g_jlinkInterface = type;
    return S_OK;
}

HRESULT KORVODLL::QN37Boot_JlinkSetTimeout(int uTimeout)
{
    MethodLock lock;
    g_jlinkTimeout = uTimeout;
    return S_OK;
}
