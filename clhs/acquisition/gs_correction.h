// Global shutter correction of one open camera: the offset correction
// (average images into a 32-bit buffer, or load such an image from a file,
// then subtract it from every image and add a constant offset) and the defect
// pixel correction (replace listed pixels by the mean of usable neighbours).
//
// The driver entry embeds one Cgs_correction (the calc_gl_par state) and
// lends it, per call, a gs_entry with the entry fields the correction reads.
// The preparation (buffers, parameter and list files, sorting) runs in the
// threads of the exports; the per-image correction runs on the driver thread
// and never allocates. Both take the object's lock, so a preparation never
// changes a buffer under an image being corrected. action_flag is changed
// here only in single atomic steps; other writers of the entry's action_flag
// should use gs_action_flag_* so that no change of either side is lost.
//
// Where the library calls in:
//   Open_Cam_Ext, Transmit bits of the parameter file, and Set_Transfer_Parameters
//     with new correction bits: gs_action_flag_take_transmit, then read_list
//     (bit GS_DEFECT_LIST), grabber_action_actual_size (bit GS_OFFSET), and
//     grabber_action_free for GS_FREE;
//   Set_Image_Parameters: grabber_action_actual_size (bit GS_OFFSET), then
//     set_image_size with the new size;
//   the post-arm setup, when the region of interest changed: sort_classes;
//   the driver thread, for an image with status 0 and a buffer:
//     correct_image with the buffer as 16-bit pixels (its length / 2);
//   Free_Camera: grabber_action_free.
#pragma once

#include "clhs/acquisition/gs_defects.h"
#include "common/qvr_error.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::clhs {

class Cclhs_log;

// Bits of action_flag. Bits 8 to 27 come from the Transmit word of the
// transfer parameters; bits 28 to 31 belong to the library.
inline constexpr std::uint32_t GS_OFFSET = 0x100; // keep a calc_buffer; every offset bit needs it
inline constexpr std::uint32_t GS_DEFECT_LIST = 0x200; // rebuild the defect lists when set
inline constexpr std::uint32_t GS_FREE = 0x800;        // free everything, clear action_flag
inline constexpr std::uint32_t GS_AVERAGE = 0x1000;    // sum the next calc_average_num images
inline constexpr std::uint32_t GS_SUBTRACT = 0x2000;   // subtract the offset image (when valid)
inline constexpr std::uint32_t GS_LOAD = 0x4000; // load the offset image at the next preparation
inline constexpr std::uint32_t GS_SAVE = 0x8000; // save once
inline constexpr std::uint32_t GS_DEFECT_APPLY = 0x10000; // correct defect pixels in every image
inline constexpr std::uint32_t GS_READ_LIST = 0x40000;    // read the list file at the next rebuild
inline constexpr std::uint32_t GS_STATISTICS = 0x80000;   // log min, max and mean of every image
inline constexpr std::uint32_t GS_RUNNING_AVERAGE = 0x100000; // while averaging, show the average
inline constexpr std::uint32_t GS_OFFSET_VALID = 0x10000000;  // library: the offset image is valid
inline constexpr std::uint32_t GS_DEFECTS_VALID = 0x20000000; // library: the defect lists are valid
// The bits a Transmit word may set.
inline constexpr std::uint32_t GS_TRANSMIT_BITS = 0x0FFFFF00;

// Log level of the correction's lines (errors use LOG_ERROR).
inline constexpr std::uint32_t GS_LOG = 0x40000;

inline constexpr std::int32_t kGsDefaultOffset = 300;
inline constexpr std::int32_t kGsDefaultAverageNum = 500;
inline constexpr std::int32_t kGsMaxAverageNum = 0xFFFF; // 65535 sums of 65535 fit 32 bits
inline constexpr std::size_t kGsNameSize = 260;

// File names below "<base folder>/clhs", each behind "<serial>_".
inline constexpr const char* kGsFolder = "clhs";
inline constexpr const char* kGsParamFile = "calcpar.ini";
inline constexpr const char* kGsListFile = "calclist.defpix";
inline constexpr const char* kGsImageFile = "calcima.b16";

// One atomic step on the entry's action_flag.
std::uint32_t gs_action_flag_load(const std::uint32_t& flag);
void gs_action_flag_set(std::uint32_t& flag, std::uint32_t bits);
void gs_action_flag_clear(std::uint32_t& flag, std::uint32_t bits);
void gs_action_flag_store(std::uint32_t& flag, std::uint32_t value);
// action_flag = (action_flag AND 0xF00000FF) OR (transmit AND 0x0FFFFF00).
void gs_action_flag_take_transmit(std::uint32_t& flag, std::uint32_t transmit);

// The entry fields the correction reads, lent for one call.
struct gs_entry {
    std::uint32_t* action_flag = nullptr; // must be set
    std::uint32_t act_width = 0;          // the image's actual size in pixels
    std::uint32_t act_height = 0;
    std::uint32_t serial = 0; // camera serial number
    // Region of interest as the post-arm setup stores it: x0 - 1, x1, y0 - 1, y1.
    std::uint16_t roi_x0 = 0;
    std::uint16_t roi_x1 = 0;
    std::uint16_t roi_y0 = 0;
    std::uint16_t roi_y1 = 0;
    std::uint16_t double_image_mode = 0; // not 0: two images, one above the other
    std::uint16_t timestamp_mode = 0;    // 0 none, 1 and 2 line 0 start, 2 and 3 eight lines
    std::string_view base_folder;        // of the shared info block
    Cclhs_log* log = nullptr;            // borrowed; may be absent
    std::uint16_t log_id = 0;            // id of the log lines (the entry's channel)
};

