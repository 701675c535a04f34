// Scripted stand-ins for what qvr-clhs reaches in jov_clhs: a device-control
// object that records the calls made on it, and a library whose cameras
// answer telegrams from tables and fill image buffers as a test says. They
// keep the library's rules the tool relies on: the checksum written into the
// caller's request, the answer copied without its checksum byte, error
// answers copied and their camera code returned, buffers finished in queue
// order with the status written before the event is set, and everything
// still queued given back cancelled by Cancel_Images.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/qvr_error.h"
#include "common/qvr_telegram.h"
#include "tools/qvr-clhs/clhs_api.h"

namespace qvr::clhs_tool {

// Device-control object whose discovery and configuration calls are appended to `calls` in order,
// while the plain queries answer 0 and go unrecorded; a test sets master, the failure words and
// block to steer read_devices.
class FakeDc : public clhs::Cqvr_clhs_dc {
public:
    std::vector<std::string> calls;
    // What is_master returns; 1 makes read_devices run discovery, 0 makes it only read the block.
    int master = 1;
    int instances = 1;
    // Returned by open(); the failure test expects no close call after a nonzero word.
    ErrorWord open_word = 0;
    // Returned by the no-argument find_clhs_grabber, which read_devices calls during discovery.
    ErrorWord grabber_word = 0;
    clhs::dc_block* block = nullptr; // the records get_camera_port and the lookups read

