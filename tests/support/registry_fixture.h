#pragma once
// The pipe registry for one test. It starts empty; the pipes that the test
// registers through it are its own, and at the end each is released as its
// kind needs (a serial or USB pipe closes its port, a probe pipe
// disconnects) and deleted through its own class, and the registry is
// emptied again. The product never frees a registered pipe; pipes that the
// code under test registered itself (a scan's) are taken over on request.
#include <string>
#include <vector>

#include "automation/pipe.h"
#include "automation/pipe_registry.h"

class CSerialPipe;
class CUsbSerialPipe;
class CJlinkPipe;

class RegistryFixture {
public:
    RegistryFixture();
    ~RegistryFixture();
    RegistryFixture(const RegistryFixture&) = delete;
    RegistryFixture& operator=(const RegistryFixture&) = delete;

    // Registers a pipe made with new and owns it.
    template <typename Pipe>
    Pipe* Register(Pipe* pipe)
    {
        Own(pipe);
        g_pipeList.AddPipe(pipe);
        return pipe;
    }
    // A new pipe with these names, registered and owned.
    template <typename Pipe>
    Pipe* Register(const std::string& name, const std::string& virtualName)
    {
        Pipe* pipe = new Pipe;
        pipe->m_name = name;
        pipe->m_virtual_name = virtualName;
        return Register(pipe);
    }
    // Owns a pipe made with new without registering it.
    template <typename Pipe>
    Pipe* Own(Pipe* pipe)
    {
        m_owned.push_back({pipe, [](CPipe* p) { Release(static_cast<Pipe*>(p)); }});
        return pipe;
    }
    // Owns every registered pipe that it does not own yet, by its kind.
    void AdoptRegistered();
    // Releases every pipe owned so far and empties the registry: a fresh
    // start within one test.
    void ReleaseAll();

private:
    struct Owned {
        CPipe* pipe;
        void (*release)(CPipe*);
    };
    template <typename Pipe>
    static void Release(Pipe* pipe)
    {
        Close(*pipe);
        delete pipe;
    }
    // What each kind does at the end; other pipes (test doubles) do nothing.
    static void Close(CPipe&) {}
    static void Close(CSerialPipe& pipe);
    static void Close(CUsbSerialPipe& pipe);
    static void Close(CJlinkPipe& pipe);

    std::vector<Owned> m_owned;
};