class Cgs_correction {
public:
    Cgs_correction();
    Cgs_correction(const Cgs_correction&) = delete;
    Cgs_correction& operator=(const Cgs_correction&) = delete;

    // Prepares the offset correction for a width x height calc_buffer: a new
    // buffer (zeroed, offset image invalid) unless the size is the same, the
    // defaults and the calculation parameter file, and with GS_LOAD the
    // offset image file.
    void grabber_action_actual_size(const gs_entry& entry, int width, int height);
    // Rebuilds the defect lists, reading the list file first with GS_READ_LIST.
    void read_list(const gs_entry& entry);
    // Sorts the list already read for the entry's region of interest.
    void sort_classes(const gs_entry& entry);
    // Composes the three file names and reads the calculation parameter
    // file: 0, QVR_ERROR_PARAMFILE_NOMEMORY or QVR_ERROR_PARAMFILE_FILEACCESS.
    ErrorWord get_calc_param(const gs_entry& entry);
    // Frees calc_buffer and the lists and clears action_flag.
    void grabber_action_free(const gs_entry& entry);
    // The image size of Set_Image_Parameters: the line stride, and a new
    // 16-bit scratch image when the size changed or none exists.
    void set_image_size(const gs_entry& entry, int width, int height);

    // Corrects one image of the driver thread in place, as action_flag asks.
    // `image` is the caller's buffer as 16-bit pixels; nothing outside it is
    // read or written.
    void correct_image(const gs_entry& entry, std::span<std::uint16_t> image);

    // What callers and tests look at.
    std::int32_t calc_offset() const;
    std::int32_t calc_average_num() const;
    std::int32_t average_count() const;
    std::int32_t line_stride() const;
    std::string calc_ima_filename() const;
    std::string calc_list_filename() const;
    bool has_calc_buffer() const;
    int calc_width() const;
    int calc_height() const;
    std::vector<std::uint32_t> calc_buffer_copy() const;
    std::uint32_t calc_list_read_count() const;
    // The stored entries of one list, up to its end marker.
    std::vector<std::uint32_t> list_entries(DefectList list) const;

private:
    struct Files {
        std::string param;
        std::string list;
        std::string image;
    };

    void log(const gs_entry& entry, std::uint32_t level, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    Files default_files(const gs_entry& entry) const;
    ErrorWord get_calc_param_locked(const gs_entry& entry);
    void sort_classes_locked(const gs_entry& entry);
    void load_offset_image_locked(const gs_entry& entry, int width, int height);
    void ensure_scratch_locked(std::size_t pixels);
    void set_offset_image16_locked(std::size_t count);

    // Per image, under the lock.
    void finish_average(const gs_entry& entry, std::span<std::uint16_t> image);
    void average(const gs_entry& entry, std::span<std::uint16_t> image);
    void subtract(const gs_entry& entry, std::span<std::uint16_t> image);
    void statistics(const gs_entry& entry, std::span<const std::uint16_t> image) const;
    void save(const gs_entry& entry, std::span<const std::uint16_t> image);
    void correct_defects_of(const gs_entry& entry, std::span<std::uint16_t> image) const;
    std::array<std::span<const std::uint32_t>, DEFECT_LISTS> stored_lists() const;

    mutable std::mutex lock_;

    // calc_gl_par
    std::int32_t line_stride_ = 0; // 0 until an image size is set: the actual width
    std::vector<std::uint16_t> global_buf_camsize_;
    int camsize_width_ = 0;
    int camsize_height_ = 0;
    std::vector<std::uint32_t> calc_buffer_; // empty = missing
    std::int32_t calc_width_ = 0;
    std::int32_t calc_height_ = 0;
    std::int32_t calc_average_num_ = kGsDefaultAverageNum;
    std::int32_t average_count_ = 0;
    std::int32_t calc_offset_ = kGsDefaultOffset;
    std::string calc_ima_filename_;
    std::string calc_list_filename_;
    std::uint32_t calc_list_count_ = 0;
    std::uint32_t calc_list_read_count_ = 0;
    std::vector<std::uint32_t> calc_list_read_; // kDefectListSize when present
    std::vector<std::uint32_t> calc_list_;      // kDefectListSize when present
    std::array<std::array<std::uint32_t, kDefectClassSize>, DEFECT_LISTS - 1> class_lists_;
    std::array<std::uint32_t, DEFECT_LISTS - 1> class_counts_{};
    DefectRegion sorted_region_; // the region the lists were sorted for

    // The offset image as 16-bit values beside calc_buffer: the subtraction
    // reads half the bytes. Valid only while it equals calc_buffer.
    std::vector<std::uint16_t> offset_image16_;
    bool offset_image16_valid_ = false;
};

} // namespace qvr::clhs
