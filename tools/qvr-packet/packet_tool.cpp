/*
 * Implements the qvr-packet commands on top of a CProgrammerPacket. run_packet_tool parses the
 * words into Args, rejects bad command lines with exit 2, and dispatches on the first word to one
 * cmd_* function. Each command builds a Session, which ties an optional programmer log to the
 * packet object, then drives the packet through its calls. info, verify and extract first check
 * the file with the update session's V2-only check, and load_packet then installs the packet's own
 * device table before any per-device call. build goes the other way: it sets the table, timing and
 * images, writes the packet, then checks it.
 */
#include "tools/qvr-packet/packet_tool.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "common/json_text.h"
#include "common/number.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "programmer/log/CProgrammerLog.h"
#include "programmer/packet/CProgrammerPacket.h"
#include "tools/qvr-packet/device_list.h"

namespace qvr::tool {

namespace {

const char* const kUsage =
    "usage: qvr-packet COMMAND ...\n"
    "\n"
    "  info PACKET [--json]      validity, format, devices, interfaces, camera\n"
    "                            constraints and info text of a packet\n"
    "  verify PACKET             the update session's check; exit 0 when valid\n"
    "  build --define DEFINE --devices DEVICES --out PACKET\n"
    "                            write a packet from a define file and a device\n"
    "                            description (see samples/sample.devices)\n"
    "  extract PACKET DEVICE FILE\n"
    "                            write one device's image (DEVICE: name or\n"
    "                            number) in the format FILE's extension selects\n"
    "\n"
    "options: --log FILE   write the programmer log (all levels) to FILE\n"
    "         --help       this text\n"
    "exit status: 0 done, 1 failed, 2 wrong command line\n";

// Always eight upper-case hex digits after "0x", e.g. 0x1A gives "0x0000001A", so codes and flags
// line up in the text output.
std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}
// At least four hex digits, used for camera type and subtype, e.g. 0x12 gives "0x0012".
std::string hex16(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}
// Variant padded to three digits and both revisions to two, e.g. variant 7, major 1, minor 5 gives
// "007 V01.05".
std::string version_text(const DeviceVersion& v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03u V%02u.%02u", v.wVariant, v.bMajorRev, v.bMinorRev);
    return buf;
}
// A limit stored in hundredths, e.g. 1234 gives "12.34" and 105 gives "1.05"; the unset marker
// prints as "-".
std::string limit_text(std::uint16_t v) {
    if (v == kUnset16)
        return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%02u", v / 100u, v % 100u);
    return buf;
}
// Name fields need not hold a terminating NUL, so the length stops at the first NUL or at the full
// field size.
std::string field_text(const char (&f)[kDevNameSize]) {
    return std::string(f, strnlen(f, kDevNameSize));
}

/// Parsed command line: positional words and --options.
struct Args {
    // words[0] is the command and the rest are its operands, in command-line order.
    std::vector<std::string> words;
    // Each is set only when its option appeared with a value; a repeated option keeps the last
    // value.
    std::optional<std::string> define, devices, out, log;
    bool json = false;
    bool help = false;
    // Non-empty once parsing failed; run_packet_tool then ignores everything else in the struct
    // except help.
    std::string error;
};

// Options and positional words may be mixed in any order. A lone "-" counts as a word, not an
// option. Parsing stops at the first error, so later words are never seen.
Args parse_args(const std::vector<std::string>& in) {
    Args a;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::string& w = in[i];
        // Takes the next word as the option's value and advances i past it, so the value is never
        // read as a word or option itself.
        auto value = [&](std::optional<std::string>& slot) {
            if (i + 1 >= in.size()) {
                a.error = w + " needs a value";
                return;
            }
            slot = in[++i];
        };
        if (w == "--help" || w == "-h")
            a.help = true;
        else if (w == "--json")
            a.json = true;
        else if (w == "--define")
            value(a.define);
        else if (w == "--devices")
            value(a.devices);
        else if (w == "--out")
            value(a.out);
        else if (w == "--log")
            value(a.log);
        else if (w.size() > 1 && w[0] == '-')
            a.error = "unknown option " + w;
        else
            a.words.push_back(w);
        // An option missing its value at the end of the line sets error here, and the loop ends at
        // once.
        if (!a.error.empty())
            break;
    }
    return a;
}

