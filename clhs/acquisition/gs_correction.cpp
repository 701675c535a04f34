/*
 * Corrects camera images against a stored offset image and lists of defective pixels, and prepares
 * the data both need. Cgs_correction keeps the summed offset buffer, its 16-bit copy, the raw and
 * sorted defect lists, a scratch image and the file names read from a parameter file. Every public
 * method takes lock_ and then calls *_locked helpers or the per-image steps, so these assume the
 * lock is held. grabber_action_actual_size sizes the buffers and may load a saved offset image,
 * read_list reads and sorts the defect list, and correct_image then handles each frame. Which
 * steps run depends on bits in the entry's action flag, which other threads can change at any time
 * through the atomic gs_action_flag_* functions.
 */
#include "clhs/acquisition/gs_correction.h"

#include "clhs/acquisition/gs_lines.h"
#include "clhs/acquisition/gs_offset_file.h"
#include "clhs/api/param_text.h"
#include "clhs/log/clhs_log.h"
#include "platform/file.h"
#include "platform/folders.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>

namespace qvr::clhs {

namespace {

// A calculation parameter or defect list file larger than this is not read.
constexpr std::uint64_t kMaxTextFile = 64u * 1024u * 1024u;

// Makes a fresh atomic view of a plain word, so a flag shared between threads is read and changed
// atomically while it stays declared as a normal uint32.
std::atomic_ref<std::uint32_t> flag_ref(std::uint32_t& flag) {
    return std::atomic_ref<std::uint32_t>(flag);
}

// The flag of a call; a missing one reads 0 and ignores changes.
class Flag {
public:
    // Keeps a pointer to the entry's flag word; when it is null every load gives 0 and writes are
    // dropped, so all() then fails for any nonzero mask.
    explicit Flag(const gs_entry& entry) : word_(entry.action_flag) {}
    std::uint32_t load() const { return word_ ? gs_action_flag_load(*word_) : 0; }
    // True only when each requested bit is set: with bits 0x5, a flag of 0x7 passes and a flag of
    // 0x4 fails.
    bool all(std::uint32_t bits) const { return (load() & bits) == bits; }
    void set(std::uint32_t bits) const {
        if (word_)
            gs_action_flag_set(*word_, bits);
    }
    void clear(std::uint32_t bits) const {
        if (word_)
            gs_action_flag_clear(*word_, bits);
    }
    void store(std::uint32_t value) const {
        if (word_)
            gs_action_flag_store(*word_, value);
    }

private:
    std::uint32_t* word_;
};

// Replaces the vector with count zeroed elements. On bad_alloc, or length_error when count is too
// large, the vector is emptied and false is returned, so callers can test for failure by
// emptiness.
template <typename T> bool allocate(std::vector<T>* v, std::size_t count) {
    try {
        std::vector<T>(count).swap(*v);
        return true;
    } catch (const std::bad_alloc&) {
        std::vector<T>().swap(*v);
        return false;
    } catch (const std::length_error&) {
        std::vector<T>().swap(*v);
        return false;
    }
}

// Swapping with an empty vector frees the storage; clear() would keep the capacity.
template <typename T> void release(std::vector<T>* v) {
    std::vector<T>().swap(*v);
}

// Zero for any non-positive side, so bad sizes lead to empty buffers: 640x480 gives 307200, and
// 640x0 or -1x480 give 0.
std::size_t pixels_of(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 ? static_cast<std::size_t>(width * height) : 0;
}

// OpenFailed is kept apart from other errors so callers can log a separate message for a missing
// file.
enum class TextRead { Ok, OpenFailed, ReadFailed };

// Reads the whole file into text. An unknown size or one above kMaxTextFile counts as ReadFailed,
// and read_exact has to fill the buffer, which is sized to the file.
TextRead read_text_file(const std::string& path, std::string* text) {
    platform::File file = platform::File::open_read_shared(path);
    if (!file.valid()) {
        return TextRead::OpenFailed;
    }
    const std::optional<std::uint64_t> size = file.size();
    if (!size || *size > kMaxTextFile) {
        return TextRead::ReadFailed;
    }
    try {
        text->resize(static_cast<std::size_t>(*size));
    } catch (const std::bad_alloc&) {
        return TextRead::ReadFailed;
    }
    return file.read_exact(text->data(), text->size()) ? TextRead::Ok : TextRead::ReadFailed;
}

// Lines of the timestamp areas: 8 in modes 2 and 3, otherwise the first line.
int timestamp_lines(std::uint16_t mode) {
    // Mode 0 also gives 1 here, so callers test for mode 0 before they use this value.
    return mode == 2 || mode == 3 ? 8 : 1;
}

} // namespace

// atomic_ref needs a non-const object, so the const is cast away; load() does not write.
std::uint32_t gs_action_flag_load(const std::uint32_t& flag) {
    return flag_ref(const_cast<std::uint32_t&>(flag)).load();
}
void gs_action_flag_set(std::uint32_t& flag, std::uint32_t bits) {
    flag_ref(flag).fetch_or(bits);
}
void gs_action_flag_clear(std::uint32_t& flag, std::uint32_t bits) {
    flag_ref(flag).fetch_and(~bits);
}
void gs_action_flag_store(std::uint32_t& flag, std::uint32_t value) {
    flag_ref(flag).store(value);
}
// Replaces only the GS_TRANSMIT_BITS part of the flag and keeps the other bits. When another
// thread changes the word between the load and the store, compare_exchange_weak reloads old and
// the loop tries again. With a mask of 0x3, flag 0xC and transmit 0x1 give 0xD.
void gs_action_flag_take_transmit(std::uint32_t& flag, std::uint32_t transmit) {
    auto ref = flag_ref(flag);
    std::uint32_t old = ref.load();
    while (!ref.compare_exchange_weak(old,
                                      (old & ~GS_TRANSMIT_BITS) | (transmit & GS_TRANSMIT_BITS))) {
    }
}

// Every class list starts out filled with the kDefectEnd marker.
Cgs_correction::Cgs_correction() {
    for (auto& list : class_lists_) {
        list.fill(kDefectEnd);
    }
}

// Does nothing when the entry has no logger; otherwise passes the arguments to it with the entry's
// log id.
void Cgs_correction::log(const gs_entry& entry, std::uint32_t level, const char* format,
                         ...) const {
    if (entry.log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    entry.log->vlog_print(level, entry.log_id, format, args);
    va_end(args);
}

// Builds the parameter, list and image paths inside kGsFolder under the base folder, each prefixed
// with the serial and an underscore; for serial 1234 the prefix is "1234_".
Cgs_correction::Files Cgs_correction::default_files(const gs_entry& entry) const {
    const std::string folder = platform::join_path(entry.base_folder, kGsFolder);
    const std::string serial = std::to_string(entry.serial) + "_";
    return {platform::join_path(folder, serial + kGsParamFile),
            platform::join_path(folder, serial + kGsListFile),
            platform::join_path(folder, serial + kGsImageFile)};
}

// ---- preparation -----------------------------------------------------------

ErrorWord Cgs_correction::get_calc_param(const gs_entry& entry) {
    // Public entry point; the _locked variant expects lock_ to be held already.
    std::lock_guard<std::mutex> hold(lock_);
    return get_calc_param_locked(entry);
}

// The image and list names are reset to the defaults before the file is read, so they fall back to
// them when the file is missing. OFFSET and AVG_NUMBER change the stored values only when their
// keys are present, so otherwise the earlier values remain.
ErrorWord Cgs_correction::get_calc_param_locked(const gs_entry& entry) {
    const Files files = default_files(entry);
    calc_ima_filename_ = files.image;
    calc_list_filename_ = files.list;

    std::string raw;
    switch (read_text_file(files.param, &raw)) {
    case TextRead::OpenFailed:
        log(entry, GS_LOG, "get_calc_param: open file %s failed", files.param.c_str());
        return QVR_ERROR_PARAMFILE_FILEACCESS;
    case TextRead::ReadFailed:
        log(entry, GS_LOG, "get_calc_param: calculation parameter file found");
        log(entry, GS_LOG, "get_calc_param:: read file %s failed", files.param.c_str());
        return QVR_ERROR_PARAMFILE_FILEACCESS;
    case TextRead::Ok:
        log(entry, GS_LOG, "get_calc_param: calculation parameter file found");
        break;
    }

    // The parsed text is built in place, so a bad_alloc during parsing becomes
    // QVR_ERROR_PARAMFILE_NOMEMORY rather than an exception.
    std::optional<ParamText> text;
    try {
        text.emplace(raw);
    } catch (const std::bad_alloc&) {
        log(entry, GS_LOG, "get_calc_param:: allocate buffer failed");
        return QVR_ERROR_PARAMFILE_NOMEMORY;
    }

    if (const auto n = text->number("OFFSET")) {
        calc_offset_ = n->as_int32();
        log(entry, GS_LOG, "entry->calc_gl_par.calc_offset set to %d", calc_offset_);
    }
    if (const auto n = text->number("AVG_NUMBER")) {
        // The raw value is compared with kGsMaxAverageNum before conversion, so a large value is
        // capped rather than converted.
        calc_average_num_ = n->value > kGsMaxAverageNum ? kGsMaxAverageNum : n->as_int32();
        log(entry, GS_LOG, "entry->calc_gl_par.calc_average_num set to %d", calc_average_num_);
    }
    // Names keep their letters (paths are case-sensitive here); a name
    // without a folder lies in the folder of the parameter file.
    const std::string folder = platform::parent_folder(files.param);
    // Gives nullopt when the key is missing or has an empty value, which leaves the default name.
    // A value starting with '/' is used as it stands, and "CALC_LIST_NAME=defects.txt" becomes
    // defects.txt in the parameter file's folder.
    auto file_name = [&](const char* key) -> std::optional<std::string> {
        auto word = text->word_after(key, kGsNameSize, LetterCase::AsWritten);
        if (!word || word->empty()) {
            return std::nullopt;
        }
        return word->front() == '/' ? *word : platform::join_path(folder, *word);
    };
    if (const auto name = file_name("CALC_LIST_NAME=")) {
        calc_list_filename_ = *name;
        log(entry, GS_LOG, "entry->calc_gl_par.calc_list_filename set to %s", name->c_str());
    }
    if (const auto name = file_name("CALC_IMA_NAME=")) {
        calc_ima_filename_ = *name;
        log(entry, GS_LOG, "entry->calc_gl_par.calc_ima_filename set to %s", name->c_str());
    }
    return QVR_NOERROR;
}

// Only grows the scratch image. If the larger allocation fails, the old buffer is kept.
void Cgs_correction::ensure_scratch_locked(std::size_t pixels) {
    if (global_buf_camsize_.size() < pixels) {
        std::vector<std::uint16_t> bigger;
        if (allocate(&bigger, pixels)) {
            global_buf_camsize_.swap(bigger);
        }
    }
}

// Makes the 16-bit copy of the offset sums used by the faster subtraction. It is valid only when
// both buffers hold count pixels and every sum fits 16 bits. Sums of [100, 70000] stop at the
// second value with the copy invalid, and subtract then reads the 32-bit sums.
void Cgs_correction::set_offset_image16_locked(std::size_t count) {
    offset_image16_valid_ = false;
    if (count != calc_buffer_.size() || offset_image16_.size() != count) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (calc_buffer_[i] > 0xFFFF) {
            return;
        }
        offset_image16_[i] = static_cast<std::uint16_t>(calc_buffer_[i]);
    }
    offset_image16_valid_ = true;
}

// A new buffer is made only when none exists or the size changed, which also drops the loaded
// offsets and any average in progress. A call with the same size keeps the contents. Whenever a
// buffer exists, the offset and average number go back to their defaults before the parameter file
// is read again, and a saved offset image is loaded only while GS_LOAD is set.
void Cgs_correction::grabber_action_actual_size(const gs_entry& entry, int width, int height) {
    std::lock_guard<std::mutex> hold(lock_);
    const Flag flag(entry);
    const bool fresh = calc_buffer_.empty();
    if (fresh || calc_width_ != width || calc_height_ != height) {
        release(&calc_buffer_);
        release(&offset_image16_);
        offset_image16_valid_ = false;
        flag.clear(GS_OFFSET_VALID);
        calc_width_ = width;
        calc_height_ = height;
        // The sums counted so far belonged to the old buffer.
        average_count_ = 0;
        const std::size_t count = pixels_of(width, height);
        if (count > 0 && allocate(&calc_buffer_, count)) {
            allocate(&offset_image16_, count); // without it the subtraction reads calc_buffer
            log(entry, GS_LOG,
                fresh ? "GlobalShutter: calc_buffer %p allocated %dx%d"
                      : "GlobalShutter: free and allocate calc_buffer %p done %dx%d",
                static_cast<void*>(calc_buffer_.data()), width, height);
        }
    }
    // Empty when the size gave no pixels or the allocation failed; correct_image then skips all
    // offset steps.
    if (calc_buffer_.empty()) {
        log(entry, LOG_ERROR, "GlobalShutter: no calc_buffer");
    } else {
        // The scratch image must hold both the offset image, for save, and the active image, for
        // the timestamp lines.
        ensure_scratch_locked(
            std::max(calc_buffer_.size(), pixels_of(entry.act_width, entry.act_height)));
        calc_offset_ = kGsDefaultOffset;
        calc_average_num_ = kGsDefaultAverageNum;
        // The result is ignored: without a readable parameter file the defaults set above stay.
        get_calc_param_locked(entry);
        if (flag.load() & GS_LOAD) {
            load_offset_image_locked(entry, width, height);
        }
    }
    log(entry, GS_LOG, "grabber_action_actual_size(%d,%d) done action_flag 0x%08x", width, height,
        flag.load());
}

// Loads the offset image only if its header matches the current buffer size. Pixels are read into
// a temporary first, so any failure leaves calc_buffer_ unchanged and GS_LOAD set, and the next
// size call tries again.
void Cgs_correction::load_offset_image_locked(const gs_entry& entry, int width, int height) {
    const std::string& path = calc_ima_filename_;
    OffsetImageHeader header;
    ErrorWord err = read_offset_image_header(path, &header);
    if (err != QVR_NOERROR) {
        log(entry, LOG_ERROR, "GlobalShutter: err 0x%x or wrong size %dx%d found in %s", err, 0, 0,
            path.c_str());
        return;
    }
    if (header.width != static_cast<std::uint32_t>(width) ||
        header.height != static_cast<std::uint32_t>(height)) {
        log(entry, LOG_ERROR, "GlobalShutter: err 0x%x or wrong size %dx%d found in %s", 0u,
            static_cast<int>(header.width), static_cast<int>(header.height), path.c_str());
        return;
    }
    std::vector<std::uint16_t> pixels;
    // Sized to the current buffer, which is width by height as checked against the header above.
    if (!allocate(&pixels, calc_buffer_.size())) {
        return;
    }
    err = read_offset_image_pixels(path, width, height, pixels);
    if (err != QVR_NOERROR) {
        log(entry, LOG_ERROR, "GlobalShutter: err 0x%x reading file %s", err, path.c_str());
        return;
    }
    std::copy(pixels.begin(), pixels.end(), calc_buffer_.begin());
    set_offset_image16_locked(calc_buffer_.size());
    log(entry, GS_LOG, "GlobalShutter: calc_buffer read from %s done", path.c_str());
    const Flag flag(entry);
    flag.clear(GS_LOAD);
    flag.set(GS_OFFSET_VALID);
}

// Without GS_READ_LIST this only sorts the raw list again, for example for a new region. Otherwise
// it rereads the list file and sorts it. GS_READ_LIST stays set until some sorted list holds a
// pixel, so a missing or empty file is tried again on the next call.
void Cgs_correction::read_list(const gs_entry& entry) {
    std::lock_guard<std::mutex> hold(lock_);
    const Flag flag(entry);
    if ((flag.load() & GS_READ_LIST) == 0) {
        sort_classes_locked(entry);
        return;
    }
    flag.clear(GS_DEFECTS_VALID);
    calc_list_count_ = 0;
    calc_list_read_count_ = 0;
    if (calc_list_.empty()) {
        allocate(&calc_list_, kDefectListSize);
    }
    if (calc_list_read_.empty()) {
        allocate(&calc_list_read_, kDefectListSize);
    }
    // If either allocation failed, calc_list_ is released so that sorting and correct_image treat
    // the lists as absent.
    if (calc_list_.empty() || calc_list_read_.empty()) {
        release(&calc_list_);
        log(entry, LOG_ERROR, "GlobalShutter: read_list buffer allocation failed");
        return;
    }
    std::fill(calc_list_.begin(), calc_list_.end(), 0u);
    std::fill(calc_list_read_.begin(), calc_list_read_.end(), 0u);
    // Read again to pick up CALC_LIST_NAME; this also resets calc_ima_filename_ to the default or
    // to CALC_IMA_NAME.
    get_calc_param_locked(entry);

    const std::string& path = calc_list_filename_;
    std::string text;
    std::size_t count = 0;
    switch (read_text_file(path, &text)) {
    case TextRead::OpenFailed:
        log(entry, GS_LOG, "read_list: open file %s failed", path.c_str());
        break;
    case TextRead::ReadFailed:
        log(entry, GS_LOG, "read_list: read file %s failed", path.c_str());
        break;
    case TextRead::Ok:
        count = parse_defect_list(text, calc_list_read_);
        log(entry, GS_LOG, "read_list: read file %s done %d entries found", path.c_str(),
            static_cast<int>(count));
        break;
    }
    // A file that failed to open or read leaves count at 0, so the sort below clears every list.
    calc_list_read_count_ = static_cast<std::uint32_t>(count);
    log(entry, GS_LOG, "GlobalShutter: read_list returned %d values", static_cast<int>(count));
    sort_classes_locked(entry);

    // Valid as soon as any list holds a pixel: a list whose pixels all lie on
    // the region's border or next to each other is corrected too.
    std::uint32_t sorted = calc_list_count_;
    for (const std::uint32_t n : class_counts_) {
        sorted += n;
    }
    if (sorted > 0) {
        flag.clear(GS_READ_LIST);
        flag.set(GS_DEFECTS_VALID);
    }
}

void Cgs_correction::sort_classes(const gs_entry& entry) {
    std::lock_guard<std::mutex> hold(lock_);
    sort_classes_locked(entry);
}

// With no raw entries, all sorted counts and the valid bit are cleared. Otherwise the raw list is
// sorted against the entry's current region. That region is saved in sorted_region_ so the
// correction uses the same bounds as the sort.
void Cgs_correction::sort_classes_locked(const gs_entry& entry) {
    const Flag flag(entry);
    if (calc_list_.empty() || calc_list_read_.empty() || calc_list_read_count_ == 0) {
        flag.clear(GS_DEFECTS_VALID);
        calc_list_count_ = 0;
        class_counts_.fill(0);
        return;
    }
    const DefectRegion region =
        DefectRegion::from_stored(entry.roi_x0, entry.roi_x1, entry.roi_y0, entry.roi_y1);
    // Slot DEFECT_ALL writes into calc_list_, and slots 1 onward write into class_lists_[k - 1].
    std::array<std::span<std::uint32_t>, DEFECT_LISTS> lists;
    lists[DEFECT_ALL] = calc_list_;
    for (int k = 1; k < DEFECT_LISTS; ++k) {
        lists[k] = class_lists_[k - 1];
    }
    // Only the entries that were parsed are passed; the zeroed rest of the buffer is left out.
    const std::span<const std::uint32_t> read(calc_list_read_.data(), calc_list_read_count_);
    const DefectSorting result = sort_defects(read, region, lists);
    sorted_region_ = region;
    calc_list_count_ = result.given[DEFECT_ALL];
    std::uint32_t all = result.given[DEFECT_ALL];
    for (int k = 1; k < DEFECT_LISTS; ++k) {
        // The stored count is capped at kDefectClassSize, while given counts every pixel that
        // belonged to the class, so a larger given value means pixels were dropped.
        class_counts_[k - 1] = result.stored(static_cast<DefectList>(k), kDefectClassSize);
        all += result.given[k];
        if (result.given[k] > kDefectClassSize) {
            log(entry, GS_LOG, "%s list full", defect_class_word(static_cast<DefectList>(k)));
        }
    }
    if (result.below_y0) {
        log(entry, GS_LOG, "%d y-values below entry->act_roi_y0 %d",
            static_cast<int>(result.below_y0), entry.roi_y0);
    }
    if (result.above_y1) {
        log(entry, GS_LOG, "%d y-values above entry->act_roi_y1 %d",
            static_cast<int>(result.above_y1), entry.roi_y1);
    }
    if (result.below_x0) {
        log(entry, GS_LOG, "%d x-values below entry->act_roi_x0 %d",
            static_cast<int>(result.below_x0), entry.roi_x0);
    }
    if (result.above_x1) {
        log(entry, GS_LOG, "%d x-values above entry->act_roi_x1 %d",
            static_cast<int>(result.above_x1), entry.roi_x1);
    }
    log(entry, GS_LOG, "entry->calc_gl_par.calc_list_read has %d entries all_list %d",
        static_cast<int>(calc_list_read_count_), static_cast<int>(all));
    for (int k = 0; k < DEFECT_LISTS; ++k) {
        const std::uint32_t n = k == 0 ? calc_list_count_ : class_counts_[k - 1];
        log(entry, GS_LOG, "entry->calc_gl_par.%s has %d entries",
            defect_list_name(static_cast<DefectList>(k)), static_cast<int>(n));
    }
}

// Zeroes the whole flag word and frees the offset and list buffers. The class lists and the
// scratch image are kept, and the empty calc_buffer_ forces a new allocation on the next size
// call.
void Cgs_correction::grabber_action_free(const gs_entry& entry) {
    std::lock_guard<std::mutex> hold(lock_);
    const Flag flag(entry);
    log(entry, GS_LOG, "grabber_action_free: entry->action_flag 0x%x", flag.load());
    flag.store(0);
    release(&calc_buffer_);
    release(&offset_image16_);
    offset_image16_valid_ = false;
    release(&calc_list_read_);
    release(&calc_list_);
    calc_list_count_ = 0;
    calc_list_read_count_ = 0;
    class_counts_.fill(0);
}

void Cgs_correction::set_image_size(const gs_entry& entry, int width, int height) {
    std::lock_guard<std::mutex> hold(lock_);
    // The stride is taken from every call, even when the scratch image is not reallocated.
    line_stride_ = width;
    if (width != camsize_width_ || height != camsize_height_ || global_buf_camsize_.empty()) {
        camsize_width_ = width;
        camsize_height_ = height;
        // A failed allocation leaves the scratch image empty, and the log then shows its null
        // address.
        allocate(&global_buf_camsize_, pixels_of(width, height));
        log(entry, GS_LOG, "global_buf_camsize allocated bufadr: %p",
            static_cast<void*>(global_buf_camsize_.data()));
    }
}

// ---- per image ---------------------------------------------------------------

void Cgs_correction::correct_image(const gs_entry& entry, std::span<std::uint16_t> image) {
    // The whole frame is processed under the lock. The offset steps need a buffer and a large
    // enough image, while the defect step depends only on its own flag bits.
    std::lock_guard<std::mutex> hold(lock_);
    const Flag flag(entry);
    if (!calc_buffer_.empty()) {
        // Everything the offset steps read or write must lie in the image.
        const std::int64_t W = calc_width_;
        // Falls back to the active width when no stride was set.
        const std::int64_t S = line_stride_ > 0 ? line_stride_ : entry.act_width;
        const std::int64_t R = entry.double_image_mode ? calc_height_ / 2 : calc_height_;
        const std::int64_t halves = entry.double_image_mode ? 2 : 1;
        // The steps read halves*R input lines at stride S, each W wide, and write them packed at W
        // per line. With W 640, S 648, R 240 in double mode, the reads need 479*648+640 = 311032
        // pixels and the writes 307200, so 311032 is required.
        const std::int64_t need = R > 0 ? std::max((halves * R - 1) * S + W, halves * R * W) : 0;
        if (need > static_cast<std::int64_t>(image.size())) {
            log(entry, LOG_ERROR,
                "GlobalShutter: image of %zu pixels too small for calc_buffer %dx%d", image.size(),
                calc_width_, calc_height_);
        } else {
            // An average was being summed and GS_AVERAGE is now clear while GS_OFFSET stays set,
            // so the sums are divided first. This runs before the branch below, so the
            // GS_OFFSET_VALID it sets counts in this same call.
            if (average_count_ > 0 && (flag.load() & GS_OFFSET) && !(flag.load() & GS_AVERAGE)) {
                finish_average(entry, image);
            }
            if (flag.all(GS_OFFSET | GS_AVERAGE)) {
                average(entry, image);
            } else if (flag.all(GS_OFFSET | GS_SUBTRACT | GS_OFFSET_VALID)) {
                subtract(entry, image);
            } else {
                // Any other flag combination drops a partial average by zeroing its count.
                log(entry, GS_LOG, "global_thread: no average done");
                average_count_ = 0;
            }
            if (flag.all(GS_OFFSET | GS_STATISTICS)) {
                statistics(entry, image);
            }
            if (flag.all(GS_OFFSET | GS_SAVE)) {
                save(entry, image);
            }
        }
    }
    if (flag.all(GS_DEFECT_LIST | GS_DEFECT_APPLY | GS_DEFECTS_VALID) && !calc_list_.empty()) {
        correct_defects_of(entry, image);
    }
}

// Divides each sum by the frame count and caps it at 0xFFFF: 4 frames summing to 4000 give 1000.
// The result overwrites the image. Callers run this only when average_count_ is above 0, so n is
// never zero.
void Cgs_correction::finish_average(const gs_entry& entry, std::span<std::uint16_t> image) {
    log(entry, GS_LOG, "average_final:");
    const auto n = static_cast<std::uint32_t>(average_count_);
    const std::size_t count =
        std::min(pixels_of(entry.act_width, entry.act_height), calc_buffer_.size());
    for (std::size_t i = 0; i < count; ++i) {
        calc_buffer_[i] = std::min<std::uint32_t>(calc_buffer_[i] / n, 0xFFFF);
    }
    log(entry, GS_LOG, "global_thread: average final count %d", average_count_);
    log(entry, GS_LOG, "average_copy:");
    const std::size_t copied = std::min(count, image.size());
    for (std::size_t i = 0; i < copied; ++i) {
        image[i] = static_cast<std::uint16_t>(calc_buffer_[i]);
    }
    // When the active size differs from the buffer size, count does not match and the 16-bit copy
    // stays invalid, so subtraction uses the 32-bit sums.
    set_offset_image16_locked(count);
    Flag(entry).set(GS_OFFSET_VALID);
    average_count_ = 0;
}

// Adds each frame into the 32-bit sums, clearing them on the first frame. Once the count reaches
// calc_average_num_, GS_AVERAGE is cleared, and the next frame in correct_image divides the sums.
void Cgs_correction::average(const gs_entry& entry, std::span<std::uint16_t> image) {
    const Flag flag(entry);
    const int W = calc_width_;
    const int S = line_stride_ > 0 ? line_stride_ : static_cast<int>(entry.act_width);
    const int R = entry.double_image_mode ? calc_height_ / 2 : calc_height_;
    if (average_count_ == 0) {
        log(entry, GS_LOG, "global_thread: average count %d clear buffer", average_count_);
        std::fill(calc_buffer_.begin(), calc_buffer_.end(), 0u);
    }
    // The sums change, so any 16-bit copy made from them is out of date.
    offset_image16_valid_ = false;
    log(entry, GS_LOG, "average_global: call avg_lines");
    const std::span<std::uint32_t> sums(calc_buffer_);
    avg_lines(S, W, R, image, sums);
    if (entry.double_image_mode) {
        const std::size_t half = static_cast<std::size_t>(W) * R;
        avg_lines(S, W, R, image.subspan(half), sums.subspan(half));
    }
    // The count stops at the int32 maximum instead of wrapping.
    if (average_count_ < std::numeric_limits<std::int32_t>::max()) {
        ++average_count_;
    }
    if (average_count_ == calc_average_num_) {
        flag.clear(GS_AVERAGE);
    }
    // With a running average the image shows the mean of the frames so far on each frame.
    if (flag.load() & GS_RUNNING_AVERAGE) {
        log(entry, GS_LOG, "average_current:");
        average_pixels(image, sums, static_cast<std::uint32_t>(average_count_),
                       std::min(calc_buffer_.size(), image.size()));
    }
    log(entry, GS_LOG, "global_thread: average done count %d", average_count_);
}

// Subtracts the offset image from the frame, using the 16-bit copy when valid and the sums
// otherwise. In double mode the second output half starts at W*R, its input at S*R, and its
// offsets at W*R.
void Cgs_correction::subtract(const gs_entry& entry, std::span<std::uint16_t> image) {
    const int W = calc_width_;
    const int AW = static_cast<int>(entry.act_width);
    const int S = line_stride_ > 0 ? line_stride_ : AW;
    const int R = entry.double_image_mode ? calc_height_ / 2 : calc_height_;
    const std::uint16_t T = entry.timestamp_mode;

    // The timestamp areas keep the camera's values: the lines that hold them
    // are kept as 16-bit pixels, whatever the camera's bit depth.
    std::size_t saved = 0;
    if (T != 0) {
        // For example, an active width of 640 in mode 2 saves 8*640 = 5120 pixels.
        saved = std::min(pixels_of(AW, timestamp_lines(T)), image.size());
        if (saved > global_buf_camsize_.size()) {
            log(entry, LOG_ERROR, "sub_global: no scratch image for the timestamp lines");
            // The subtraction is skipped entirely, so the timestamp lines are never overwritten
            // without a saved copy.
            return;
        }
        std::copy_n(image.begin(), saved, global_buf_camsize_.begin());
    }

    log(entry, GS_LOG, "sub_global: call sub_lines");
    const std::span<const std::uint32_t> sums(calc_buffer_);
    const std::span<const std::uint16_t> offsets16(offset_image16_);
    auto run = [&](std::span<std::uint16_t> out, std::span<const std::uint16_t> in,
                   std::size_t from) {
        if (offset_image16_valid_) {
            sub_lines16(S, W, R, calc_offset_, out, in, offsets16.subspan(from));
        } else {
            sub_lines(S, W, R, calc_offset_, out, in, sums.subspan(from));
        }
    };
    run(image, image, 0);
    if (entry.double_image_mode) {
        const std::size_t half = static_cast<std::size_t>(W) * R;
        run(image.subspan(half), image.subspan(static_cast<std::size_t>(S) * R), half);
    }

    if (T == 1 || T == 2) {
        std::copy_n(global_buf_camsize_.begin(), std::min<std::size_t>(14, saved), image.begin());
    }
    if (T == 2 || T == 3) {
        // Modes 2 and 3 restore up to 272 pixels from column 20 on in each of 8 lines: 272 for
        // width 640, 80 for width 100, none for width 20. Lines past the saved part are skipped.
        const int n = AW >= 292 ? 272 : (AW > 20 ? AW - 20 : 0);
        for (int line = 0; line < 8 && n > 0; ++line) {
            const std::size_t from = static_cast<std::size_t>(line) * AW + 20;
            if (from + n <= saved) {
                std::copy_n(global_buf_camsize_.begin() + from, n, image.begin() + from);
            }
        }
    }
    log(entry, GS_LOG, "global_thread: sub done");
}

// Logs the min, max and mean of the active image, leaving out the timestamp lines. It returns
// without logging when no pixels remain.
void Cgs_correction::statistics(const gs_entry& entry, std::span<const std::uint16_t> image) const {
    const std::uint16_t T = entry.timestamp_mode;
    const std::int64_t skip = T == 0 ? 0 : timestamp_lines(T);
    const std::size_t first = pixels_of(entry.act_width, skip);
    const std::size_t end = std::min(pixels_of(entry.act_width, entry.act_height), image.size());
    if (first >= end) {
        return;
    }
    std::uint16_t lo = 0xFFFF;
    std::uint16_t hi = 0;
    std::uint64_t sum = 0;
    for (std::size_t i = first; i < end; ++i) {
        lo = std::min(lo, image[i]);
        hi = std::max(hi, image[i]);
        sum += image[i];
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(end - first);
    log(entry, GS_LOG, "calculated values mean %.3f, min %05d, max %05d", mean, lo, hi);
}

// GS_SAVE is cleared first, so each request writes at most once, even when the write fails. During
// averaging the current image is written at the active size. Otherwise the sums are narrowed into
// the scratch image and written at the buffer size, which fails with QVR_ERROR_PLAIN_NOMEMORY if
// the scratch image is smaller.
void Cgs_correction::save(const gs_entry& entry, std::span<const std::uint16_t> image) {
    Flag(entry).clear(GS_SAVE);
    const char* path = calc_ima_filename_.c_str();
    ErrorWord err = QVR_NOERROR;
    if (average_count_ > 0) {
        // An average is being summed: the image as it is now.
        const int AW = static_cast<int>(entry.act_width);
        const int AH = static_cast<int>(entry.act_height);
        err = write_offset_image(calc_ima_filename_, AW, AH, image);
        if (err == QVR_NOERROR) {
            log(entry, GS_LOG, "current buffer saved to %s", path);
        }
    } else {
        // The offset image at the size of calc_buffer, so that a later load
        // (which wants that size) takes it.
        log(entry, GS_LOG, "average_copy:");
        const std::size_t count = calc_buffer_.size();
        if (count > global_buf_camsize_.size()) {
            err = QVR_ERROR_PLAIN_NOMEMORY;
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                global_buf_camsize_[i] = static_cast<std::uint16_t>(calc_buffer_[i]);
            }
            err = write_offset_image(calc_ima_filename_, calc_width_, calc_height_,
                                     global_buf_camsize_);
            if (err == QVR_NOERROR) {
                log(entry, GS_LOG, "calc_buffer saved to %s", path);
            }
        }
    }
    if (err != QVR_NOERROR) {
        log(entry, LOG_ERROR, "GlobalShutter: err 0x%x writing file %s", err, path);
    }
}

// Returns only the filled part of each list: DEFECT_ALL is limited to the buffer size and each
// class to its stored count.
std::array<std::span<const std::uint32_t>, DEFECT_LISTS> Cgs_correction::stored_lists() const {
    std::array<std::span<const std::uint32_t>, DEFECT_LISTS> lists;
    lists[DEFECT_ALL] = std::span<const std::uint32_t>(calc_list_)
                            .first(std::min<std::size_t>(calc_list_count_, calc_list_.size()));
    for (int k = 1; k < DEFECT_LISTS; ++k) {
        lists[k] = std::span<const std::uint32_t>(class_lists_[k - 1]).first(class_counts_[k - 1]);
    }
    return lists;
}

// Uses the active size and the region from the last sort. In double mode each half gets half the
// lines: with 640x960, 480 lines each, and the second half starts at pixel 307200 and is skipped
// when that lies past the image.
void Cgs_correction::correct_defects_of(const gs_entry& entry,
                                        std::span<std::uint16_t> image) const {
    const int AW = static_cast<int>(entry.act_width);
    const int AH = static_cast<int>(entry.act_height);
    const int lines = entry.double_image_mode ? AH / 2 : AH;
    const auto lists = stored_lists();
    correct_defects(image, AW, lines, sorted_region_, lists);
    log(entry, GS_LOG, "global_thread: calc_list done");
    if (entry.double_image_mode) {
        const std::size_t second = pixels_of(AW, AH) / 2;
        if (second < image.size()) {
            correct_defects(image.subspan(second), AW, lines, sorted_region_, lists);
        }
        log(entry, GS_LOG, "global_thread: calc_list doublemode done");
    }
}

// ---- inspection ----------------------------------------------------------------

std::int32_t Cgs_correction::calc_offset() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calc_offset_;
}
std::int32_t Cgs_correction::calc_average_num() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calc_average_num_;
}
std::int32_t Cgs_correction::average_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return average_count_;
}
std::int32_t Cgs_correction::line_stride() const {
    std::lock_guard<std::mutex> hold(lock_);
    return line_stride_;
}
std::string Cgs_correction::calc_ima_filename() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calc_ima_filename_;
}
std::string Cgs_correction::calc_list_filename() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calc_list_filename_;
}
bool Cgs_correction::has_calc_buffer() const {
    std::lock_guard<std::mutex> hold(lock_);
    return !calc_buffer_.empty();
}
int Cgs_correction::calc_width() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calc_width_;
}
int Cgs_correction::calc_height() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calc_height_;
}
// Returns a copy, so the caller can read it without holding the lock.
std::vector<std::uint32_t> Cgs_correction::calc_buffer_copy() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calc_buffer_;
}
std::uint32_t Cgs_correction::calc_list_read_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calc_list_read_count_;
}
// A list number out of range, or no sorted list at all, gives an empty vector.
std::vector<std::uint32_t> Cgs_correction::list_entries(DefectList list) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (list < 0 || list >= DEFECT_LISTS || calc_list_.empty()) {
        return {};
    }
    const auto span = stored_lists()[list];
    return {span.begin(), span.end()};
}

} // namespace qvr::clhs
