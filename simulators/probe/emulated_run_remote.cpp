#include "emulated_run.h"

namespace probesim {

std::unique_ptr<EmulatedRun> StartRun(const RunStart&, armcore::Memory&, std::string& why) {
    why = "not in this build";
    return nullptr;
}

}  // namespace probesim