/// The packet object with the log the command line asked for.
struct Session {
    // Declared before packet so it is destroyed after it; the packet holds the raw pointer until
    // its own destruction.
    std::unique_ptr<CProgrammerLog> log;
    CProgrammerPacket packet;
    explicit Session(const Args& a) {
        if (a.log) {
            log = std::make_unique<CProgrammerLog>(*a.log);
            // All three levels are switched on, matching "all levels" in the usage text; without
            // --log the packet gets no log at all.
            log->SetLogBits(kLogError | kLogInfo | kLogDetail);
            packet.SetLog(log.get());
        }
    }
};

// The error word is always shown in hex32 form, e.g. "error 0x00000005".
void report_error(std::ostream& err, const std::string& what, ErrorWord w) {
    err << "qvr-packet: " << what << ": error " << hex32(w) << "\n";
}

/// Checks a packet as the update session does and takes its device table.
ErrorWord load_packet(CProgrammerPacket& p, const std::string& path,
                      std::vector<CamDevDesc>* devices) {
    // The first failing step returns its error word; devices may then hold a partial table and the
    // packet's table is left untouched.
    if (const ErrorWord err = p.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY))
        return err;
    std::uint32_t count = 0;
    // Called twice: with a null buffer it only reports the device count, then a second call fills
    // a buffer of that size.
    if (const ErrorWord err = p.CheckPacketFileDevices(path.c_str(), nullptr, &count))
        return err;
    devices->assign(count, CamDevDesc{});
    if (count > 0) {
        if (const ErrorWord err = p.CheckPacketFileDevices(path.c_str(), devices->data(), &count))
            return err;
        // The second call may report fewer devices than the first, so the vector is cut to that
        // count before it is installed.
        devices->resize(count);
    }
    // Installing the packet's own table is what lets the later per-device calls (GetPacketFW,
    // LoadPacketFW) address devices by index. With zero devices the table is empty.
    return p.SetDeviceTable(devices->data(), static_cast<std::uint32_t>(devices->size()));
}

// Runs only the format check, not load_packet, so a packet with a bad device list can still pass
// here.
int cmd_verify(const Args& a, std::ostream& out, std::ostream& err) {
    if (a.words.size() != 2) {
        err << "qvr-packet: verify needs one PACKET\n";
        return kExitUsage;
    }
    Session s(a);
    const std::string& path = a.words[1];
    // A non-zero error word means invalid; zero is the only success.
    const ErrorWord w = s.packet.CheckPacketFile(path.c_str(), CHECK_OPTION_V2_ONLY);
    if (w) {
        report_error(err, path + " is not a valid packet", w);
        return kExitFailed;
    }
    out << path << ": valid\n";
    return kExitOk;
}

