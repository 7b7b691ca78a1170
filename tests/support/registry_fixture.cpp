/*
 * Empties the global pipe list around a test and frees the pipes taken over, each through the
 * release function stored with it.
 */
#include "support/registry_fixture.h"

#include <algorithm>

#include "monitor/serial_pipe.h"
#include "probe/jlink_pipe.h"

RegistryFixture::RegistryFixture() { g_pipeList.DropAll(); }

RegistryFixture::~RegistryFixture() { ReleaseAll(); }

void RegistryFixture::AdoptRegistered()
{
    for (CPipe* pipe : g_pipeList.Entries()) {
        const bool owned = std::any_of(m_owned.begin(), m_owned.end(), [&](const Owned& o) { return o.pipe == pipe; });
        if (owned) continue;
        // The type field picks the class that the pipe is later deleted through, so it must match
        // the real class.
        if (pipe->m_type == kPipeSerial)
            Own(static_cast<CSerialPipe*>(pipe));
        else if (pipe->m_type == kPipeUsb)
            Own(static_cast<CUsbSerialPipe*>(pipe));
        else
            Own(static_cast<CJlinkPipe*>(pipe));
    }
}

void RegistryFixture::ReleaseAll()
{
    // Emptied first, so the list holds no pointer to a deleted pipe.
    g_pipeList.DropAll();
    for (const Owned& o : m_owned) o.release(o.pipe);
    m_owned.clear();
}

void RegistryFixture::Close(CSerialPipe& pipe) { pipe.ClosePort(); }
void RegistryFixture::Close(CUsbSerialPipe& pipe) { pipe.ClosePort(); }
void RegistryFixture::Close(CJlinkPipe& pipe) { pipe.Disconnect(); }
