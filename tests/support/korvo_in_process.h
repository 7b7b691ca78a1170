#pragma once
// korvo's command layer run in the test's own process over the core, as
// the native korvo runs it: for the suites that drive the tool against the
// simulators (header only: its user links the tool layer and the core).
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tool/commands.h"
#include "tool/object_session.h"
#include "wiring/in_process.h"

struct ToolOutcome {
    int exit;
    std::string out, err;
};

inline ToolOutcome RunKorvoInProcess(CKorvoInProcess& object, const std::vector<std::string>& args)
{
    class InProcessSession final : public ObjectSession {
    public:
        using ObjectSession::ObjectSession;
        std::string DllVersion() override { return "the core in this process"; }
    };
    std::ostringstream out, err;
    ToolIo io{out, err, false, false, SteadyClock()};
    SessionFactory factory = [&object](const SessionRequest&, std::ostream&) {
        return std::unique_ptr<Session>(new InProcessSession(&object));
    };
    const int exit = RunTool(args, io, factory);
    return {exit, out.str(), err.str()};
}
