// Packet side of the programming engine: everything CProgrammer does with
// firmware packets, define files, image files and the device buffers.
//
// CProgrammer (programmer/engine) derives from this class and adds the camera
// channel and the programming steps. The camera is reached only through the
// protected hooks below; their defaults describe "no camera connected", so a
// plain CProgrammerPacket works on files alone (qvr-packet uses it that way).
//
// Every file operation has an 8-bit (UTF-8) path overload and a UTF-16 one;
// the UTF-16 one converts the path and calls the 8-bit one. The packet
// readers also take a byte source (bytes in memory, for the fuzz targets):
// the same operation without opening a file.
//
// Where the code lives: CProgrammerPacket.cpp the packet readers (the pure
// walk in packet_walk), PacketDefineFile.cpp the define file, PacketWriter.cpp
// the writer, DeviceBuffers.cpp the device buffers and the device table,
// PacketImages.cpp the image files (their formats in CImageFile).
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/qvr_error.h"
#include "programmer/packet/byte_source.h"
#include "programmer/packet/packet_types.h"
#include "programmer/packet/packet_walk.h"

namespace qvr {

class CProgrammerLog;

class CProgrammerPacket {
public:
    /// Devices that take part in buffers and tasks.
    static constexpr std::uint32_t kMaxDevices = packet::kMaxBufferDevices;
    /// entry_table slots; the two extension blocks take slots 0 and 1.
    static constexpr std::uint32_t kEntrySlots = packet::kPacketEntrySlots;
    /// Longest log message (characters, without terminator).
    static constexpr std::size_t kLogMessageMax = 511;

    /// One image (or extension block) found by CheckPacketFile.
    struct EntrySlot {
        std::uint32_t DevCode = 0;
        DeviceVersion version;
        std::int64_t body_offset = 0;   // file offset of the body
        std::uint32_t length = 0;       // body length
        std::uint32_t start_offset = 0; // buffer position of the body; 0 in format 2.00
        bool used = false;
    };

    /// The eight timing values of a packet / the engine.
    struct TimingValues {
        std::uint32_t reboot_prewait = 5;      // s
        std::uint32_t reconnect_timeout = 100; // s
        std::uint32_t open_timeout = 1000;     // ms
        std::uint32_t close_timeout = 1000;
        std::uint32_t flash_write_timeout = 1000;
        std::uint32_t flash_read_timeout = 1000;
        std::uint32_t eeprom_write_timeout = 1000;
        std::uint32_t eeprom_read_timeout = 1000;
    };

    CProgrammerPacket();
    virtual ~CProgrammerPacket();
    CProgrammerPacket(const CProgrammerPacket&) = delete;
    CProgrammerPacket& operator=(const CProgrammerPacket&) = delete;

    // ---- log (borrowed, may be null) ----
    void SetLog(CProgrammerLog* log) { m_log = log; }
    CProgrammerLog* GetLog() const { return m_log; }

    // ---- packet reading ----
    ErrorWord CheckPacketFile(const char* path, std::uint32_t options);
    ErrorWord CheckPacketFile(const char16_t* path, std::uint32_t options);
    ErrorWord CheckPacketFileCam(const char* path);
    ErrorWord CheckPacketFileCam(const char16_t* path);
    /// desc null: *count = device count of the packet. Otherwise copies
    /// min(*count, device count, 64) descriptors and loads timing values and
    /// packet_serial.
    ErrorWord CheckPacketFileDevices(const char* path, CamDevDesc* desc, std::uint32_t* count);
    ErrorWord CheckPacketFileDevices(const char16_t* path, CamDevDesc* desc, std::uint32_t* count);
    /// The same for interface descriptors, as the packet stores them (the
    /// session turns them into the interface list's records).
    ErrorWord CheckPacketFileIF(const char* path, PacketIfDesc* desc, std::int32_t* count);
    ErrorWord CheckPacketFileIF(const char16_t* path, PacketIfDesc* desc, std::int32_t* count);
    /// 8-bit info text; size counts bytes of `text`.
    ErrorWord CheckPacketFileInfotext(const char* path, char* text, std::uint32_t size);
    /// UTF-16 info text; size counts char16_t of `text`.
    ErrorWord GetPacketFileInfotext(const char16_t* path, char16_t* text, std::uint32_t size);
    ErrorWord GetPacketFileInfotext(const char* path, char16_t* text, std::uint32_t size);
    ErrorWord GetPacketFW(std::uint32_t device, DeviceVersion* version);
    /// Both extension blocks of a checked packet as they stand in the file
    /// (for tools that show a packet); 0xA0114001 when a block is missing.
    ErrorWord GetPacketFileBlocks(const char* path, FHext* fh, IF_FHext* iffh);
    /// Format version (100 x major + minor) and data offset of a packet's
    /// header; no check of the rest.
    ErrorWord GetPacketFileFormat(const char* path, std::uint32_t* version,
                                  std::uint64_t* data_offset);
    ErrorWord LoadPacketFW(std::uint32_t device, const char* path);
    ErrorWord LoadPacketFW(std::uint32_t device, const char16_t* path);