// Needs exactly "info PACKET". On an invalid packet it still prints file, validity and, when the
// format could be read, the format, then returns 1. On success it prints the full report as text
// or JSON.
int cmd_info(const Args& a, std::ostream& out, std::ostream& err) {
    if (a.words.size() != 2) {
        err << "qvr-packet: info needs one PACKET\n";
        return kExitUsage;
    }
    Session s(a);
    CProgrammerPacket& p = s.packet;
    const std::string& path = a.words[1];
    std::uint32_t version = 0;
    std::uint64_t data_offset = 0;
    const ErrorWord ferr = p.GetPacketFileFormat(path.c_str(), &version, &data_offset);
    std::vector<CamDevDesc> devices;
    // A format error is reported in preference to a device-table error, and in that case no format
    // number is printed because version was never filled.
    const ErrorWord check = ferr ? ferr : load_packet(p, path, &devices);
    if (check) {
        if (a.json) {
            out << "{\"file\": " << json_string(path)
                << ", \"valid\": false, \"error\": " << json_string(hex32(check));
            if (!ferr)
                out << ", \"format\": " << version;
            out << "}\n";
        } else {
            out << "file:    " << path << "\nvalid:   no (error " << hex32(check) << ")\n";
            // The format number is stored as major*100+minor, e.g. 102 prints as "1.02" and 110 as
            // "1.10".
            if (!ferr)
                out << "format:  " << version / 100 << "." << (version % 100 < 10 ? "0" : "")
                    << version % 100 << "\n";
        }
        report_error(err, path + " is not a valid packet", check);
        return kExitFailed;
    }
    // The extension block is only read after the packet passed both checks.
    auto fh = std::make_unique<FHext>();
    IF_FHext iff;
    if (const ErrorWord w = p.GetPacketFileBlocks(path.c_str(), fh.get(), &iff)) {
        report_error(err, "cannot read the extension blocks of " + path, w);
        return kExitFailed;
    }
    // Both vectors run parallel to devices. A device with no matching used entry in the entry
    // table keeps length 0.
    std::vector<DeviceVersion> versions(devices.size());
    std::vector<std::uint32_t> lengths(devices.size(), 0);
    for (std::uint32_t k = 0; k < devices.size(); ++k) {
        p.GetPacketFW(k, &versions[k]);
        for (const auto& slot : p.GetEntryTable())
            if (slot.used && slot.DevCode == devices[k].DevCode) {
                lengths[k] = slot.length;
                break;
            }
    }
    // The count read from the file is capped at the array size, so ifdesc is never indexed past
    // its end whatever the file says.
    const std::uint32_t nif = std::min<std::uint32_t>(iff.ifdesc_count, kMaxIfDesc);
    // Supplies the leading zero of a one-digit minor part, e.g. 5 becomes "05".
    const char* fmt_minor = version % 100 < 10 ? "0" : "";

    if (a.json) {
        out << "{\n  \"file\": " << json_string(path) << ",\n  \"valid\": true,\n  \"format\": \""
            << version / 100 << "." << fmt_minor << version % 100
            << "\",\n  \"data_offset\": " << data_offset
            << ",\n  \"serialnumber\": " << fh->serialnumber
            << ",\n  \"camera_variant\": " << fh->camera_variant << ",\n  \"cam_types\": [";
        bool first = true;
        // Unset camera types are skipped, so the array holds only the pairs that constrain the
        // camera.
        for (const CamTypePair& c : fh->cam_types) {
            if (c.camtype == kUnset16)
                continue;
            out << (first ? "" : ", ") << "{\"camtype\": " << c.camtype << ", \"subtype\": "
                << (c.subtype == kUnset16 ? std::string("null") : std::to_string(c.subtype)) << "}";
            first = false;
        }
        out << "],\n  \"timing\": {\"reboot_prewait\": " << fh->reboot_prewait
            << ", \"reconnect_timeout\": " << fh->reconnect_timeout
            << ", \"open_timeout\": " << fh->open_timeout
            << ", \"close_timeout\": " << fh->close_timeout
            << ", \"flash_write_timeout\": " << fh->flash_write_timeout
            << ", \"flash_read_timeout\": " << fh->flash_read_timeout
            << ", \"eeprom_write_timeout\": " << fh->eeprom_write_timeout
            << ", \"eeprom_read_timeout\": " << fh->eeprom_read_timeout << "},\n  \"devices\": [";
        for (std::size_t k = 0; k < devices.size(); ++k) {
            const CamDevDesc& d = devices[k];
            const DeviceVersion& v = versions[k];
            out << (k ? "," : "") << "\n    {\"name\": " << json_string(field_text(d.name))
                << ", \"dev_index\": " << d.dev_index
                << ", \"devcode\": " << json_string(hex32(d.DevCode))
                << ", \"flags\": " << json_string(hex32(d.UpdateFlags))
                << ", \"flag_names\": " << json_string(update_flag_names(d.UpdateFlags))
                << ", \"flags2\": " << d.UpdateFlags2 << ", \"erase_time\": " << d.erase_time
                << ", \"start_addr\": " << d.start_addr << ", \"end_addr\": " << d.end_addr
                << ", \"addr_offset\": " << d.addr_offset
                << ", \"version\": {\"major\": " << unsigned(v.bMajorRev)
                << ", \"minor\": " << unsigned(v.bMinorRev) << ", \"variant\": " << v.wVariant
                << "}, \"length\": " << lengths[k];
            // camversion_list is indexed by the device's dev_index, not by its position in the
            // table. An index outside the engine's range gets no "limits" key rather than an
            // out-of-bounds read.
            if (d.dev_index < CProgrammerPacket::kMaxDevices) {
                const CamVersionLimits& l = fh->camversion_list[d.dev_index];
                // Order in the JSON array: upgrade min/max, downgrade min/max, variant min/max,
                // raw hundredths with null for unset.
                const std::uint16_t lim[6] = {l.min_version_up,   l.max_version_up,
                                              l.min_version_down, l.max_version_down,
                                              l.min_variant,      l.max_variant};
                out << ", \"limits\": [";
                for (int i = 0; i < 6; ++i)
                    out << (i ? ", " : "")
                        << (lim[i] == kUnset16 ? std::string("null") : std::to_string(lim[i]));
                out << "]";
            }
            out << "}";
        }
        out << "\n  ],\n  \"interfaces\": [";
        for (std::uint32_t i = 0; i < nif; ++i) {
            const PacketIfDesc& d = iff.ifdesc[i];
            out << (i ? "," : "") << "\n    {\"interfacetype\": " << d.interfacetype
                << ", \"boardtype\": " << d.boardtype << ", \"boardmask\": " << d.boardmask
                << ", \"AuxBoardNumFlag\": " << d.AuxBoardNumFlag
                << ", \"OpenStructVal\": " << d.OpenStructVal
                << ", \"Flag_AND_mask\": " << json_string(hex32(d.Flag_AND_mask))
                << ", \"Flag_OR_mask\": " << json_string(hex32(d.Flag_OR_mask)) << "}";
        }
        out << "\n  ],\n  \"info\": " << json_string(fh->infotxt) << "\n}\n";
        return kExitOk;
    }

    out << "file:          " << path << "\n"
        << "valid:         yes\n"
        << "format:        " << version / 100 << "." << fmt_minor << version % 100
        << " (data offset " << data_offset << ")\n"
        << "serial number: "
        << (fh->serialnumber == -1 ? std::string("any") : std::to_string(fh->serialnumber)) << "\n"
        << "camera types: ";
    bool any_type = false;
    for (const CamTypePair& c : fh->cam_types) {
        if (c.camtype == kUnset16)
            continue;
        out << " " << hex16(c.camtype) << "/"
            << (c.subtype == kUnset16 ? std::string("any") : hex16(c.subtype));
        any_type = true;
    }
    // With no set type the line reads "camera types:  any".
    out << (any_type ? "" : " any") << "\n";
    out << "timing:        reboot_prewait " << fh->reboot_prewait << " s, reconnect "
        << fh->reconnect_timeout << " s, open/close " << fh->open_timeout << "/"
        << fh->close_timeout << " ms, flash write/read " << fh->flash_write_timeout << "/"
        << fh->flash_read_timeout << " ms, eeprom write/read " << fh->eeprom_write_timeout << "/"
        << fh->eeprom_read_timeout << " ms\n";
    out << "devices:       " << devices.size() << "\n";
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const CamDevDesc& d = devices[k];
        char line[256];
        // The line buffer holds 256 bytes; snprintf truncates anything longer. Fields are padded
        // so the device columns line up.
        std::snprintf(line, sizeof line,
                      "  %zu %-15s dev_index %-3u devcode %s  range 0x%X-0x%X offset 0x%X  version "
                      "%s  length %u\n",
                      k, field_text(d.name).c_str(), d.dev_index, hex32(d.DevCode).c_str(),
                      d.start_addr, d.end_addr, d.addr_offset, version_text(versions[k]).c_str(),
                      lengths[k]);
        out << line << "      flags " << hex32(d.UpdateFlags) << " ("
            << update_flag_names(d.UpdateFlags) << ")";
        // The second flag word is printed only when it is non-zero.
        if (d.UpdateFlags2)
            out << " flags2 " << hex32(d.UpdateFlags2);
        out << ", erase " << d.erase_time << " s";
        // Same bounds rule as in the JSON branch: limits are shown only for a dev_index inside the
        // engine's range.
        if (d.dev_index < CProgrammerPacket::kMaxDevices) {
            const CamVersionLimits& l = fh->camversion_list[d.dev_index];
            out << "\n      camera versions: upgrade " << limit_text(l.min_version_up) << ".."
                << limit_text(l.max_version_up) << ", downgrade " << limit_text(l.min_version_down)
                << ".." << limit_text(l.max_version_down) << ", variants "
                << (l.min_variant == kUnset16 ? std::string("-") : std::to_string(l.min_variant))
                << ".."
                << (l.max_variant == kUnset16 ? std::string("-") : std::to_string(l.max_variant));
        }
        out << "\n";
    }
    // Prints the capped count nif, not the raw count from the file.
    out << "interfaces:    " << nif << "\n";
    for (std::uint32_t i = 0; i < nif; ++i) {
        const PacketIfDesc& d = iff.ifdesc[i];
        out << "  type " << d.interfacetype << " boardtype " << d.boardtype << " boardmask "
            << hex32(d.boardmask) << " aux " << hex32(d.AuxBoardNumFlag) << " open "
            << hex32(d.OpenStructVal) << " flags AND " << hex32(d.Flag_AND_mask) << " OR "
            << hex32(d.Flag_OR_mask) << "\n";
    }
    out << "info:          " << fh->infotxt << "\n";
    return kExitOk;
}

