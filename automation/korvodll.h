#pragma once
#include <cstdint>

#include "automation/korvodll_interface.h"
#include "automation/link_backend.h"

// The sixteen automation methods. Objects hold no state of their own: all of
// them share the pipe registry and the process-wide settings. Nothing crosses
// the interface but S_OK: outcomes travel through err_code, h_handle and the
// data returned.
class KORVODLL : public IKORVODLL {
public:
    KORVODLL();  // wired to the product's backends
    explicit KORVODLL(const KorvoServices& services);

    HRESULT STDMETHODCALLTYPE QN37Boot_Close(int h_handle) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Open(unsigned char* name, int* h_handle) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Write_Int(int h_handle, int uValue, int uAddress, int* err_code) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Write_Short(int h_handle, short wValue, int uAddress, int* err_code) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Write_Byte(int h_handle, unsigned char bValue, int uAddress,
                                                  int* err_code) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Write_Data(int h_handle, int uAddress, unsigned char* bValue, int uSize,
                                                  int* err_code) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Read_Int(int h_handle, int* uValue, int uAddress, int* err_code) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Read_Short(int h_handle, short* wValue, int uAddress, int* err_code) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Read_Byte(int h_handle, unsigned char* bValue, int uAddress,
                                                 int* err_code) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Read_Data(int h_handle, int uAddress, unsigned char* bValue, int uSize,
                                                 int* err_code) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Go(int h_handle, int uAddress, int* err_code) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_Scan(unsigned char* pDevList) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_JlinkSetSpeed(int h_handle, int uSpeed) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_UsbCommType(int type) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_JlinkInterface(int type) override;
    HRESULT STDMETHODCALLTYPE QN37Boot_JlinkSetTimeout(int uTimeout) override;

protected:
    ~KORVODLL() = default;

private:
    // The frame of the memory and Go methods: handle check, alignment check,
    // the kind's backend, close-and-fail, err_code.
    template <typename Work>
    HRESULT MemoryFrame(int h_handle, int uAddress, int alignment, int* err_code, Work work);
    // Runs the work on a registered pipe: the code that the method reports.
    template <typename Work>
    int32_t RunOnPipe(int h_handle, Work work);
    // Throws CERRORTarget for a kind that nothing serves.
    CLinkBackend& BackendFor(const CPipe& pipe) const;
    // Runs one kind's opening sequence on a found pipe.
    void OpenFound(CPipe& pipe, int* h_handle);

    KorvoServices m_services;
};
