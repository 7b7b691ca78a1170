#pragma once
// The build's own way to reach the DLL's object; see session_com_win32.cpp
// and session_native.cpp. Throws SessionError when there is none.
#include <memory>
#include <ostream>

#include "tool/session.h"

std::unique_ptr<Session> OpenSession(const SessionRequest& request, std::ostream& messages);
