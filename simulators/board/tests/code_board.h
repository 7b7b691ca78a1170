// A serial board that runs a firmware image from the start, and the host's
// side of its line: what the UART and loader tests share.
#pragma once
#include <gtest/gtest.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_side.h"

namespace simtest {

// The options that load `image` (from the firmware build) at `load` on a
// `core` board, after `extra`.
inline std::vector<std::string> WithImage(const char* core, const char* image, uint32_t load,
                                          std::vector<std::string> extra) {
  extra.insert(extra.end(), {"--core", core, "--load", cmd("0x%08X:", load) + KORVO_FIRMWARE_DIR "/" + image});
  return extra;
}

// The host's side of the line, as tcsetattr on a serial port sets it.
inline void SetHostRate(int fd, speed_t speed) {
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

}  // namespace simtest
