// list: the attached devices with their kind.
#include <algorithm>
#include <cstdio>

#include "tool/device.h"
#include "tool/output.h"

namespace {

class List final : public Action {
public:
    void Run(Context& c) override
    {
        // Neither Open nor OpenTransfer is called: only names are needed, and an empty list is a
        // normal result, not an error.
        const std::vector<std::string> names = c.device.Devices();
        if (c.options.json) {
            json devices = json::array();
            for (const std::string& n : names) {
                json entry{{"name", n}, {"kind", KindKey(KindOfDeviceName(n))}};
                // A device without a serial gets no "serial" key at all, rather than a null.
                if (auto serial = ProbeSerial(n)) entry["serial"] = *serial;
                devices.push_back(entry);
            }
            c.output.Emit(json{{"command", "list"}, {"devices", devices}});
            return;
        }
        if (names.empty()) {
            c.io.out << "no device attached\n";
            return;
        }
        // Starts at the length of "NAME", so the heading always fits; COM5 and COM12 widen the
        // column to 5.
        size_t width = 4;
        for (const std::string& n : names) width = std::max(width, n.size());
        char line[512];
        std::snprintf(line, sizeof line, "%-*s  %-13s  %s\n", static_cast<int>(width), "NAME", "KIND", "SERIAL");
        c.io.out << line;
        for (const std::string& n : names) {
            auto serial = ProbeSerial(n);
            // The temporary string behind c_str() lives until the end of this full expression,
            // long enough for snprintf.
            std::snprintf(line, sizeof line, "%-*s  %-13s  %s", static_cast<int>(width), n.c_str(),
                          KindName(KindOfDeviceName(n)), serial ? std::to_string(*serial).c_str() : "");
            // A row without a serial ends in padding. It is cut off here, which is why the format
            // has no newline and one is added afterwards.
            std::string text = line;
            text.erase(text.find_last_not_of(' ') + 1);
            c.io.out << text << '\n';
        }
    }
};

}  // namespace

std::unique_ptr<Action> AddList(CLI::App& app)
{
    app.add_subcommand("list", "list attached devices with their kind");
    return std::make_unique<List>();
}
