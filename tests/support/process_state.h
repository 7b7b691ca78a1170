#pragma once
// The process-wide state that the methods leave behind (the host's
// settings, the XMODEM driver and its state, the probe list and what the
// last connection found), put back as at load when the object is made and
// again when it goes, so that no test sees another's.
class ProcessStateReset {
public:
    ProcessStateReset();
    ~ProcessStateReset();
    ProcessStateReset(const ProcessStateReset&) = delete;
    ProcessStateReset& operator=(const ProcessStateReset&) = delete;
};

void ResetProcessState();
