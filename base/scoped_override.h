#pragma once
// The one style of test seam in the product: a process-wide slot that a test
// replaces for the lifetime of a scope object, which puts back whatever was
// there before (so overrides nest). A seam exposes its own named scope type,
//   class ScopedPortPrimitives : ScopedOverride<CPortPrimitives*> { ... };
// and the slot stays private to the seam's source file.
template <typename T>
class ScopedOverride {
public:
    ScopedOverride(T& slot, T value) : m_slot(slot), m_previous(slot) { m_slot = value; }
    ~ScopedOverride() { m_slot = m_previous; }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    T& m_slot;
    T m_previous;
};
