#pragma once
// Ctrl-C (and Ctrl-Break on Windows): the first asks the tool to stop at the
// next call boundary, so that the link is left between two calls and the
// tool can say how far it got; a second ends the tool at once with exit 130.

// Installs the handler: SIGINT natively, the console's control handler on
// Windows.
void CatchInterrupt();
// Whether the user has asked to stop.
bool Interrupted();
// What the handler does on an interrupt; returns whether the tool goes on
// to stop by itself (false: it was the second, and the handler ends it).
bool NoteInterrupt();
