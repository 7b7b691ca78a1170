/*
 * Replaces the pipes, link backends, speed control and scanner with doubles, and wires them into a
 * CKorvoInProcess. A method called on the object ends in one of these doubles, which records the
 * call and answers as the test has scripted it through a status field or a callback. The recorders
 * take no lock of their own, so they rely on calls arriving one at a time.
 */
#pragma once
// Test doubles for the kind-specific work behind the automation methods.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "automation/errors.h"
#include "automation/module_state.h"
#include "automation/pipe.h"
#include "automation/pipe_registry.h"
#include "support/process_state.h"
#include "support/registry_fixture.h"
#include "wiring/in_process.h"

// A pipe without a device behind it. The type is the caller's choice, so one class can pose as any
// kind, and the status and throw fields make its transfers fail on demand.
class FakePipe final : public CPipe {
public:
    explicit FakePipe(int32_t type, std::string virtualName = "COM9") : CPipe(type)
    {
        // Copied here before the next line moves the string away; the other order would leave
        // m_name without the text.
        m_name = virtualName;
        m_virtual_name = std::move(virtualName);
    }
    uint16_t Read(uint8_t* buffer, int32_t count) override
    {
        if (readThrows) throw CERRORTarget();
        // The buffer is filled on success alone, so a failed read leaves the caller's bytes
        // untouched.
        if (readStatus == 0 && buffer) std::memset(buffer, 0x5A, static_cast<size_t>(count));
        return readStatus;
    }
    uint16_t Write(const uint8_t* buffer, int32_t count) override
    {
        if (writeThrows) throw CERRORTarget();
        if (writeStatus == 0) written.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
        return writeStatus;
    }
    uint16_t Flush() override { return 0; }

    uint16_t readStatus = 0;
    uint16_t writeStatus = 0;
    bool readThrows = false;
    bool writeThrows = false;
    std::string written;
};

// Records every call; what each call does is scripted by `behaviour`.
class RecordingBackend final : public CLinkBackend {
public:
    struct Call {
        std::string what;
        CPipe* pipe;
        int32_t address;
        // The module state that was current during the call, taken by Do at the moment it records.
        const ModuleState* state;
    };
    // Returns the status of the operation; may throw or set `code`, which
    // only the block transfers report.
    std::function<uint16_t(const std::string& what, CPipe& pipe, int32_t& code)> behaviour;
    std::vector<Call> calls;
    std::vector<std::string> closes;

    uint16_t Do(const char* what, CPipe& pipe, int32_t address, int32_t& code)
    {
        // Recorded before the behaviour runs, so a call that throws is still in the list.
        calls.push_back({what, &pipe, address, CurrentModuleState()});
        return behaviour ? behaviour(what, pipe, code) : 0;
    }
    uint16_t Do(const char* what, CPipe& pipe, int32_t address)
    {
        // Single-value operations have no way to report a code, so whatever the behaviour sets
        // here is dropped.
        int32_t unused = 0;
        return Do(what, pipe, address, unused);
    }
    BlockResult DoBlock(const char* what, CPipe& pipe, int32_t address)
    {
        BlockResult result{0, kErrNone};
        // The behaviour writes straight into result.code; left alone, it stays kErrNone.
        result.status = Do(what, pipe, address, result.code);
        return result;
    }
    uint16_t Open(CPipe& pipe) override { return Do("Open", pipe, 0); }
    void Close(CPipe& pipe) override
    {
        // The name is copied, so it can still be checked after the pipe is deleted. The pointer
        // kept in calls cannot be followed then.
        closes.push_back(pipe.m_virtual_name);
        Do("Close", pipe, 0);
    }
    uint16_t WriteInt(CPipe& p, int32_t, int32_t a) override { return Do("WriteInt", p, a); }
    uint16_t WriteShort(CPipe& p, int16_t, int32_t a) override { return Do("WriteShort", p, a); }
    uint16_t WriteByte(CPipe& p, uint8_t, int32_t a) override { return Do("WriteByte", p, a); }
    BlockResult WriteData(CPipe& p, int32_t a, const uint8_t*, int32_t) override { return DoBlock("WriteData", p, a); }
    // The fixed value is stored before the behaviour runs, so it is there even when the status
    // reports a failure.
    uint16_t ReadInt(CPipe& p, int32_t* v, int32_t a) override
    {
        *v = 0x11223344;
        return Do("ReadInt", p, a);
    }
    uint16_t ReadShort(CPipe& p, int16_t* v, int32_t a) override
    {
        *v = 0x5566;
        return Do("ReadShort", p, a);
    }
    uint16_t ReadByte(CPipe& p, uint8_t* v, int32_t a) override
    {
        *v = 0x77;
        return Do("ReadByte", p, a);
    }
    BlockResult ReadData(CPipe& p, int32_t a, uint8_t*, int32_t) override { return DoBlock("ReadData", p, a); }
    uint16_t Go(CPipe& p, int32_t a) override { return Do("Go", p, a); }
};

class RecordingSpeed final : public CProbeSpeed {
public:
    void SetSpeed(CPipe& pipe, int32_t speed) override { speeds.push_back({&pipe, speed}); }
    std::vector<std::pair<CPipe*, int32_t>> speeds;
};

class ScriptedScanner final : public CDeviceScanner {
public:
    std::function<void(unsigned char**)> onScan;
    void Scan(unsigned char** list) override
    {
        if (onScan) onScan(list);
    }
};

// The object under test with its doubles, over a registry and process-wide
// state of its own.
class Automation {
public:
    // Serial and USB pipes share one recorder here, as they share the command set.
    Automation()
        : ref(CKorvoInProcess::Create(KorvoServices{{&monitor, &monitor, &probe}, &speed, &scanner})), object(*ref)
    {
    }
    FakePipe* Register(int32_t type, const std::string& virtualName = "COM9")
    {
        return registry.Register(new FakePipe(type, virtualName));
    }

    // Declaration order matters. State and registry come first, so they are reset before the
    // object is made and outlive it; at the end the registry releases its pipes before the state
    // is reset.
    ProcessStateReset state;
    RegistryFixture registry;
    RecordingBackend monitor;
    RecordingBackend probe;
    RecordingSpeed speed;
    ScriptedScanner scanner;

    // Declared after the doubles whose addresses it is given, and before object, which is bound to
    // what it refers to.
    CKorvoInProcess::Ref ref;
    CKorvoInProcess& object;
};