    ErrorWord open() override { return note("open", open_word); }
    ErrorWord close() override { return note("close", 0); }
    int get_open_count() override { return 1; }
    int decrement_open_count() override { return 1; }
    int is_master() override { return master; }
    int get_instance_open_count() override { return instances; }
    ErrorWord grabbercount(int* n) override { return count("grabbercount", n); }
    ErrorWord get_grabber_ports(int, int*) override { return 0; }
    ErrorWord get_grabber_name(int, char*, int) override { return 0; }
    ErrorWord get_port_flags(int, int, int*) override { return 0; }
    ErrorWord portcount(int* n) override { return count("portcount", n); }
    ErrorWord mastercount(int* n) override { return count("mastercount", n); }
    ErrorWord cameracount(int* n) override { return count("cameracount", n); }
    std::uint32_t set_driver_flags(std::uint32_t) override { return 0; }
    std::uint32_t set_block_flags(std::uint32_t) override { return 0; }
    std::uint32_t clear_block_flags(std::uint32_t) override { return 0; }
    ErrorWord get_camera_info(int, int, char*, int) override { return 0; }
    ErrorWord get_camera_bootreg(clhs::grabber_port_struct*) override { return 0; }
    ErrorWord check_port_connection(int, int, int*) override { return 0; }
    ErrorWord enable_port(int, int, int) override { return 0; }
    // The overloads with an argument record a different name from those without, so a test can
    // tell which one the tool called.
    ErrorWord find_clhs_grabber(int) override { return note("find_clhs_grabber(mask)", 0); }
    ErrorWord find_clhs_grabber() override { return note("find_clhs_grabber", grabber_word); }
    ErrorWord reset_clhs_camera() override { return 0; }
    ErrorWord find_clhs_camera(int) override { return note("find_clhs_camera(mode)", 0); }
    ErrorWord find_clhs_camera() override { return note("find_clhs_camera", 0); }
    ErrorWord assign_camera_ports(int) override { return note("assign_camera_ports", 0); }
    ErrorWord release_camera_ports(int, const clhs::grabber_port_pair*) override { return 0; }
    ErrorWord config_autoselect(int c) override {
        return note("autoselect " + std::to_string(c), 0);
    }
    ErrorWord config_autoselect() override { return note("autoselect all", 0); }
    ErrorWord config_lldevice_select(int c) override {
        return note("lldevice_select " + std::to_string(c), 0);
    }
    ErrorWord config_lldevice_select() override { return note("lldevice_select all", 0); }
    ErrorWord config_clhs_camera(int c) override { return note("config " + std::to_string(c), 0); }
    ErrorWord config_clhs_camera() override { return note("config all", 0); }
    ErrorWord scan_camera() override { return note("scan_camera", 0); }
    std::uint32_t get_actual_config(int) override { return 0; }
    std::uint32_t get_selected_config(int) override { return 0; }
    ErrorWord set_selected_config(int, int) override { return 0; }
    clhs::camera_struct* get_camera(int) override { return nullptr; }
    // Finds the first camera record with connected ports and the given number, so a lost camera
    // with 0 connected ports is not found.
    clhs::camera_struct* get_camera_from_qvrnumber(int number) override {
        if (block == nullptr)
            return nullptr;
        for (clhs::camera_struct& c : block->camera)
            if (c.connected_ports > 0 && c.qvr_number == number)
                return &c;
        return nullptr;
    }
    // `camera` is a record index, not a camera number; returns the grabber port of assign pair n,
    // or null when the camera has no connected ports or the pair names no grabber.
    clhs::grabber_port_struct* get_camera_port(int camera, int n) override {
        if (block == nullptr)
            return nullptr;
        const clhs::grabber_port_pair p = block->camera[camera].grabber_port_assign[n];
        if (block->camera[camera].connected_ports == 0 || p.grabber < 0)
            return nullptr;
        return &block->grabber[p.grabber].port[p.port];
    }
    int read_port_link(int, int) override { return -1; }

private:
    ErrorWord note(const std::string& call, ErrorWord word) {
        calls.push_back(call);
        return word;
    }
    // Every count query reports 2 and succeeds.
    ErrorWord count(const std::string& call, int* n) {
        calls.push_back(call);
        *n = 2;
        return 0;
    }
};

// handle() returns the object itself, so the void* passed to Set_Image_Buffer can be cast back to
// FakeEvent there.
class FakeEvent final : public ImageEvent {
public:
    platform::Event event = platform::Event::create(true, false);
    void* handle() const override { return const_cast<FakeEvent*>(this); }
    platform::WaitResult wait(std::uint32_t timeout_ms) const override {
        return event.wait(timeout_ms);
    }
};

class FakeLibrary : public ClhsApi {
public:
    // Per-camera behaviour, keyed by the camera number taken from Open_Cam.
    struct Camera {
        // Good answers: the whole answer without its checksum byte; its
        // command word and length are filled in when it is sent.
        std::map<std::uint16_t, std::vector<std::uint8_t>> answers;
        std::map<std::uint16_t, ErrorWord> errors; // error answers with this camera code
        // What Get_Transfer_Parameters reports; Set_Transfer_Parameters changes data_format only
        // to a value in accepted_formats and never changes transmit.
        std::uint32_t data_format = 0;
        std::uint32_t transmit = 1;
        std::set<std::uint32_t> accepted_formats{0};

        // The answer to `command`, `length` bytes with its checksum, for a
        // test to fill in (offsets as in the answer).
        std::vector<std::uint8_t>& answer(std::uint16_t command, std::size_t length) {
            // Resizes the answer to length - 1 zero bytes, leaving off the checksum:
            // answer(0x0110, 12) holds 11 bytes, whose first four are overwritten with the command
            // word and a length word of 12 when sent.
            auto& a = answers[command];
            a.assign(length - 1, 0);
            return a;
        }
    };

    // What happens to the n-th buffer queued (n from 0).
    struct Outcome {
        // Written to the buffer's status when it finishes; 0 makes it a good image passed to fill.
        ErrorWord status = 0;
        bool hold = false; // stays queued until Cancel_Images
    };

