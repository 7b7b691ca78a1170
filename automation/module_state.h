#pragma once

// The module's framework state: what a call into this DLL needs to find its
// own resources. Every method but the three setters makes it current for the
// calling thread and restores whatever was current before, on every exit.
struct ModuleState {
    const char* moduleName;
    void* moduleHandle;  // the DLL's instance handle, recorded at start-up
};

ModuleState& ThisModuleState();
const ModuleState* CurrentModuleState();

class ModuleStateGuard {
public:
    ModuleStateGuard();
    ~ModuleStateGuard();
    ModuleStateGuard(const ModuleStateGuard&) = delete;
    ModuleStateGuard& operator=(const ModuleStateGuard&) = delete;

private:
    const ModuleState* m_previous;
};

// One process-wide recursive lock serialises the sixteen methods: all state
// is process-wide, the class is registered "Both", and methods re-enter
// through QN37Boot_Close.
class MethodLock {
public:
    MethodLock();
    ~MethodLock();
    MethodLock(const MethodLock&) = delete;
    MethodLock& operator=(const MethodLock&) = delete;
};

// Entry of every method that runs under the module state.
class MethodScope {
public:
    MethodScope() = default;

private:
    MethodLock m_lock;
    ModuleStateGuard m_state;
};
