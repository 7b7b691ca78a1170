// A stand-in for the probe library that imports korvo_dependency.dll, as a
// vendor's library imports its own helpers. It exports none of the probe
// library's entries: only its loading matters.
__declspec(dllimport) int KorvoDependencyMark(void);

__declspec(dllexport) int KorvoStandInMark(void) { return KorvoDependencyMark(); }