    // Cameras by number; opening a number not in the map fails with NODRIVER.
    std::map<std::uint32_t, Camera> cameras;
    ErrorWord open_word = 0;    // every open fails with it
    ErrorWord command_word = 0; // every command fails with it, nothing copied
    ErrorWord queue_word = 0;   // every Set_Image_Buffer fails with it
    // Asked once per buffer Set_Image_Buffer accepts, with its queue index.
    std::function<Outcome(std::uint32_t n)> outcome = [](std::uint32_t) { return Outcome{}; };
    // Fills a good image; `frame` counts the good images from 0.
    std::function<void(std::uint32_t frame, std::uint8_t* buffer, std::uint32_t length)> fill =
        [](std::uint32_t, std::uint8_t*, std::uint32_t) {};
    // Returned by dc(); stays null unless a test sets it.
    FakeDc* fake_dc = nullptr;

    // The last request as sent, with the checksum already written into its last byte.
    std::vector<std::uint8_t> last_request;
    int opens = 0, closes = 0, cancels = 0;
    // queued counts accepted buffers and filled the good images handed to fill; last_length is the
    // size of the last buffer accepted.
    std::uint32_t queued = 0, filled = 0;
    std::uint32_t last_length = 0;

    std::size_t held() const { return held_.size(); }

