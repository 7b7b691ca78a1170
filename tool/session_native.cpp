// Native session: the portable core in this process, as the DLL would run.
#include <cstdlib>
#include <utility>

#include "base/trace.h"
#include "discovery/udev_ports.h"
#include "tool/object_session.h"
#include "tool/session_factory.h"
#include "wiring/in_process.h"

namespace {

class NativeSession final : public ObjectSession {
public:
    // The base class is built before the members, so object.get() still sees the reference here;
    // m_object takes it over only afterwards and keeps the object alive for the base.
    NativeSession(CKorvoInProcess::Ref object, std::string device)
        : ObjectSession(object.get()), m_object(std::move(object)), m_device(std::move(device))
    {
    }

    // The ports that udev knows now, and the device node asked for, for the
    // scan's discovery.
    std::vector<std::string> Scan() override
    {
        // The table is reset and filled before the base class scans, so a repeated scan starts
        // from the ports of this moment.
        devtable::Reset();
        LoadUdevPorts(devtable::Current());
        AddSerialNode(devtable::Current(), m_device);
        return ObjectSession::Scan();
    }

    std::string DllVersion() override { return std::string(KORVO_DLL_VERSION) + " (the core in this process)"; }

protected:
    std::vector<std::string> Watch(const std::function<void()>& call) override
    {
        std::vector<std::string> lines;
        // The lambda captures nothing, so the vector reaches it through the context pointer; lines
        // must therefore be declared before the observer and outlive it.
        ScopedTraceObserver observer(
            [](const char* text, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(text); },
            &lines);
        call();
        return lines;
    }

private:
    CKorvoInProcess::Ref m_object;
    std::string m_device;
};

}  // namespace

std::unique_ptr<Session> OpenSession(const SessionRequest& request, std::ostream& messages)
{
    // Set before Create below, so the variable is in place when the core object is made; the 1
    // replaces a value already there.
    if (request.trace) setenv(kTraceMirrorVariable, "stderr", 1);
    if (request.verbose) messages << "using the core in this process (native build)\n";
    return std::make_unique<NativeSession>(CKorvoInProcess::Create(), request.device);
}