    // ---- the same readers on a byte source instead of a file ----
    ErrorWord CheckPacketFile(packet::ByteSource& src, std::uint32_t options);
    ErrorWord CheckPacketFileCam(packet::ByteSource& src);
    ErrorWord CheckPacketFileDevices(packet::ByteSource& src, CamDevDesc* desc,
                                     std::uint32_t* count);
    ErrorWord CheckPacketFileIF(packet::ByteSource& src, PacketIfDesc* desc, std::int32_t* count);
    ErrorWord CheckPacketFileInfotext(packet::ByteSource& src, char* text, std::uint32_t size);
    ErrorWord GetPacketFileInfotext(packet::ByteSource& src, char16_t* text, std::uint32_t size);
    ErrorWord GetPacketFileBlocks(packet::ByteSource& src, FHext* fh, IF_FHext* iffh);
    ErrorWord LoadPacketFW(std::uint32_t device, packet::ByteSource& src);

    // ---- packet writing ----
    ErrorWord ReadPacketDefineFile(const char* path, FHext* fh, IF_FHext* iffh);
    ErrorWord ReadPacketDefineFile(const char16_t* path, FHext* fh, IF_FHext* iffh);
    ErrorWord ReadPacketDefine(packet::ByteSource& src, FHext* fh, IF_FHext* iffh);
    /// device_list: up to 32 device numbers, ended by -1 when shorter.
    ErrorWord WritePacketFile(const std::int32_t* device_list, const char* out_path,
                              const char* define_path);
    ErrorWord WritePacketFile(const std::int32_t* device_list, const char16_t* out_path,
                              const char16_t* define_path);

    // ---- image files ----
    ErrorWord LoadImageFile(std::uint32_t device, const char* path);
    ErrorWord LoadImageFile(std::uint32_t device, const char16_t* path);
    /// The same on bytes of a source; `name` stands for the file name: its
    /// extension selects the format, its "_Vmm.nn" the version (without the
    /// time fields a file would give).
    ErrorWord LoadImageFile(std::uint32_t device, packet::ByteSource& src, const std::string& name);
    ErrorWord SaveImageFile(std::uint32_t device, const char* path);
    ErrorWord SaveImageFile(std::uint32_t device, const char16_t* path);
    /// What the last LoadImageFile that failed found in its file, when the
    /// reader said more than the error word (else empty).
    const std::string& GetImageFileProblem() const { return image_problem; }

    // ---- device buffers ----
    /// Ensures a buffer of at least `size` bytes (rounded up to 256) and fills
    /// all of it with 0xFF.
    ErrorWord AllocDeviceBuffer(std::uint32_t device, std::uint32_t size);
    void FreeDeviceBuffer(std::uint32_t device);

    std::uint8_t* GetDeviceBuffer(std::uint32_t device);
    const std::uint8_t* GetDeviceBuffer(std::uint32_t device) const;
    std::uint32_t GetDeviceBufferSize(std::uint32_t device) const;
    std::uint32_t GetDataLength(std::uint32_t device) const;
    void SetDataLength(std::uint32_t device, std::uint32_t length);
    DeviceVersion GetBufferVersion(std::uint32_t device) const;
    void SetBufferVersion(std::uint32_t device, const DeviceVersion& v);
    bool IsDeviceLoaded(std::uint32_t device) const;

    // ---- device table (copied in by the session) ----
    /// Copies `count` descriptors (more than 64 are refused with 0xA0114001).
    ErrorWord SetDeviceTable(const CamDevDesc* desc, std::uint32_t count);
    /// Forgets the table and frees every device buffer.
    void ClearDeviceTable();
    std::uint32_t GetDeviceCount() const { return static_cast<std::uint32_t>(device_table.size()); }
    /// Null for a device number outside the table.
    const CamDevDesc* GetDeviceDesc(std::uint32_t device) const;
    CamDevDesc* GetDeviceDesc(std::uint32_t device);

