/*
 * Reads the grabbers, ports and cameras from the shared device-control block and formats them as
 * text or JSON. read_devices opens the device-control object and runs the master discovery when
 * this process holds the only instance. It then copies the shared block once the copy is not
 * marked as changing, and hands the copy to collect_devices. collect_devices turns the raw records
 * into GrabberEntry, PortEntry and CameraEntry values. Both formatters print the same DeviceList,
 * and both leave the cameras out when the block's flags say no camera tables are held.
 */
#include "tools/qvr-clhs/device_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "clhs/api/master_discovery.h"
#include "common/number.h"
#include "common/qvr_error.h"
#include "platform/clock.h"
#include "platform/shared_memory.h"

namespace qvr::clhs_tool {

using namespace qvr::clhs;

namespace {

// The wait between copies while the block's tables are marked as changing.
constexpr std::uint32_t kBusyPollMs = 100;

// Fixed-size fields may lack a terminating zero; strnlen keeps the read inside the field.
std::string field(const char* text, std::size_t size) {
    return std::string(text, strnlen(text, size));
}

// Trims only spaces; a string made only of spaces becomes empty.
std::string trim(std::string s) {
    const auto first = s.find_first_not_of(' ');
    const auto last = s.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// A pair outside the block's grabber and port arrays is treated as unassigned everywhere in this
// file.
bool valid_pair(const grabber_port_pair& p) {
    return p.grabber >= 0 && p.grabber < MAX_GRABBER_NUM && p.port >= 0 &&
           p.port < MAX_GRABBER_PORTS;
}

struct FlagName {
    std::uint32_t bit;
    const char* name;
};
// Flag names come out in this table's order, not in bit order.
constexpr FlagName kPortFlags[] = {
    {DC_GRABBER_PORT_FLAG_PRESENT, "present"},
    {DC_GRABBER_PORT_FLAG_ENABLE, "enabled"},
    {DC_GRABBER_PORT_FLAG_CONNECTED, "connected"},
    {DC_GRABBER_PORT_FLAG_MASTER, "master"},
    {DC_GRABBER_PORT_FLAG_ASSIGNED, "assigned"},
    {DC_GRABBER_PORT_FLAG_USED, "used"},
    {DC_GRABBER_PORT_FLAG_LOCKED, "locked"},
    {DC_GRABBER_PORT_FLAG_SINGLE, "single"},
    {DC_GRABBER_PORT_FLAG_SAME_GRABBER, "same-grabber"},
};

std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

// For example, 1 gives "1 grabber" and 0 gives "0 grabbers".
std::string plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Joins the set flags in a fixed order, for example "lost, open by process 1234". The state is
// "free" only when none of the four flags is set.
std::string camera_state(const CameraEntry& c) {
    std::string state;
    if (c.flags & CAMERA_LOST)
        state = "lost";
    if (c.flags & CAMERA_MASTER_LOST)
        state += std::string(state.empty() ? "" : ", ") + "master port lost";
    if (c.flags & CAMERA_SLAVE_LOST)
        state += std::string(state.empty() ? "" : ", ") + "slave port lost";
    if (c.flags & CAMERA_USED_FROM_APP)
        state += std::string(state.empty() ? "" : ", ") + "open by process " +
                 std::to_string(c.user_process);
    return state.empty() ? "free" : state;
}

// The index into config_ports is the configuration number. For example, actual 1, selected -1 and
// ports {2, 4} give "actual 1 (4 ports), selected none, list 0:2, 1:4 (configuration:ports)". An
// out-of-range or zero entry adds no port count.
std::string config_text(const CameraEntry& c) {
    auto ports_of = [&](int index) -> std::string {
        if (index < 0 || index >= static_cast<int>(c.config_ports.size()) ||
            c.config_ports[static_cast<std::size_t>(index)] == 0)
            return "";
        return " (" + plural(c.config_ports[static_cast<std::size_t>(index)], "port", "ports") +
               ")";
    };
    std::string s = "actual " + std::to_string(c.actual_config) + ports_of(c.actual_config);
    s += ", selected " + (c.selected_config < 0
                              ? std::string("none")
                              : std::to_string(c.selected_config) + ports_of(c.selected_config));
    std::string list;
    for (std::size_t k = 0; k < c.config_ports.size(); ++k) {
        if (c.config_ports[k] == 0)
            continue;
        list += (list.empty() ? "" : ", ") + std::to_string(k) + ":" +
                std::to_string(c.config_ports[k]);
    }
    return s + ", list " + (list.empty() ? "empty" : list + " (configuration:ports)");
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

// The first mask that matches, in this fixed order, wins; "unknown" when none matches.
std::string grabber_vendor(std::uint32_t type) {
    if (type & GRABBER_MASK_SISO)
        return "Silicon Software";
    if (type & GRABBER_MASK_KAYA)
        return "KAYA";
    if (type & GRABBER_MASK_DALSA)
        return "Teledyne DALSA";
    return "unknown";
}

std::vector<std::string> port_flag_names(std::uint32_t flags) {
    std::vector<std::string> names;
    for (const FlagName& f : kPortFlags)
        if (flags & f.bit)
            names.push_back(f.name);
    return names;
}

// collect_devices reads the camera tables only when the block is flagged as master or as having
// its ports assigned. Otherwise cameras_valid is false and the camera list stays empty.
DeviceList collect_devices(const dc_block& block) {
    DeviceList list;
    list.block_flags = block.header.dc_flags;
    list.cameras_valid = (block.header.dc_flags & (DC_FLAG_MASTER | DC_FLAG_PORTS_ASSIGNED)) != 0;

    if (list.cameras_valid) {
        for (int c = 0; c < MAX_CAMERA_NUM; ++c) {
            const camera_struct& cam = block.camera[c];
            // Skips records with no connected ports and no qvr number.
            if (cam.connected_ports <= 0 && cam.qvr_number == kNoQvrNumber)
                continue;
            CameraEntry e;
            e.record = c;
            // -1 stands for no number here, and for no selected configuration below.
            e.number = cam.qvr_number == kNoQvrNumber ? -1 : cam.qvr_number;
            e.flags = cam.cam_flags;
            e.user_process = cam.user_process_id;
            e.connected_ports = cam.connected_ports;
            e.acquire_ports = cam.acquire_ports;
            e.selected_config = cam.selected_config == kNoConfig ? -1 : cam.selected_config;
            e.sensor_width = cam.sensor_width;
            e.sensor_height = cam.sensor_height;
            e.bits_per_pixel = cam.bits_per_pixel;
            // There is one entry per assignment slot, so entry k stays camera port k. An invalid
            // pair becomes a default CameraPort.
            for (const grabber_port_pair& p : cam.grabber_port_assign)
                e.ports.push_back(valid_pair(p) ? CameraPort{p.grabber, p.port} : CameraPort{});
            // Vendor, model, serial and configuration come from the grabber port in slot 0. If
            // slot 0 is invalid they keep their defaults.
            const grabber_port_pair& m = cam.grabber_port_assign[0];
            if (valid_pair(m)) {
                const grabber_port_struct& mp = block.grabber[m.grabber].port[m.port];
                e.vendor = field(mp.vendor, sizeof mp.vendor);
                e.model = field(mp.model, sizeof mp.model);
                e.serial = field(mp.serial, sizeof mp.serial);
                e.available_ports = mp.avail_ports;
                e.actual_config = mp.actual_config;
                // A non-zero entry gives its low three bits plus one as a port count; for example,
                // 0x3 gives 4 and 0x8 gives 1, and 0 stays 0. Trailing zeros are then dropped.
                for (std::uint64_t entry : mp.config_list)
                    e.config_ports.push_back(entry == 0 ? 0 : static_cast<int>(entry & 7) + 1);
                while (!e.config_ports.empty() && e.config_ports.back() == 0)
                    e.config_ports.pop_back();
            }
            list.cameras.push_back(std::move(e));
        }
    }

    for (int g = 0; g < MAX_GRABBER_NUM; ++g) {
        const grabber_struct& rec = block.grabber[g];
        // A grabber_type of 0 marks an unused record, which is skipped.
        if (rec.grabber_type == 0)
            continue;
        GrabberEntry e;
        e.index = g;
        e.type = rec.grabber_type;
        e.vendor = grabber_vendor(rec.grabber_type);
        e.board_number = rec.board_number;
        const std::string name = field(rec.name, sizeof rec.name);
        // The name is split at "SNr.:"; for example, "Board A SNr.: 1234" gives the name "Board A"
        // and serial 1234. With no marker, or with text that is not a number, there is no serial,
        // and the text format prints "not opened".
        const auto sn = name.find("SNr.:");
        e.name = trim(name.substr(0, sn));
        if (sn != std::string::npos)
            if (const auto v = parse_uint(trim(name.substr(sn + 5)), 10, 0xFFFFFFFFu))
                e.serial = static_cast<std::uint32_t>(*v);
        // A negative or too large port_num is clamped to the bounds of the port array.
        const int ports = std::clamp(rec.port_num, 0, MAX_GRABBER_PORTS);
        for (int p = 0; p < ports; ++p) {
            const grabber_port_struct& port = rec.port[p];
            PortEntry pe;
            pe.index = p;
            pe.flags = port.flags;
            // port_id is read only for a connected port; otherwise it keeps its default.
            if (port.flags & DC_GRABBER_PORT_FLAG_CONNECTED)
                pe.port_id = port.port_id;
            // Scans every camera's assignments; if several match, the last one wins. Cameras
            // without a number are never linked, and no port shows a camera while cameras_valid is
            // false.
            for (const CameraEntry& c : list.cameras)
                for (const CameraPort& cp : c.ports)
                    if (cp.grabber == g && cp.port == p && c.number >= 0)
                        pe.camera = c.number;
            e.ports.push_back(pe);
        }
        list.grabbers.push_back(std::move(e));
    }
    return list;
}

std::string format_devices_text(const DeviceList& list) {
    std::string out = plural(static_cast<int>(list.grabbers.size()), "grabber", "grabbers") + "\n";
    for (const GrabberEntry& g : list.grabbers) {
        out += "  grabber " + std::to_string(g.index) + "  " + g.vendor + "  " +
               (g.name.empty() ? "(no name)" : g.name);
        out += g.serial ? "  serial " + std::to_string(*g.serial) : std::string("  not opened");
        out += "\n";
        for (const PortEntry& p : g.ports) {
            char head[64];
            // The connection state is padded to 13 columns so the following columns line up.
            std::snprintf(head, sizeof head, "    port %d  %-13s  ", p.index,
                          (p.flags & DC_GRABBER_PORT_FLAG_CONNECTED) ? "connected"
                                                                     : "not connected");
            out += head;
            std::string who = p.camera >= 0 ? "camera " + std::to_string(p.camera) : "";
            if (p.port_id >= 0)
                who += std::string(who.empty() ? "" : ", ") + "camera port " +
                       std::to_string(p.port_id);
            char who_col[40];
            // The camera column is padded to 26 characters; snprintf cuts longer text at 39.
            std::snprintf(who_col, sizeof who_col, "%-26s", who.c_str());
            out += who_col;
            std::string names;
            for (const std::string& n : port_flag_names(p.flags))
                names += (names.empty() ? "" : " ") + n;
            out += "flags " + hex(p.flags, 3) + (names.empty() ? "" : " (" + names + ")") + "\n";
        }
    }
    // Without camera tables, only the grabbers and a hint are printed.
    if (!list.cameras_valid) {
        out += "cameras unknown: no process holds the camera tables (open a camera, or start "
               "qvr_clhs_mgr)\n";
        return out;
    }
    out += plural(static_cast<int>(list.cameras.size()), "camera", "cameras") + "\n";
    for (const CameraEntry& c : list.cameras) {
        out += "  camera " + (c.number >= 0 ? std::to_string(c.number) : std::string("-")) + "  " +
               c.vendor + " " + c.model + "  serial " + c.serial + "\n";
        std::string ports;
        // Each assigned camera port prints as "k->grabber.port"; unassigned slots are skipped.
        for (std::size_t k = 0; k < c.ports.size(); ++k) {
            if (c.ports[k].grabber < 0)
                continue;
            ports += (ports.empty() ? "" : ", ") + std::to_string(k) + "->" +
                     std::to_string(c.ports[k].grabber) + "." + std::to_string(c.ports[k].port);
        }
        out += "    ports          " + (ports.empty() ? std::string("none") : ports) +
               " (camera port->grabber.port), " + std::to_string(c.acquire_ports) +
               " acquiring of " + std::to_string(c.available_ports) + "\n";
        out += "    configuration  " + config_text(c) + "\n";
        out += "    geometry       " + std::to_string(c.sensor_width) + " x " +
               std::to_string(c.sensor_height) + " sensor, " + std::to_string(c.bits_per_pixel) +
               " bits per pixel\n";
        out += "    state          " + camera_state(c) + "\n";
    }
    return out;
}

// Hand-built JSON with unknown values as null. An empty array closes on the same line, and
// block_flags and all flags are decimal.
std::string format_devices_json(const DeviceList& list) {
    std::string out =
        "{\n  \"block_flags\": " + std::to_string(list.block_flags) + ",\n  \"grabbers\": [";
    for (std::size_t i = 0; i < list.grabbers.size(); ++i) {
        const GrabberEntry& g = list.grabbers[i];
        out += std::string(i ? "," : "") + "\n    {\"index\": " + std::to_string(g.index) +
               ", \"vendor\": " + json_string(g.vendor) + ", \"type\": " + std::to_string(g.type) +
               ", \"name\": " + json_string(g.name) +
               ", \"serial\": " + (g.serial ? std::to_string(*g.serial) : std::string("null")) +
               ", \"board\": " + std::to_string(g.board_number) + ", \"ports\": [";
        for (std::size_t k = 0; k < g.ports.size(); ++k) {
            const PortEntry& p = g.ports[k];
            std::string names;
            for (const std::string& n : port_flag_names(p.flags))
                names += (names.empty() ? "" : ", ") + json_string(n);
            out += std::string(k ? "," : "") + "\n      {\"index\": " + std::to_string(p.index) +
                   ", \"connected\": " +
                   ((p.flags & DC_GRABBER_PORT_FLAG_CONNECTED) ? "true" : "false") +
                   ", \"flags\": " + std::to_string(p.flags) + ", \"flag_names\": [" + names +
                   "], \"camera\": " + (p.camera >= 0 ? std::to_string(p.camera) : "null") +
                   ", \"camera_port\": " + (p.port_id >= 0 ? std::to_string(p.port_id) : "null") +
                   "}";
        }
        out += g.ports.empty() ? "]}" : "\n    ]}";
    }
    out += list.grabbers.empty() ? "]" : "\n  ]";
    if (!list.cameras_valid)
        return out + ",\n  \"cameras\": null\n}\n";
    out += ",\n  \"cameras\": [";
    for (std::size_t i = 0; i < list.cameras.size(); ++i) {
        const CameraEntry& c = list.cameras[i];
        std::string ports;
        // Unassigned slots stay in the array as null, so the array index is the camera port
        // number.
        for (std::size_t k = 0; k < c.ports.size(); ++k)
            ports += std::string(k ? ", " : "") +
                     (c.ports[k].grabber < 0
                          ? std::string("null")
                          : "{\"grabber\": " + std::to_string(c.ports[k].grabber) +
                                ", \"port\": " + std::to_string(c.ports[k].port) + "}");
        std::string configs;
        for (std::size_t k = 0; k < c.config_ports.size(); ++k)
            configs += std::string(k ? ", " : "") + std::to_string(c.config_ports[k]);
        out += std::string(i ? "," : "") +
               "\n    {\"number\": " + (c.number >= 0 ? std::to_string(c.number) : "null") +
               ", \"record\": " + std::to_string(c.record) +
               ", \"vendor\": " + json_string(c.vendor) + ", \"model\": " + json_string(c.model) +
               ", \"serial\": " + json_string(c.serial) + ",\n     \"ports\": [" + ports +
               "], \"connected_ports\": " + std::to_string(c.connected_ports) +
               ", \"acquire_ports\": " + std::to_string(c.acquire_ports) +
               ", \"available_ports\": " + std::to_string(c.available_ports) +
               ",\n     \"actual_config\": " + std::to_string(c.actual_config) +
               ", \"selected_config\": " +
               (c.selected_config >= 0 ? std::to_string(c.selected_config) : "null") +
               ", \"config_ports\": [" + configs +
               "],\n     \"sensor_width\": " + std::to_string(c.sensor_width) +
               ", \"sensor_height\": " + std::to_string(c.sensor_height) +
               ", \"bits_per_pixel\": " + std::to_string(c.bits_per_pixel) +
               ", \"flags\": " + std::to_string(c.flags) +
               ", \"lost\": " + ((c.flags & CAMERA_LOST) ? "true" : "false") +
               ", \"open_by_process\": " +
               ((c.flags & CAMERA_USED_FROM_APP) ? std::to_string(c.user_process) : "null") + "}";
    }
    out += list.cameras.empty() ? "]" : "\n  ]";
    return out + "\n}\n";
}

// A failed open returns at once without close. After a successful open, close runs on every path.
std::uint32_t read_devices(Cqvr_clhs_dc& dc, DeviceList* list, std::uint32_t busy_wait_ms) {
    std::uint32_t word = dc.open();
    if (word != QVR_NOERROR)
        return word;
    // Discovery runs only in the master process, and only when its open count shows no other
    // instance.
    if (dc.is_master() != 0 && dc.get_instance_open_count() <= 1) {
        // The discovery an open runs in the process that created the block,
        // so that the cameras get their numbers and configurations; its
        // first failed step is the answer.
        const DiscoveryRun run = run_master_discovery(dc);
        // The first failing step, in the order grabbers, cameras, count, gives the result.
        word = run.grabber_result != QVR_NOERROR  ? run.grabber_result
               : run.camera_result != QVR_NOERROR ? run.camera_result
                                                  : run.count_result;
    }
    if (word == QVR_NOERROR) {
        // One copy of the block, taken while no discovery rewrites it.
        platform::SharedMemory shm =
            platform::SharedMemory::open_existing(kDcBlockName, kDcBlockSize);
        if (!shm.valid()) {
            word = clhs_error(QVR_ERROR_NOT_INITIALIZED);
        } else {
            auto copy = std::make_unique<dc_block>();
            const std::uint32_t start = platform::tick_count();
            // Copies the whole block until a copy lacks the changing flag. The wait is counted
            // from the first copy; for example, a busy_wait_ms of 1000 allows about ten retries
            // before the result becomes device-busy.
            for (;;) {
                std::memcpy(copy.get(), shm.data(), sizeof(dc_block));
                if ((copy->header.dc_flags & DC_FLAGS_TABLES_CHANGING) == 0)
                    break;
                if (platform::ticks_since(start) >= busy_wait_ms) {
                    word = QVR_ERROR_DRIVER_DEVICEBUSY;
                    break;
                }
                platform::sleep_ms(kBusyPollMs);
            }
            // *list is written only on success and is left untouched otherwise.
            if (word == QVR_NOERROR)
                *list = collect_devices(*copy);
        }
    }
    // This close matches the open at the top.
    dc.close();
    return word;
}

} // namespace qvr::clhs_tool
