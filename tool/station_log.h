#pragma once
// The station log (--log FILE): one JSON record per board on a line of its
// own, appended with one write and flushed to the disk before the next
// board's record, so that a crash loses at most the record being written.
#include <string>

// Throws ToolError (exit 5) when the file cannot be opened or written.
void AppendRecord(const std::string& path, const std::string& line);
// Now in UTC, "2026-12-26T01:30:00Z".
std::string UtcNow();
