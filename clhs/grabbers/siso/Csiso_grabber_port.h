// One port of a Silicon Software board: its link (detection, state, the
// two-phase wait), the camera's GenCP registers behind it, its DMA channel
// with a ring of DMA buffers, and the acquire thread that takes images from
// the ring with Fg_getImageEx.
#pragma once

#include "clhs/grabbers/clhs_grabber.h"
#include "clhs/grabbers/siso/siso_runtime.h"

namespace qvr::clhs {

class Csiso_grabber;
class Csiso_lib;

class Csiso_grabber_port final : public CCLHS_grabber_port {
public:
    static constexpr const char* kClass = "Csiso_grabber_port";

    Csiso_grabber_port(Csiso_grabber& grabber, int port_index, qvr::Waits& waits);
    ~Csiso_grabber_port() override;

    int LinkState_Connected() override;
    ErrorWord set_acquire_size(int width, int height, int port_divisor) override;
    ErrorWord start_acquisition() override;
    ErrorWord stop_acquisition() override;
    ErrorWord set_trigger(int mode, std::uint32_t flags) override;

    // Link detection of this port: 0; 0xA0332007 without the GenICam board
    // handle; 0x80332006 when the runtime refuses.
    ErrorWord Set_Detection(int on);
    bool detection_enabled() const { return detection_; }
    // Waits up to `limit_ms` for the connection thread: 0, or 0xA0332005.
    ErrorWord Wait_connection_thread(std::uint32_t limit_ms = 20000);
    // Gives the DMA memory back (Close); the allocated count becomes 0.
    void Free_Port();

    dma_mem* memory() const { return memory_; }
    frameindex_t last_image() const { return last_image_; }

    // The link-wait rules of this back-end: up to 20 polls per phase; L1
    // ends at the first connected reading, L2 at any reading but connecting.
    static LinkWaitRules link_rules();

protected:
    bool board_open() const override;
    ErrorWord query_link_state(LinkReading* reading) override;
    ErrorWord raw_read(std::uint64_t address, std::uint32_t* length, void* buffer) override;
    ErrorWord raw_write(std::uint64_t address, std::uint32_t length, const void* buffer) override;
    ErrorWord program_size(int width, int lines) override;
    ErrorWord allocate_buffers() override;
    PollResult poll_image(AcquiredImage* image) override;
    PollResult take_ready_image(AcquiredImage* image) override;
    void release_image(const AcquiredImage& image) override;

private:
    Csiso_lib& lib() const;
    unsigned int dma() const { return static_cast<unsigned int>(port_index); }
    void log_fill_level(frameindex_t image);
    // Image `number` (above 0) of the ring into *image.
    PollResult fill_image(frameindex_t number, AcquiredImage* image);
    // A failed Fg_getImageEx: unblock the whole ring.
    void unblock_all(frameindex_t failure);
    int set_parameter(int parameter, std::uint32_t value);
    ErrorWord trigger_step(int parameter, const char* name, std::uint32_t value,
                           const char* value_name);

    Csiso_grabber& grabber_;
    dma_mem* memory_ = nullptr;
    frameindex_t last_image_ = 0;
    bool detection_ = false;
    int requested_height_ = 0; // set_acquire_size's height and divisor, for the log
    int requested_divisor_ = 1;
};

} // namespace qvr::clhs
