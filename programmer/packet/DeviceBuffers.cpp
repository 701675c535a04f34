// Device buffers, the device table and the timing values of the engine.
#include <algorithm>
#include <cstring>
#include <new>

#include "programmer/packet/CProgrammerPacket.h"

namespace qvr {

// Reuses the existing buffer when it already holds size bytes, otherwise replaces it with one
// rounded up to whole 256-byte pages; e.g. size 300 gives (300+255)&~255 = 512 and size 0 gives
// 256. Either way the whole buffer is refilled with 0xFF, while data_length, loaded and
// buffer_version are left as they were.
ErrorWord CProgrammerPacket::AllocDeviceBuffer(std::uint32_t device, std::uint32_t size) {
    if (device >= kMaxDevices)
        return QVR_PROG_WRONGVALUE;
    // The cap keeps size + 255 within 32 bits: 0xFFFFFF00 + 255 = 0xFFFFFFFF, so the rounding
    // below cannot wrap around to a small value.
    if (size > 0xFFFFFF00u)
        return QVR_PROG_NOMEMORY;
    DeviceBuffer& b = device_buffers[device];
    // A buffer never shrinks here, so b.size can be larger than the size just asked for.
    if (!b.data || b.size < size) {
        // The old state is cleared before the new allocation, so a failed allocation leaves the
        // device with no buffer and allocated false rather than pointing at freed memory.
        b.data.reset();
        b.size = 0;
        b.allocated = false;
        // A zero request still gets one page, so "allocated" always means usable.
        const std::uint32_t rounded = std::max<std::uint32_t>(256, (size + 255u) & ~255u);
        b.data.reset(new (std::nothrow) std::uint8_t[rounded]);
        if (!b.data)
            return QVR_PROG_NOMEMORY;
        b.allocated = true;
        b.size = rounded;
    }
    // Covers b.size, the rounded or reused length, not just the requested size.
    std::memset(b.data.get(), 0xFF, b.size);
    return QVR_NOERROR;
}

void CProgrammerPacket::FreeDeviceBuffer(std::uint32_t device) {
    if (device >= kMaxDevices)
        return;
    DeviceBuffer& b = device_buffers[device];
    // Only a buffer that this class allocated is released; the version, data length and loaded
    // flag are reset together with it.
    if (b.allocated && b.data) {
        b.data.reset();
        b.size = 0;
        b.allocated = false;
        b.buffer_version = DeviceVersion{};
        // Without a buffer there is nothing loaded to program from.
        b.data_length = 0;
        b.loaded = false;
    }
}

std::uint8_t* CProgrammerPacket::GetDeviceBuffer(std::uint32_t device) {
    // Gives nullptr both for an index out of range and for a device whose buffer was never
    // allocated or has been freed.
    return device < kMaxDevices ? device_buffers[device].data.get() : nullptr;
}
const std::uint8_t* CProgrammerPacket::GetDeviceBuffer(std::uint32_t device) const {
    return device < kMaxDevices ? device_buffers[device].data.get() : nullptr;
}
std::uint32_t CProgrammerPacket::GetDeviceBufferSize(std::uint32_t device) const {
    return device < kMaxDevices ? device_buffers[device].size : 0;
}
std::uint32_t CProgrammerPacket::GetDataLength(std::uint32_t device) const {
    return device < kMaxDevices ? device_buffers[device].data_length : 0;
}
// Clamped to the buffer size, e.g. size 512 and length 600 store 512; with no buffer the size is
// 0, so any length stores 0.
void CProgrammerPacket::SetDataLength(std::uint32_t device, std::uint32_t length) {
    if (device < kMaxDevices)
        device_buffers[device].data_length = std::min(length, device_buffers[device].size);
}
DeviceVersion CProgrammerPacket::GetBufferVersion(std::uint32_t device) const {
    return device < kMaxDevices ? device_buffers[device].buffer_version : DeviceVersion{};
}
void CProgrammerPacket::SetBufferVersion(std::uint32_t device, const DeviceVersion& v) {
    if (device < kMaxDevices)
        device_buffers[device].buffer_version = v;
}
bool CProgrammerPacket::IsDeviceLoaded(std::uint32_t device) const {
    // loaded is set by LoadImageBytes after a successful read and cleared by FreeDeviceBuffer.
    return device < kMaxDevices && device_buffers[device].loaded;
}

// Replaces the whole table with count copied entries; count 0 with a null desc is accepted and
// empties it. Device buffers are not touched.
ErrorWord CProgrammerPacket::SetDeviceTable(const CamDevDesc* desc, std::uint32_t count) {
    if (count > kMaxPacketDevices || (count > 0 && !desc))
        return QVR_PROG_WRONGVALUE;
    device_table.assign(desc, desc + count);
    return QVR_NOERROR;
}

void CProgrammerPacket::ClearDeviceTable() {
    // Buffers are freed before the table is cleared, so no buffer outlives the device description
    // it was loaded for.
    for (std::uint32_t d = 0; d < kMaxDevices; ++d)
        FreeDeviceBuffer(d);
    device_table.clear();
}

const CamDevDesc* CProgrammerPacket::GetDeviceDesc(std::uint32_t device) const {
    // Bounded by the table's size, not by kMaxDevices; a later SetDeviceTable or ClearDeviceTable
    // rebuilds the vector, so a returned pointer must not be kept across those calls.
    return device < device_table.size() ? &device_table[device] : nullptr;
}
CamDevDesc* CProgrammerPacket::GetDeviceDesc(std::uint32_t device) {
    return device < device_table.size() ? &device_table[device] : nullptr;
}

CProgrammerPacket::TimingValues CProgrammerPacket::GetTimingValues() const {
    // Aggregate initialisation fills TimingValues in declaration order, so this list must keep the
    // order of its fields.
    return TimingValues{reboot_prewait,       reconnect_timeout,   open_timeout,
                        close_timeout,        flash_write_timeout, flash_read_timeout,
                        eeprom_write_timeout, eeprom_read_timeout};
}

// WritePacketFile copies these members into the packet's FHext, so values set here reach every
// packet written afterwards.
void CProgrammerPacket::SetTimingValues(const TimingValues& t) {
    reboot_prewait = t.reboot_prewait;
    reconnect_timeout = t.reconnect_timeout;
    open_timeout = t.open_timeout;
    close_timeout = t.close_timeout;
    flash_write_timeout = t.flash_write_timeout;
    flash_read_timeout = t.flash_read_timeout;
    eeprom_write_timeout = t.eeprom_write_timeout;
    eeprom_read_timeout = t.eeprom_read_timeout;
}

} // namespace qvr
