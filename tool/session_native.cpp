// Native session: the portable core in this process, as the DLL would run.
#include <cstdlib>

#include "automation/korvodll.h"
#include "base/trace.h"
#include "discovery/udev_ports.h"
#include "tool/object_session.h"
#include "tool/session_factory.h"

namespace {

// Stand-in for the house's in-process object until wiring/ provides one:
// replace this class with it.
class InProcessKorvo final : public KORVODLL {
public:
    InProcessKorvo() = default;
    ~InProcessKorvo() = default;
};

class NativeSession final : public ObjectSession {
public:
    NativeSession() : ObjectSession(&m_object) {}

    // The ports that udev knows now, for the scan's discovery.
    std::vector<std::string> Scan() override
    {
        devtable::Reset();
        LoadUdevPorts(devtable::Current());
        return ObjectSession::Scan();
    }

private:
    InProcessKorvo m_object;
};

}  // namespace

std::unique_ptr<Session> OpenSession(const SessionRequest& request, std::ostream& messages)
{
    if (request.trace) setenv(kTraceMirrorVariable, "stderr", 1);
    if (request.verbose) messages << "using the core in this process (native build)\n";
    return std::make_unique<NativeSession>();
}
