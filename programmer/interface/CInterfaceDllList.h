// The interface library entries built from the interface descriptors of a
// firmware packet: one entry per library and port. At most one camera is open
// through the whole list at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/qvr_error.h"
#include "programmer/interface/CInterfaceDll.h"
#include "programmer/interface/InterfaceDlldesc.h"

namespace qvr {

/// Default library name of an interface type (file name: this + ".dll"),
/// "" for types without one.
const char* DefaultInterfaceName(std::uint16_t interfacetype);

/// Fills the empty texts of a descriptor with the defaults of its type and,
/// for Camera Link serial, of its board type (which may also set the open
/// name and the comport init-mode bits).
void ApplyInterfaceDefaults(InterfaceDlldesc& desc);

class CInterfaceDllList {
public:
    static constexpr int kMaxEntries = 320;

    /// Allocates `capacity` descriptors with their initial values (an empty
    /// array for 0); when that fails (or capacity < 0) the list has no array
    /// and capacity 0.
    explicit CInterfaceDllList(int capacity);
    /// Closes the open camera and every other one, and unloads every library.
    ~CInterfaceDllList();

    CInterfaceDllList(const CInterfaceDllList&) = delete;
    CInterfaceDllList& operator=(const CInterfaceDllList&) = delete;

    InterfaceDlldesc* Descriptors() { return m_desc.get(); }
    int Capacity() const { return m_capacity; }

    /// Takes n descriptors (may be the list's own array), fills in defaults
    /// and loads one entry per port. QVR_PROG_WRONGVALUE when n < 1 or n exceeds
    /// the capacity; 0 otherwise, also when no library could be loaded.
    /// Entries beyond kMaxEntries are not created.
    ErrorWord Build(const InterfaceDlldesc* desc, int n);

    int Count() const { return m_count; }
    /// "" for an index outside the entries.
    const char* DisplayName(int index) const;
    /// Null for an index outside the entries.
    CInterfaceDll* Get(int index) const;

    /// QVR_PROG_WRONGVALUE for a bad index, an empty slot or while a camera is
    /// open through the list; else the entry's result, and on success the
    /// entry becomes the open one.
    ErrorWord Open(int index);
    ErrorWord OpenWithSerial(int index, std::uint32_t serial);
    /// Closes the open entry's camera; the list forgets it whatever the
    /// close returned.
    void CloseOpen();
    int OpenIndex() const { return m_open_index; }

private:
    bool AddEntry(const char* dll_name, const char* display_name, const InterfaceDlldesc& d);

    std::array<std::unique_ptr<CInterfaceDll>, kMaxEntries> m_slots;
    int m_count = 0;
    int m_open_index = -1;
    std::unique_ptr<InterfaceDlldesc[]> m_desc;
    int m_capacity = 0;
};

} // namespace qvr
