#include "automation/korvodll.h"

#include <cstring>
#include <string>

#include "automation/errors.h"
#include "automation/module_state.h"
#include "automation/pipe_registry.h"
#include "automation/settings.h"
#include "base/trace.h"

KORVODLL::KORVODLL(const KorvoServices& services) : m_services(services) {}

CLinkBackend& KORVODLL::BackendFor(const CPipe& pipe) const
{
    return pipe.m_type == kPipeProbe ? *m_services.probe : *m_services.monitor;
}

template <typename Work>
HRESULT KORVODLL::MemoryFrame(int h_handle, int uAddress, int alignment, int* err_code, Work work)
{
    MethodScope scope;
    int32_t pending = kErrNone;
    try {
        if (g_pipeList.CheckHandle(h_handle) != 0) {
            pending = kErrBadHandle;
        } else if (static_cast<uint32_t>(uAddress) % static_cast<uint32_t>(alignment) != 0) {
            pending = kErrMisaligned;
        } else {
            CPipe& pipe = *PipeFromHandle(h_handle);
            uint16_t status = work(BackendFor(pipe), pipe, pending);
            if (status != 0) {
                // Through the interface, as the host would close it.
                static_cast<IKORVODLL*>(this)->QN37Boot_Close(h_handle);
                throw CERRORTarget();
            }
        }
    } catch (const CERRORTarget&) {
        pending = kErrLink;
    } catch (...) {
        // Memory exhaustion and the like: reported as a link failure, never
        // let across the interface.
        pending = kErrLink;
    }
    if (err_code != nullptr) *err_code = pending;
    return S_OK;
}

HRESULT KORVODLL::QN37Boot_Write_Int(int h_handle, int uValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 4, err_code, [&](CLinkBackend& link, CPipe& pipe, int32_t& pending) {
        return link.WriteInt(pipe, uValue, uAddress, pending);
    });
}

HRESULT KORVODLL::QN37Boot_Write_Short(int h_handle, short wValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 2, err_code, [&](CLinkBackend& link, CPipe& pipe, int32_t& pending) {
        return link.WriteShort(pipe, wValue, uAddress, pending);
    });
}

HRESULT KORVODLL::QN37Boot_Write_Byte(int h_handle, unsigned char bValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code, [&](CLinkBackend& link, CPipe& pipe, int32_t& pending) {
        return link.WriteByte(pipe, bValue, uAddress, pending);
    });
}

HRESULT KORVODLL::QN37Boot_Write_Data(int h_handle, int uAddress, unsigned char* bValue, int uSize, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code, [&](CLinkBackend& link, CPipe& pipe, int32_t& pending) {
        if (!BlockIsUsable(bValue, uSize)) throw CERRORTarget();
        return link.WriteData(pipe, uAddress, bValue, uSize, pending);
    });
}

HRESULT KORVODLL::QN37Boot_Read_Int(int h_handle, int* uValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 4, err_code, [&](CLinkBackend& link, CPipe& pipe, int32_t& pending) {
        if (uValue == nullptr) throw CERRORTarget();
        return link.ReadInt(pipe, reinterpret_cast<int32_t*>(uValue), uAddress, pending);
    });
}

HRESULT KORVODLL::QN37Boot_Read_Short(int h_handle, short* wValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 2, err_code, [&](CLinkBackend& link, CPipe& pipe, int32_t& pending) {
        if (wValue == nullptr) throw CERRORTarget();
        return link.ReadShort(pipe, reinterpret_cast<int16_t*>(wValue), uAddress, pending);
    });
}

HRESULT KORVODLL::QN37Boot_Read_Byte(int h_handle, unsigned char* bValue, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code, [&](CLinkBackend& link, CPipe& pipe, int32_t& pending) {
        if (bValue == nullptr) throw CERRORTarget();
        return link.ReadByte(pipe, bValue, uAddress, pending);
    });
}

HRESULT KORVODLL::QN37Boot_Read_Data(int h_handle, int uAddress, unsigned char* bValue, int uSize, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code, [&](CLinkBackend& link, CPipe& pipe, int32_t& pending) {
        if (!BlockIsUsable(bValue, uSize)) throw CERRORTarget();
        return link.ReadData(pipe, uAddress, bValue, uSize, pending);
    });
}

HRESULT KORVODLL::QN37Boot_Go(int h_handle, int uAddress, int* err_code)
{
    return MemoryFrame(h_handle, uAddress, 1, err_code, [&](CLinkBackend& link, CPipe& pipe, int32_t& pending) {
        return link.Go(pipe, uAddress, pending);
    });
}

HRESULT KORVODLL::QN37Boot_Close(int h_handle)
{
    MethodScope scope;
    if (g_pipeList.CheckHandle(h_handle) != 0) return S_OK;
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
        const std::string S(reinterpret_cast<const char*>(name));
        if (S.find("USBserial") == std::string::npos && S.find("COM") != std::string::npos) {
            for (CPipe* pipe : g_pipeList.Entries()) {
                if (pipe->m_virtual_name == S) {
                    Trace("Found Name");
                    OpenFound(*pipe, h_handle);
                    return S_OK;
                }
            }
        }
        Trace(S.c_str());
        if (S.find("USBserial") == 1) {
            for (CPipe* pipe : g_pipeList.Entries()) {
                if (pipe->m_virtual_name == S) {
                    OpenFound(*pipe, h_handle);
                    return S_OK;
                }
            }
        }
        if (S.find("jlink") == 1) {
            for (CPipe* pipe : g_pipeList.Entries()) {
                if (pipe->m_name == S) {
                    Trace("(*itPipe)->m_name == CSName");
                } else if (pipe->m_virtual_name == S) {
                    Trace("(*itPipe)->m_virtual_name == CSName");
                } else {
                    continue;
                }
                OpenFound(*pipe, h_handle);
                return S_OK;
            }
        }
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
    if (g_pipeList.CheckHandle(h_handle) != 0) return S_OK;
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
