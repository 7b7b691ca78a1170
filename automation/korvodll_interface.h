/*
 * Declares the calls by which a host reaches a device. QN37Boot_Scan fills the registry that
 * QN37Boot_Open searches by name, and the handle that Open stores goes to the other calls that
 * take one until QN37Boot_Close removes the pipe. KORVODLL returns S_OK even on failure, so the
 * host must look at err_code or at a zero handle.
 */
#pragma once
// The sixteen methods in DISPID order. On Windows this is the dual interface
// that widl generates from server/KORVO_DLL.idl, so that the methods' own
// calls to QN37Boot_Close go through the very entry the host uses.
#include "base/win_types.h"

#ifdef _WIN32
#include "KORVO_DLL_h.h"
#else
class IKORVODLL {
public:
    // A handle that is no longer registered is ignored, so a close after a link failure that
    // already closed the pipe does nothing.
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Close(int h_handle) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Open(unsigned char* name, int* h_handle) = 0;
    // The address must be a multiple of 4: 0x1002 leaves remainder 2 and stores 61442 with nothing
    // sent, though the Short methods accept it.
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Write_Int(int h_handle, int uValue, int uAddress, int* err_code) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Write_Short(int h_handle, short wValue, int uAddress, int* err_code) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Write_Byte(int h_handle, unsigned char bValue, int uAddress,
                                                          int* err_code) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Write_Data(int h_handle, int uAddress, unsigned char* bValue, int uSize,
                                                          int* err_code) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Read_Int(int h_handle, int* uValue, int uAddress, int* err_code) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Read_Short(int h_handle, short* wValue, int uAddress, int* err_code) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Read_Byte(int h_handle, unsigned char* bValue, int uAddress,
                                                         int* err_code) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Read_Data(int h_handle, int uAddress, unsigned char* bValue, int uSize,
                                                         int* err_code) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Go(int h_handle, int uAddress, int* err_code) = 0;
    // KORVODLL casts pDevList to unsigned char**, so it must point to a table of pointers, not to
    // characters.
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_Scan(unsigned char* pDevList) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_JlinkSetSpeed(int h_handle, int uSpeed) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_UsbCommType(int type) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_JlinkInterface(int type) = 0;
    virtual HRESULT STDMETHODCALLTYPE QN37Boot_JlinkSetTimeout(int uTimeout) = 0;

protected:
    ~IKORVODLL() = default;
};
#endif