    // ---- packet state ----
    bool IsPacketChecked() const { return packet_checked; }
    std::int32_t GetPacketSerial() const { return packet_serial; }
    const std::array<EntrySlot, kEntrySlots>& GetEntryTable() const { return entry_table; }
    TimingValues GetTimingValues() const;
    void SetTimingValues(const TimingValues& t);

    /// printf-style log line: formats nothing when no log is attached or the
    /// level is disabled; at most kLogMessageMax characters.
    void Log(std::uint32_t level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    void LogV(std::uint32_t level, const char* fmt, va_list ap) const;

protected:
    // ---- camera hooks; CProgrammer overrides them with its channel ----
    /// A camera channel is attached.
    virtual bool HasCamera() const;
    /// The camera's version of device number `dev` (its version list index).
    virtual ErrorWord GetCameraDeviceVersion(std::uint32_t dev, DeviceVersion* v);
    /// *in_boot = 1 while the camera runs its boot loader. Callers here use
    /// *in_boot and ignore the result.
    virtual ErrorWord QueryBootloader(int* in_boot);

    /// Per device buffer state (kMaxDevices slots).
    struct DeviceBuffer {
        std::unique_ptr<std::uint8_t[]> data;
        std::uint32_t size = 0; // allocated bytes
        bool allocated = false;
        std::uint32_t data_length = 0; // valid bytes
        bool loaded = false;
        DeviceVersion buffer_version;
    };

    // camera identity, read by CProgrammer::SetCamera
    std::uint16_t cam_type = 0;
    std::uint16_t cam_subtype = 0;
    std::uint32_t cam_serial = 0;
    std::uint16_t cam_variant = 0; // nothing sets it; stays 0

    CProgrammerLog* m_log = nullptr;

    bool packet_checked = false;
    std::string image_problem;
    std::int32_t packet_serial = -1;
    std::array<EntrySlot, kEntrySlots> entry_table{};
    std::vector<CamDevDesc> device_table;
    std::array<DeviceBuffer, kMaxDevices> device_buffers;

    // timing values of the engine (defaults 5 s, 100 s, 1000 ms)
    std::uint32_t reboot_prewait = 5;
    std::uint32_t reconnect_timeout = 100;
    std::uint32_t open_timeout = 1000;
    std::uint32_t close_timeout = 1000;
    std::uint32_t flash_write_timeout = 1000;
    std::uint32_t flash_read_timeout = 1000;
    std::uint32_t eeprom_write_timeout = 1000;
    std::uint32_t eeprom_read_timeout = 1000;

private:
    /// Opens a packet file for one of the readers, with the log lines of
    /// the operation's open name; null when it cannot be opened.
    std::unique_ptr<packet::FileSource> OpenPacket(const char* open_name, const std::string& path);
    /// The format 2.00 header of every reader but the check, with the
    /// messages under `log_name`.
    ErrorWord ReadV2Header(const char* log_name, packet::ByteSource& src,
                           std::uint64_t* data_offset);
    ErrorWord CheckPacket(packet::ByteSource& src, std::uint32_t options);
    ErrorWord CheckOptions(const FHext& fh, std::uint32_t options);
    ErrorWord CheckCamera(packet::ByteSource& src);
    ErrorWord ReadDevices(packet::ByteSource& src, CamDevDesc* desc, std::uint32_t* count);
    ErrorWord ReadInterfaces(packet::ByteSource& src, PacketIfDesc* desc, std::int32_t* count);
    ErrorWord ReadInfotext(packet::ByteSource& src, char (&text)[kInfoTextSize]);
    ErrorWord ReadBlocks(packet::ByteSource& src, FHext* fh, IF_FHext* iffh);
    ErrorWord LoadImage(std::uint32_t device, packet::ByteSource& src);
    ErrorWord LoadImageBytes(std::uint32_t device, packet::ByteSource& src, const std::string& path,
                             const DeviceVersion& version, bool named);
    void LoadTimingValues(const FHext& fh);
    std::uint64_t ImageSizeLimit(std::uint32_t device) const;
};

} // namespace qvr