// Needs exactly the word "build" plus all three options. It loads every image into the packet
// before writing and fails on the first image that cannot be loaded.
int cmd_build(const Args& a, std::ostream& out, std::ostream& err) {
    if (a.words.size() != 1 || !a.define || !a.devices || !a.out) {
        err << "qvr-packet: build needs --define DEFINE --devices DEVICES --out PACKET\n";
        return kExitUsage;
    }
    // The device description is read with a cap of 1 MiB (1024*1024 bytes); a larger or unreadable
    // file gives exit 1.
    const auto text = platform::read_file(*a.devices, 1024 * 1024);
    if (!text) {
        err << "qvr-packet: cannot read " << *a.devices << "\n";
        return kExitFailed;
    }
    DeviceList list;
    std::string why;
    // The folder holding the devices file is passed along as the base for the paths inside it.
    if (!parse_device_list(*text, platform::parent_folder(*a.devices), &list, &why)) {
        err << "qvr-packet: " << *a.devices << ": " << why << "\n";
        return kExitFailed;
    }
    Session s(a);
    CProgrammerPacket& p = s.packet;
    std::vector<CamDevDesc> table;
    // The table order follows the devices file, and buffer k below is device k of that table.
    for (const DeviceEntry& d : list.devices)
        table.push_back(d.desc);
    p.SetDeviceTable(table.data(), static_cast<std::uint32_t>(table.size()));
    p.SetTimingValues(list.timing);
    std::vector<std::int32_t> order;
    for (std::uint32_t k = 0; k < list.devices.size(); ++k) {
        const DeviceEntry& d = list.devices[k];
        // An image load failure reports the packet's own problem text when it has one, e.g.
        // "cannot load image a.hex of device FPGA (...)".
        if (const ErrorWord w = p.LoadImageFile(k, d.image.c_str())) {
            std::string what =
                "cannot load image " + d.image + " of device " + field_text(d.desc.name);
            if (!p.GetImageFileProblem().empty())
                what += " (" + p.GetImageFileProblem() + ")";
            report_error(err, what, w);
            return kExitFailed;
        }
        order.push_back(static_cast<std::int32_t>(k));
    }
    // The order list names buffers by index and ends with -1, which marks the end for
    // WritePacketFile.
    order.push_back(-1);
    if (const ErrorWord w = p.WritePacketFile(order.data(), a.out->c_str(), a.define->c_str())) {
        report_error(err, "cannot write " + *a.out + " from " + *a.define, w);
        return kExitFailed;
    }
    // What was written must pass the session's check.
    if (const ErrorWord w = p.CheckPacketFile(a.out->c_str(), CHECK_OPTION_V2_ONLY)) {
        report_error(err, *a.out + " was written but does not pass the check", w);
        return kExitFailed;
    }
    out << "wrote " << *a.out << " with " << list.devices.size() << " devices\n";
    // Version and length come from the loaded buffers, so they show what was actually written.
    for (std::uint32_t k = 0; k < list.devices.size(); ++k)
        out << "  " << field_text(list.devices[k].desc.name) << ": " << list.devices[k].image
            << ", " << version_text(p.GetBufferVersion(k)) << ", " << p.GetDataLength(k)
            << " bytes\n";
    return kExitOk;
}

