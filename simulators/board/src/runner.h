// Go on the simulated board: the code at the address runs on the emulated
// core the way the boot monitor starts an application, bounded by the
// run's limits and by the board's watchdog.
#pragma once
#include <cstdint>

#include "armcore.h"
#include "link.h"
#include "bus.h"

namespace boardsim {

struct RunConfig {
  armcore::CoreKind core = armcore::KindForFamily(14);  // Cortex-M4
  armcore::Limits limits;                               // instruction budget and time of one run
  int watchdog_ms = 3000;                               // a run that does not come back is reset after this
};

// ARM cores: the monitor's stack pointer when it starts code.
constexpr uint32_t kArmMonitorStack = 0x00204000;

struct RunReport {
  bool back_in_monitor = true;  // returned, BKPT or a fault; false: a runaway
  int64_t watchdog_from = 0;    // where the watchdog counts from: Go, or the code's last kick
};

// Runs the code at addr until it ends, keeping the link's stop request
// (which it rethrows) and the watchdog (counted from startMs, or from the
// code's last kick of the UART) in view; with a UART on the bus, the link
// pumps its line meanwhile. What happens goes to the link's log.
RunReport runCode(ByteLink& link, Bus& mem, const RunConfig& cfg, uint32_t addr, int64_t startMs);

}  // namespace boardsim
