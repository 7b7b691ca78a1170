/*
 * Tracks the current module state per thread; each guard saves the pointer it replaces, so nested
 * guards restore in reverse order.
 */
#include "automation/module_state.h"

namespace {
ModuleState g_moduleState{"KORVO_DLL", nullptr};
thread_local const ModuleState* t_current = nullptr;
}  // namespace

ModuleState& ThisModuleState() { return g_moduleState; }

const ModuleState* CurrentModuleState() { return t_current; }

ModuleStateGuard::ModuleStateGuard() : m_previous(t_current) { t_current = &g_moduleState; }

ModuleStateGuard::~ModuleStateGuard() { t_current = m_previous; }
