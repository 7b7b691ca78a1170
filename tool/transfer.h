#pragma once
// Blocks to and from the open device in calls of kTransferChunk, with
// progress, and a stop between calls when the user interrupts.
#include <cstdint>
#include <vector>

#include "tool/action.h"
#include "tool/image.h"
#include "tool/progress.h"

// Blocks travel in calls of this size so that progress can be shown; see the
// README for why this size costs next to nothing.
constexpr uint32_t kTransferChunk = 4096;

TransferFigures WriteImage(Context& context, const Image& image);
// Reads the image's bytes back; a difference ends the command with exit 4.
TransferFigures VerifyImage(Context& context, const Image& image);
TransferFigures ReadMemory(Context& context, uint32_t address, std::vector<uint8_t>& data);
