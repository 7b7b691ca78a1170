/*
 * Holds one process-wide recursive mutex from each MethodLock's construction to its destruction.
 */
#include "automation/module_state.h"

#include <mutex>

namespace {
std::recursive_mutex& TheLock()
{
    static std::recursive_mutex lock;
    return lock;
}
}  // namespace

MethodLock::MethodLock() { TheLock().lock(); }

MethodLock::~MethodLock() { TheLock().unlock(); }
