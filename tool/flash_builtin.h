#pragma once
// Firmware the tool carries inside it: the runners and the built-in flash
// algorithms of the simulated boards (firmware/), by file name.
#include <string>
#include <vector>

// The file's bytes, or empty when the tool was built without it.
std::string BuiltinFile(const std::string& name);
std::vector<std::string> BuiltinNames();