    // Only the low byte selects the camera; the handle is 0x1000 plus that number, so 0x0103 opens
    // camera 3 with handle 0x1003, which camera() maps back.
    std::uint32_t Open_Cam(std::uint32_t number_and_mode, void** handle) override {
        ++opens;
        *handle = nullptr;
        if (open_word != 0)
            return open_word;
        const std::uint32_t number = number_and_mode & 0xFF;
        if (cameras.count(number) == 0)
            return QVR_ERROR_DRIVER_NODRIVER;
        *handle = reinterpret_cast<void*>(std::uintptr_t{0x1000} + number);
        return 0;
    }
    // Always succeeds and clears the handle, which camera() then rejects.
    std::uint32_t Close_Cam(void** handle) override {
        ++closes;
        *handle = nullptr;
        return 0;
    }
    // Checks the length word at bytes 2 and 3 (5 to size_in), writes the checksum of the bytes
    // before it into the caller's last byte and records the request, all before command_word is
    // checked, so even a failing command changes and records the request.
    std::uint32_t Control_Command(void* handle, void* telegram, std::uint32_t size_in, void* answer,
                                  std::uint32_t size_out) override {
        Camera* cam = camera(handle);
        if (cam == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        auto* req = static_cast<std::uint8_t*>(telegram);
        const std::uint16_t command = telegram::get_u16(req);
        const std::uint16_t length = telegram::get_u16(req + 2);
        if (length < 5 || length > size_in)
            return clhs_error(QVR_ERROR_WRONGVALUE);
        req[length - 1] = telegram::checksum({req, std::size_t{length} - 1u});
        last_request.assign(req, req + length);
        if (command_word != 0)
            return command_word;

        std::vector<std::uint8_t> a;
        ErrorWord result = 0;
        // A scripted error comes first, then a good answer; a command with neither gets an 8-byte
        // error answer with FIRMWARE_NOT_SUPPORTED at offset 4, which is also returned.
        if (auto e = cam->errors.find(command); e != cam->errors.end()) {
            a.assign(8, 0);
            telegram::put_u16(a.data(), command | telegram::kAnswerError);
            telegram::put_u32(a.data() + 4, e->second);
            result = e->second;
        } else if (auto g = cam->answers.find(command); g != cam->answers.end()) {
            a = g->second;
            telegram::put_u16(a.data(), command | telegram::kAnswerGood);
        } else {
            a.assign(8, 0);
            telegram::put_u16(a.data(), command | telegram::kAnswerError);
            telegram::put_u32(a.data() + 4, QVR_ERROR_FIRMWARE_NOT_SUPPORTED);
            result = QVR_ERROR_FIRMWARE_NOT_SUPPORTED;
        }
        // The length word counts the checksum byte that is never copied, so a 7-byte answer says
        // 8; the copy is cut to size_out.
        telegram::put_u16(a.data() + 2, static_cast<std::uint16_t>(a.size() + 1));
        std::memcpy(answer, a.data(), std::min<std::size_t>(size_out, a.size()));
        return result;
    }
    // Rejects a bad handle, a null event and a set queue_word before anything is queued, so those
    // tries do not advance `queued`.
    std::uint32_t Set_Image_Buffer(void* handle, void* event, std::uint32_t, std::uint32_t,
                                   std::uint32_t, std::uint32_t, void* buffer, std::uint32_t length,
                                   std::uint32_t* status) override {
        if (camera(handle) == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        if (event == nullptr)
            return clhs_error(QVR_ERROR_WRONGVALUE);
        if (queue_word != 0)
            return queue_word;
        auto* e = static_cast<FakeEvent*>(event);
        *status = QVR_ERROR_DRIVER_BUFFER_PENDING;
        e->event.reset();
        last_length = length;
        const Outcome o = outcome(queued++);
        // Once one buffer is held every later one is held too, whatever its outcome, so buffers
        // finish in queue order; held buffers are never filled.
        if (o.hold || !held_.empty()) { // later buffers wait behind a held one
            held_.push_back({e, status});
            return 0;
        }
        if (o.status == 0)
            fill(filled++, static_cast<std::uint8_t*>(buffer), length);
        *status = o.status;
        e->event.set();
        return 0;
    }
    // Counts the call even for a bad handle; each held buffer gets CANCELLED in its status and
    // then its event set, in queue order.
    std::uint32_t Cancel_Images(void* handle) override {
        ++cancels;
        if (camera(handle) == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        for (const Held& h : held_) {
            *h.status = QVR_ERROR_DRIVER_BUFFER_CANCELLED;
            h.event->event.set();
        }
        held_.clear();
        return 0;
    }
    // The parameters are two 32-bit words, data format then transmit; a smaller size copies only
    // the first bytes.
    std::uint32_t Get_Transfer_Parameters(void* handle, void* buffer, std::uint32_t size) override {
        Camera* cam = camera(handle);
        if (cam == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        const std::uint32_t tp[2] = {cam->data_format, cam->transmit};
        std::memcpy(buffer, tp, std::min<std::uint32_t>(size, sizeof tp));
        return 0;
    }
    std::uint32_t Set_Transfer_Parameters(void* handle, const void* buffer,
                                          std::uint32_t size) override {
        Camera* cam = camera(handle);
        if (cam == nullptr)
            return QVR_ERROR_DRIVER_NODRIVER;
        // Starting from the current values lets a 4-byte buffer change the format alone; the
        // transmit word read in is dropped.
        std::uint32_t tp[2] = {cam->data_format, cam->transmit};
        std::memcpy(tp, buffer, std::min<std::uint32_t>(size, sizeof tp));
        if (cam->accepted_formats.count(tp[0]) == 0)
            return clhs_error(QVR_ERROR_WRONGVALUE);
        cam->data_format = tp[0];
        return 0;
    }
    void QVR_GetVersion(std::int32_t* major, std::int32_t* minor, std::int32_t* patch,
                        std::int32_t* build) override {
        *major = 1;
        *minor = 14;
        *patch = 0;
        *build = 294;
    }
    clhs::Cqvr_clhs_dc* dc() override { return fake_dc; }
    // Each event is a FakeEvent, which Set_Image_Buffer relies on when it casts the event handle
    // back.
    std::unique_ptr<ImageEvent> create_event() override { return std::make_unique<FakeEvent>(); }

private:
    // A buffer waiting behind a hold: its event and the caller's status word, which must stay
    // valid until Cancel_Images writes it.
    struct Held {
        FakeEvent* event;
        std::uint32_t* status;
    };
    std::vector<Held> held_;

    // Maps a handle back to its camera; values below 0x1000, null included, and numbers not in the
    // map give null.
    Camera* camera(void* handle) {
        const auto v = reinterpret_cast<std::uintptr_t>(handle);
        if (v < 0x1000)
            return nullptr;
        auto it = cameras.find(static_cast<std::uint32_t>(v - 0x1000));
        return it == cameras.end() ? nullptr : &it->second;
    }
};

} // namespace qvr::clhs_tool
