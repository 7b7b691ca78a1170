/*
 * Runs the board's code on a worker thread while the calling thread serves the link and watches
 * the clock. The core sees memory in layers: the sparse memory, the flash over it if the bus has
 * one, and the UART outermost if there is one. The worker reports its end through an atomic flag,
 * and it is joined before its outcome is read or the locals it uses go away.
 */
#include "runner.h"

#include <atomic>
#include <memory>
#include <cstdio>
#include <thread>

#include "hex.h"
#include "uart.h"

namespace boardsim {

namespace {

// Adapts the sparse memory to the core's interface. It holds only a reference, so the memory must
// outlive it.
class BoardMemory : public armcore::Memory {
 public:
  explicit BoardMemory(SparseMemory& m) : mem_(m) {}
  // Never-written memory reads as the fill, code included.
  bool Load(uint32_t base, uint8_t* out) override {
    mem_.readBlock(base, out, kChunk);
    return true;
  }
  void Store(uint32_t address, const uint8_t* in, uint32_t count) override { mem_.writeBlock(address, in, count); }

 private:
  SparseMemory& mem_;
};

}  // namespace

RunReport runCode(ByteLink& link, Bus& mem, const RunConfig& cfg, uint32_t addr, int64_t startMs) {
  RunReport r;
  BoardMemory plain(mem.memory());
  std::unique_ptr<flashsim::WithFlash> withFlash;
  if (mem.flash()) withFlash.reset(new flashsim::WithFlash(plain, *mem.flash()));
  armcore::Memory* bm = withFlash ? static_cast<armcore::Memory*>(withFlash.get()) : &plain;
  Uart* uart = mem.uart();
  std::unique_ptr<WithUart> withUart;
  if (uart) withUart.reset(new WithUart(*bm, *uart)), bm = withUart.get();
  // The layers are declared before the core, so they are destroyed after it.
  armcore::Core core(cfg.core, *bm, cfg.limits);
  r.watchdog_from = startMs;
  if (!core.Error().empty()) {
    link.event("run: the core cannot start: " + core.Error());
    return r;
  }
  using armcore::Reg;
  if (cfg.core.isa == armcore::Isa::CortexM) {
    // The address is a vector table: initial stack pointer, reset entry.
    const uint32_t sp = mem.read(addr, 4), entry = mem.read(addr + 4, 4);
    if ((entry & 1) == 0) {
      link.event("run: fault at pc " + hex8(entry) +
                 ": reset vector without the Thumb bit (INVSTATE); back in the monitor");
      return r;
    }
    core.Set(Reg::Sp, sp);
    // Bit 0 of the entry only marks Thumb state, which the PSR holds: entry 0x101 starts at pc
    // 0x100.
    core.Set(Reg::Pc, entry & ~1u);
    core.Set(Reg::Lr, armcore::kMonitorReturn | 1);
    core.Set(Reg::Psr, 0x01000000);  // Thumb
  } else {
    // The address is the entry point, entered in supervisor mode with
    // interrupts off; bit 0 selects Thumb state, as BX would.
    core.Set(Reg::Psr, 0xD3 | ((addr & 1) ? 0x20 : 0));
    // With addr 0x8001 the PSR becomes 0xF3 and the pc 0x8000.
    core.Set(Reg::Pc, addr & ~1u);
    core.Set(Reg::Lr, armcore::kMonitorReturn);
    core.Set(Reg::Sp, kArmMonitorStack);
  }
  // The link register points here, so code that simply returns stops at this breakpoint and is
  // reported as back in the monitor.
  core.AddBreakpoint(armcore::kMonitorReturn);
  link.event("run: " + cfg.core.name + " from pc " + hex8(core.Get(Reg::Pc)) + ", sp " + hex8(core.Get(Reg::Sp)) +
             ", lr " + hex8(core.Get(Reg::Lr)));

  std::atomic<bool> done{false};
  std::atomic<int64_t> watchdogFrom{startMs};
  // A kick restarts the watchdog and the run's limits.
  if (uart)
    uart->kicked = [&] {
      core.Renew();
      // Atomic because the kick comes from the running code while the calling thread compares the
      // time below.
      watchdogFrom = monotonicMs();
    };
  armcore::Outcome out;
  std::thread worker([&] {
    out = core.Step(0);
    done = true;
    if (uart) uart->wake();
  });
  bool watchdog = false;
  auto ended = [&] {
    worker.join();
    if (!uart) return;
    // The callback refers to locals of this function, so it must not outlast them; after the join
    // no running code can be inside it.
    uart->kicked = nullptr;
    uart->endRun();
    link.pumpEnd();
  };
  try {
    while (!done) {
      if (uart)
        link.pump(*uart, 1000);
      else
        link.idle(1);
      // Checking done again keeps a run that ended during the wait from being taken for a watchdog
      // case. Cancel() only asks: the loop goes on until the worker has set done.
      if (!done && monotonicMs() - watchdogFrom >= cfg.watchdog_ms) {
        watchdog = true;
        core.Cancel();
      }
    }
  } catch (...) {
    // The worker must be stopped and joined before the exception leaves, since destroying a
    // joinable std::thread terminates the process.
    core.Cancel();
    ended();
    throw;
  }
  ended();
  r.watchdog_from = watchdogFrom;
  core.Flush();
  mem.commandDone();

  const std::string at = " at pc " + hex8(out.pc);
  switch (out.stop) {
    case armcore::Stop::Breakpoint:
      link.event("run: returned to the monitor, r0 " + hex8(core.Get(Reg::R0)));
      break;
    case armcore::Stop::Bkpt:
      link.event("run: BKPT" + at + "; back in the monitor");
      break;
    case armcore::Stop::Fault:
      link.event("run: fault" + at + ": " + out.what + "; back in the monitor");
      break;
    case armcore::Stop::Budget:
      r.back_in_monitor = false;
      link.event("run: runaway: instruction budget of " + std::to_string(cfg.limits.budget) + " used up" + at +
                 "; silent until the watchdog");
      break;
    case armcore::Stop::WallClock:
      r.back_in_monitor = false;
      link.event("run: runaway: time limit of " + std::to_string(cfg.limits.wallClockMs) + " ms passed" + at +
                 "; silent until the watchdog");
      break;
    case armcore::Stop::Cancelled:
    case armcore::Stop::Running:
      r.back_in_monitor = false;
      link.event(std::string("run: runaway: ") + (watchdog ? "still running when the watchdog fired" : "stopped") + at);
      break;
  }
  return r;
}

}  // namespace boardsim
