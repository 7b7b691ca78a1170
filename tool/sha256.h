#pragma once
// SHA-256 of a file, for the station log: the same on both builds, which
// share no crypto library.
#include <cstdint>
#include <string>
#include <vector>

std::string Sha256Hex(const std::vector<uint8_t>& data);
// Throws ToolError (exit 5) when the file cannot be read.
std::string Sha256OfFile(const std::string& path);
