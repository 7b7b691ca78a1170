#pragma once
// A worker: this same program run again with another command line, its
// standard output and error read through pipes without blocking, so that
// one loop serves many workers and none can hold up the others.
#include <memory>
#include <string>
#include <vector>

class WorkerProcess {
public:
    virtual ~WorkerProcess() = default;
    // What the worker wrote since the last call; false once both of its
    // streams have ended.
    virtual bool Drain(std::string& out, std::string& err) = 0;
    // True once the worker has exited; `code` is its exit code, or 128 + the
    // signal that ended it.
    virtual bool Exited(int& code) = 0;
    // Ends the worker at once (it may be in the middle of a transfer).
    virtual void Kill() = 0;
};

// Starts this program with `args` (without the program name); throws
// ToolError when it cannot.
std::unique_ptr<WorkerProcess> StartWorker(const std::vector<std::string>& args);

// Lets the board lines be redrawn in place on a console.
void PrepareTerminal();

// Waits a little between two rounds of the workers' loop.
void PauseWorkers(double seconds);
