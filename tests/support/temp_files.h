#pragma once
// Scratch files of a test.
#include <string>

// A fresh directory under /tmp, removed with everything in it when the
// object goes (kept when KORVO_KEEP_TEMP is set, to look at logs).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
