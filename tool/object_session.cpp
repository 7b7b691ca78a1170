/*
 * Translates the Session calls into calls on the borrowed IKORVODLL object, converting between the
 * tool's unsigned values and the signed types of the interface. Scan and Open run inside Watch, so
 * a subclass can collect the trace lines of that one call; they replace the lines of the call
 * before. The other calls hand back the err_code as it comes and leave the traces alone.
 */
#include "tool/object_session.h"

#include <cstring>

namespace {
// The bits stay the same and only the sign changes: address 0xFFFFFFFC is passed as -4.
int Signed(uint32_t value) { return static_cast<int>(value); }
}  // namespace

std::vector<std::string> ObjectSession::Scan()
{
    // The DLL gets an array of pointers into these buffers, so `room` must outlive the call and
    // must not be resized after the pointers are taken.
    std::vector<std::vector<unsigned char>> room(kScanEntries, std::vector<unsigned char>(kScanEntryRoom, 0));
    std::vector<unsigned char*> list(kScanEntries);
    for (int i = 0; i < kScanEntries; ++i) list[i] = room[i].data();
    m_traces = Watch([&] { m_object->QN37Boot_Scan(reinterpret_cast<unsigned char*>(list.data())); });
    std::vector<std::string> names;
    // Every pointer starts out non-null, so the list ends where the DLL has put a null, or after
    // kScanEntries. strnlen keeps a name without a terminator inside its buffer.
    for (int i = 0; i < kScanEntries && list[i] != nullptr; ++i)
        names.emplace_back(reinterpret_cast<const char*>(list[i]),
                           strnlen(reinterpret_cast<const char*>(list[i]), kScanEntryRoom));
    return names;
}

int ObjectSession::Open(const std::string& name)
{
    std::vector<unsigned char> text(name.begin(), name.end());
    text.push_back(0);
    // Starts at 0, the value that Session defines as "did not open", so a call that sets no handle
    // reads as a failure.
    int handle = 0;
    m_traces = Watch([&] { m_object->QN37Boot_Open(text.data(), &handle); });
    return handle;
}

void ObjectSession::Close(int handle) { m_object->QN37Boot_Close(handle); }

int ObjectSession::Read(int handle, uint32_t address, int width, uint32_t& value)
{
    int err = 0;
    if (width == 32) {
        int word = 0;
        m_object->QN37Boot_Read_Int(handle, &word, Signed(address), &err);
        value = static_cast<uint32_t>(word);
    } else if (width == 16) {
        short half = 0;
        m_object->QN37Boot_Read_Short(handle, &half, Signed(address), &err);
        // Going through uint16_t prevents sign extension: a half-word 0xFFFF arrives as -1 and
        // must become 0x0000FFFF, not 0xFFFFFFFF.
        value = static_cast<uint16_t>(half);
    } else {
        unsigned char byte = 0;
        m_object->QN37Boot_Read_Byte(handle, &byte, Signed(address), &err);
        value = byte;
    }
    return err;
}

// Narrow widths keep only the low bits: 0x12345 written at width 16 stores 0x2345. A width other
// than 32 or 16 is treated as a byte, as in Read.
int ObjectSession::Write(int handle, uint32_t address, int width, uint32_t value)
{
    int err = 0;
    if (width == 32)
        m_object->QN37Boot_Write_Int(handle, Signed(value), Signed(address), &err);
    else if (width == 16)
        m_object->QN37Boot_Write_Short(handle, static_cast<short>(value), Signed(address), &err);
    else
        m_object->QN37Boot_Write_Byte(handle, static_cast<unsigned char>(value), Signed(address), &err);
    return err;
}

int ObjectSession::ReadBlock(int handle, uint32_t address, uint8_t* data, uint32_t size)
{
    int err = 0;
    m_object->QN37Boot_Read_Data(handle, Signed(address), data, Signed(size), &err);
    return err;
}

int ObjectSession::WriteBlock(int handle, uint32_t address, const uint8_t* data, uint32_t size)
{
    int err = 0;
    // The interface takes a mutable pointer but only reads the block.
    m_object->QN37Boot_Write_Data(handle, Signed(address), const_cast<uint8_t*>(data), Signed(size), &err);
    return err;
}

int ObjectSession::Go(int handle, uint32_t address)
{
    int err = 0;
    m_object->QN37Boot_Go(handle, Signed(address), &err);
    return err;
}

void ObjectSession::UsbCommType(int type) { m_object->QN37Boot_UsbCommType(type); }
void ObjectSession::JlinkInterface(int type) { m_object->QN37Boot_JlinkInterface(type); }
void ObjectSession::JlinkSpeed(int handle, int speed) { m_object->QN37Boot_JlinkSetSpeed(handle, speed); }
void ObjectSession::JlinkTimeout(int units) { m_object->QN37Boot_JlinkSetTimeout(units); }