// DEVICE is tried first as a device name, then as a decimal index into the packet's table.
int cmd_extract(const Args& a, std::ostream& out, std::ostream& err) {
    if (a.words.size() != 4) {
        err << "qvr-packet: extract needs PACKET DEVICE FILE\n";
        return kExitUsage;
    }
    const std::string& path = a.words[1];
    const std::string& which = a.words[2];
    const std::string& file = a.words[3];
    Session s(a);
    CProgrammerPacket& p = s.packet;
    std::vector<CamDevDesc> devices;
    // load_packet must succeed first, because LoadPacketFW below addresses the device table it
    // installs.
    if (const ErrorWord w = load_packet(p, path, &devices)) {
        report_error(err, path + " is not a valid packet", w);
        return kExitFailed;
    }
    std::optional<std::uint32_t> k;
    // No break: when several devices share the name, the last one wins. A name match also beats
    // the numeric reading, so a device named "2" is chosen over index 2.
    for (std::uint32_t i = 0; i < devices.size(); ++i)
        if (field_text(devices[i].name) == which)
            k = i;
    if (!k) {
        // Only a decimal number below the device count is accepted, e.g. "1" in a two-device
        // packet selects the second device.
        if (const auto n = parse_uint(which, 10); n && *n < devices.size())
            k = static_cast<std::uint32_t>(*n);
    }
    if (!k) {
        err << "qvr-packet: no device " << which << " in " << path << " (devices:";
        for (const CamDevDesc& d : devices)
            err << " " << field_text(d.name);
        err << ")\n";
        return kExitFailed;
    }
    // A table index at or beyond kMaxDevices has no buffer in the packet object, so the command
    // stops before loading.
    if (*k >= CProgrammerPacket::kMaxDevices) {
        err << "qvr-packet: device " << which << " is beyond the engine's 32 device buffers\n";
        return kExitFailed;
    }
    // The image goes into buffer k, and SaveImageFile writes that same buffer in the format the
    // file's extension selects.
    if (const ErrorWord w = p.LoadPacketFW(*k, path.c_str())) {
        report_error(err, "cannot read the image of " + which, w);
        return kExitFailed;
    }
    if (const ErrorWord w = p.SaveImageFile(*k, file.c_str())) {
        report_error(err, "cannot write " + file, w);
        return kExitFailed;
    }
    out << "wrote " << file << ": " << field_text(devices[*k].name) << ", "
        << version_text(p.GetBufferVersion(*k)) << ", " << p.GetDataLength(*k) << " bytes\n";
    return kExitOk;
}

} // namespace

// Help wins over a parse error and over a missing command, e.g. "info --bogus --help" prints the
// usage and returns 0. An unknown command prints the usage on err and returns 2.
int run_packet_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const Args a = parse_args(args);
    if (a.help) {
        out << kUsage;
        return kExitOk;
    }
    if (!a.error.empty()) {
        err << "qvr-packet: " << a.error << "\n" << kUsage;
        return kExitUsage;
    }
    if (a.words.empty()) {
        err << kUsage;
        return kExitUsage;
    }
    const std::string& cmd = a.words[0];
    if (cmd == "info")
        return cmd_info(a, out, err);
    if (cmd == "verify")
        return cmd_verify(a, out, err);
    if (cmd == "build")
        return cmd_build(a, out, err);
    if (cmd == "extract")
        return cmd_extract(a, out, err);
    err << "qvr-packet: unknown command " << cmd << "\n" << kUsage;
    return kExitUsage;
}

} // namespace qvr::tool
