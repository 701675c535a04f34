/*
 * Builds the interface library entries from a packet's descriptors and manages the one camera that
 * may be open through them. Build copies the descriptors into the list's own array and fills their
 * empty texts with defaults. It then creates one CInterfaceDll per port bit, with names such as
 * "<if_name> Port<n> <OpenStructVal>". AddEntry keeps only entries whose library loaded, so slots
 * 0..m_count-1 are never null. Open and OpenWithSerial record the opened entry in m_open_index,
 * which CloseOpen and the destructor use to close it.
 */
#include "programmer/interface/CInterfaceDllList.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace qvr {

namespace {

// Types 1 to 9 (index 0 unused) and the libusb type 256.
constexpr const char* kDefaultNames[] = {
    "",           "jov_1394", "jov_cl_ser", "jov_usb",  "jov_gige",
    "jov_cl_ser", "jov_usb3", "jov_clhs",   "jov_coax", "jov_usb3",
};
// Indexed by type minus 256, so type 256 alone has a name here.
constexpr const char* kDefaultNames256[] = {"jov_libusb"};

// Camera Link serial vendors by board type.
struct ClSerialDefault {
    std::uint16_t boardtype;
    const char* display_name;
    const char* open_name;
    std::uint32_t init_bits;
};
// The first row with an equal boardtype is used; its init_bits are ORed into AuxBoardNumFlag, and
// for the comport row 0x3100 & kInitModeSerialMask gives 0x3100, not kInitModeSerialPlain.
constexpr ClSerialDefault kClSerialDefaults[] = {
    {1, "clser Siso", "clsersis", 0},
    {2, "clser Ni", "clserni", 0},
    {4, "clser Matrox", "clsermtx", 0},
    {8, "clser Comport", "comport", 0x3100},
};

// Length of a descriptor text: the fields come from files and need not be
// terminated.
std::size_t field_len(const char (&field)[kIfNameSize]) {
    // A full 64-byte field without terminator counts as 64.
    return strnlen(field, kIfNameSize);
}

// Copies at most 63 bytes and zeroes the rest, so the stored field is always terminated and no old
// bytes remain behind a shorter text.
void set_field(char (&field)[kIfNameSize], const char* text) {
    const std::size_t n = strnlen(text, kIfNameSize - 1);
    std::memcpy(field, text, n);
    std::memset(field + n, 0, kIfNameSize - n);
}

// A terminated copy of a descriptor text.
struct FieldText {
    // The extra byte lets a full, unterminated 64-byte field still get its terminator.
    explicit FieldText(const char (&field)[kIfNameSize]) {
        const std::size_t n = field_len(field);
        std::memcpy(text, field, n);
        text[n] = '\0';
    }
    char text[kIfNameSize + 1] = {};
};

} // namespace

// Type 3 gives "jov_usb", type 256 gives "jov_libusb"; 0 and the descriptor's initial 0xFFFF give
// "".
const char* DefaultInterfaceName(std::uint16_t interfacetype) {
    if (interfacetype >= 1 && interfacetype <= 9)
        return kDefaultNames[interfacetype];
    if (interfacetype >= 256 && interfacetype < 256 + std::size(kDefaultNames256))
        return kDefaultNames256[interfacetype - 256];
    return "";
}

// For type 3 with empty texts, dll_name becomes "jov_usb.dll" and if_name "jov_usb". For type 2
// with boardtype 8, if_name becomes "clser Comport" and open_name "comport", replacing any open
// name already set. A set if_name stops all of this except the dll_name default; an unknown
// boardtype keeps "jov_cl_ser".
void ApplyInterfaceDefaults(InterfaceDlldesc& d) {
    const char* name = DefaultInterfaceName(d.interfacetype);
    if (field_len(d.dll_name) == 0 && *name) {
        char file[kIfNameSize];
        std::snprintf(file, sizeof(file), "%s.dll", name);
        set_field(d.dll_name, file);
    }
    if (field_len(d.if_name) != 0)
        return;
    set_field(d.if_name, name);
    if (d.interfacetype != kIfClSerial && d.interfacetype != kIfClSerial2)
        return;
    for (const ClSerialDefault& c : kClSerialDefaults) {
        if (c.boardtype == d.boardtype) {
            set_field(d.if_name, c.display_name);
            set_field(d.open_name, c.open_name);
            d.AuxBoardNumFlag |= c.init_bits;
            break;
        }
    }
}

CInterfaceDllList::CInterfaceDllList(int capacity) {
    // A list for no descriptors still has its (empty) array: a packet
    // without descriptors is refused by reading them, not taken for a
    // failed allocation.
    if (capacity < 0)
        return;
    m_desc.reset(new (std::nothrow) InterfaceDlldesc[static_cast<std::size_t>(capacity)]);
    if (m_desc)
        m_capacity = capacity;
}

// With m_count at 0, Get returns null for every index during teardown; CloseOpen reads the slot
// directly, so it still closes the open camera.
CInterfaceDllList::~CInterfaceDllList() {
    m_count = 0;
    CloseOpen();
    // Every entry closes its own camera before its library goes.
    for (auto& slot : m_slots)
        slot.reset();
}

// A library that fails to load is destroyed right away and m_count does not move. The open name is
// passed even when empty.
bool CInterfaceDllList::AddEntry(const char* dll_name, const char* display_name,
                                 const InterfaceDlldesc& d) {
    if (m_count >= kMaxEntries)
        return false;
    auto entry = std::make_unique<CInterfaceDll>(dll_name, display_name);
    if (!entry->IsLoaded())
        return false;
    const FieldText open_name(d.open_name);
    entry->SetOpenParameters(open_name.text, d.AuxBoardNumFlag, d.OpenStructVal);
    m_slots[static_cast<std::size_t>(m_count++)] = std::move(entry);
    return true;
}

ErrorWord CInterfaceDllList::Build(const InterfaceDlldesc* desc, int n) {
    if (!desc || n < 1 || n > m_capacity)
        return QVR_PROG_WRONGVALUE;
    // memmove because desc may be the list's own array. Entries already in the list stay, so a
    // second Build appends after them.
    if (desc != m_desc.get())
        std::memmove(m_desc.get(), desc, sizeof(InterfaceDlldesc) * static_cast<std::size_t>(n));
    // Defaults go into the list's copy only, all before any library is loaded.
    for (int i = 0; i < n; ++i)
        ApplyInterfaceDefaults(m_desc[i]);

    for (int i = 0; i < n; ++i) {
        const InterfaceDlldesc& d = m_desc[i];
        const FieldText dll(d.dll_name);
        const FieldText ifn(d.if_name);
        char suffix[16] = "";
        if (d.OpenStructVal != 0)
            std::snprintf(suffix, sizeof(suffix), " %u", d.OpenStructVal);
        char name[256];
        // if_name "jov_usb", boardmask 6, OpenStructVal 0 gives "jov_usb Port0", then Port1 and
        // Port2; bit 0 is not tested. A boardmask of 0 or 1 gives one entry "jov_usb" without a
        // port.
        std::snprintf(name, sizeof(name), "%s%s%s", ifn.text, d.boardmask > 1 ? " Port0" : "",
                      suffix);
        // When the Port0 entry does not load, the descriptor's other ports are not tried.
        if (!AddEntry(dll.text, name, d) || d.boardmask <= 1)
            continue;
        // Ports are numbered without gaps: the first clear bit ends them.
        for (int p = 1; p < 32 && (d.boardmask & (1u << p)); ++p) {
            std::snprintf(name, sizeof(name), "%s Port%d%s", ifn.text, p, suffix);
            // Any failing port, including a full list, ends this descriptor's ports.
            if (!AddEntry(dll.text, name, d))
                break;
        }
    }
    return QVR_NOERROR;
}

const char* CInterfaceDllList::DisplayName(int index) const {
    const CInterfaceDll* e = Get(index);
    return e ? e->DisplayName() : "";
}

CInterfaceDll* CInterfaceDllList::Get(int index) const {
    if (index < 0 || index >= m_count)
        return nullptr;
    return m_slots[static_cast<std::size_t>(index)].get();
}

ErrorWord CInterfaceDllList::Open(int index) {
    CInterfaceDll* e = Get(index);
    // Refused while any entry is open, the same index included.
    if (!e || m_open_index != -1)
        return QVR_PROG_WRONGVALUE;
    const ErrorWord err = e->Open();
    if (err == QVR_NOERROR)
        m_open_index = index;
    return err;
}

ErrorWord CInterfaceDllList::OpenWithSerial(int index, std::uint32_t serial) {
    CInterfaceDll* e = Get(index);
    if (!e || m_open_index != -1)
        return QVR_PROG_WRONGVALUE;
    // On a serial mismatch the entry keeps its camera open but the list records nothing, so
    // CloseOpen does not reach it; the entry's destructor closes it.
    const ErrorWord err = e->OpenWithSerial(serial);
    if (err == QVR_NOERROR)
        m_open_index = index;
    return err;
}

void CInterfaceDllList::CloseOpen() {
    if (m_open_index == -1)
        return;
    if (CInterfaceDll* e = m_slots[static_cast<std::size_t>(m_open_index)].get())
        e->Close();
    m_open_index = -1;
}

} // namespace qvr
