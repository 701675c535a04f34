// The simulated KAYA runtime: streams, announced buffers and the producer
// thread that fills them with the camera's frames.
//
// Frames. The producer generates the camera's frames with the frame
// generator of sim/image and delivers them in KAYA's layout (rows padded to
// 32 bits, or unpacked to 16-bit words). To keep up with any consumer it
// cycles two pictures: frame f shows the picture of frame f mod 2 and carries
// f's number in its timestamp and meta data.
//
// Throughput mode: a board value `frame_cycle` = C (1 to 64, set by a
// benchmark) makes an acquisition cycle C pictures instead of two, and a
// buffer that holds the unstamped picture of its frame whole already is not
// written again: frames cycled from memory cost the host no more processor
// time than a DMA engine's.
//
// Pace. With a frame period, frame f is delivered at its time on the rig's
// clock into the oldest buffer of the input queue; without a queued buffer
// the frame is dropped (DropFrameCounter). With period 0 (time scale 0) the
// producer delivers as fast as the consumer takes the frames: it waits for a
// queued buffer and keeps at most two filled buffers ahead of the consumer;
// a frame lost on the link then takes 1 ms. A burst fault delivers its frames
// at once, without either wait.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/number.h"
#include "platform/thread.h"
#include "sim/runtimes/kaya/kyfg_sim.h"

namespace qvr::sim::kaya_rt {

using machine::ImageFault;
using machine::Result;

namespace {

constexpr std::uint64_t kBufferAlignment = 4096;
constexpr std::size_t kAheadOfConsumer = 2; // filled buffers the producer may keep ahead (period 0)
constexpr std::uint64_t kLinkCheckUs = 100000;
constexpr std::uint32_t kPictures = 2;

const ImageFault* fault_at(const std::vector<ImageFault>& faults, ImageFault::Kind kind,
                           std::uint64_t frame) {
    for (const ImageFault& f : faults)
        if (f.kind == kind && frame >= f.at && frame < std::uint64_t{f.at} + f.count)
            return &f;
    return nullptr;
}

void push_input(Stream& s, Buffer* b) {
    if (s.input.size() == s.input.capacity()) {
        s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(s.input_head));
        s.input_head = 0;
    }
    s.input.push_back(b);
    b->queue = KY_ACQ_QUEUE_INPUT;
}

void remove_input(Stream& s, Buffer* b) {
    const auto it =
        std::find(s.input.begin() + static_cast<std::ptrdiff_t>(s.input_head), s.input.end(), b);
    if (it != s.input.end())
        s.input.erase(it);
}

std::size_t outstanding(const Stream& s) {
    std::size_t n = 0;
    for (const auto& b : s.buffers)
        n += b->queue == KY_ACQ_QUEUE_OUTPUT;
    return n;
}

// Moves a buffer to `queue`; buffers already there stay where they are.
void move_buffer(Stream& s, Buffer* b, int queue) {
    if (b->queue == queue)
        return;
    if (b->queue == KY_ACQ_QUEUE_INPUT)
        remove_input(s, b);
    if (queue == KY_ACQ_QUEUE_INPUT)
        push_input(s, b);
    else
        b->queue = queue;
}

} // namespace

// What a producer starts from.
struct Runtime::Start {
    FrameSettings settings;
    std::uint32_t first = 0; // camera ports [first, first + count) feed the stream
    std::uint32_t count = 1;
    std::uint64_t epoch_us = 0;
    std::uint64_t period_us = 0;
    std::uint32_t generation = 0;
    std::vector<ImageFault> faults;
    std::uint32_t frames = 0; // 0 = until stopped
    std::uint32_t pictures = kPictures;
    std::uint64_t run = 0; // throughput mode: this acquisition's number; 0 otherwise
};

FGSTATUS Runtime::stream_create(CAMHANDLE camera, STREAM_HANDLE* stream, std::uint32_t frames,
                                const char* call) {
    const std::shared_ptr<Camera> cam = camera_of(camera);
    if (!cam)
        return FGSTATUS_INVALID_HANDLE;
    if (stream == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    if (!cam->open)
        return FGSTATUS_WRONG_STATE;
    const FGSTATUS checked = check(camera, call);
    if (checked != FGSTATUS_OK)
        return checked;
    auto s = std::make_shared<Stream>();
    {
        std::lock_guard guard(lock_);
        s->camera = camera;
        s->board = cam->board->index;
        s->links = cam->links;
        s->width = static_cast<std::uint32_t>(cam->values["Width"].number);
        s->height = static_cast<std::uint32_t>(cam->values["Height"].number);
        s->unpacked = cam->values["PackedDataMode"].number == 1;
        const PixelLayout layout =
            pixel_layout(cam->pixel_type).value_or(PixelLayout{16, 16, false});
        s->payload =
            std::uint64_t{delivered_line_bytes(
                layout, s->width, s->unpacked ? Delivery::Unpacked : Delivery::RowAligned32)} *
            s->height;
        s->handle = next_handle_++;
        streams_[s->handle] = s;
        cam->streams.push_back(s->handle);
        *stream = s->handle;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        std::vector<std::uint8_t> memory(s->payload);
        void* at = memory.data();
        {
            std::lock_guard guard(s->lock);
            s->owned.push_back(std::move(memory));
        }
        STREAM_BUFFER_HANDLE b = 0;
        announce(s->handle, at, s->payload, nullptr, &b);
    }
    return FGSTATUS_OK;
}

FGSTATUS Runtime::stream_delete(STREAM_HANDLE stream) {
    const std::shared_ptr<Stream> s = stream_of(stream);
    if (!s)
        return FGSTATUS_INVALID_HANDLE;
    const FGSTATUS checked = check(s->camera, "KYFG_StreamDelete");
    if (checked != FGSTATUS_OK)
        return checked;
    stop_stream(*s, true);
    std::lock_guard guard(lock_);
    for (auto b = buffers_.begin(); b != buffers_.end();)
        b = b->second.stream == s ? buffers_.erase(b) : std::next(b);
    if (const auto c = cameras_.find(s->camera); c != cameras_.end()) {
        auto& list = c->second->streams;
        list.erase(std::remove(list.begin(), list.end(), stream), list.end());
    }
    streams_.erase(stream);
    return FGSTATUS_OK;
}

FGSTATUS Runtime::stream_info(STREAM_HANDLE stream, int info, void* value, std::uint64_t* size) {
    const std::shared_ptr<Stream> s = stream_of(stream);
    if (!s)
        return FGSTATUS_INVALID_HANDLE;
    if (value == nullptr || size == nullptr || *size < sizeof(std::uint64_t))
        return FGSTATUS_INVALID_PARAMETER;
    const FGSTATUS checked = check(s->camera, "KYFG_StreamGetInfo");
    if (checked != FGSTATUS_OK)
        return checked;
    std::uint64_t v = 0;
    switch (info) {
    case KY_STREAM_INFO_PAYLOAD_SIZE:
        v = s->payload;
        break;
    case KY_STREAM_INFO_BUF_ALIGNMENT:
        v = kBufferAlignment;
        break;
    case KY_STREAM_INFO_PAYLOAD_SIZE_INCREMENT_FACTOR:
        v = 1;
        break;
    default:
        return FGSTATUS_INVALID_PARAMETER;
    }
    std::memcpy(value, &v, sizeof v);
    *size = sizeof v;
    return FGSTATUS_OK;
}

void* Runtime::stream_pointer(STREAM_HANDLE stream, std::uint32_t frame) {
    const std::shared_ptr<Stream> s = stream_of(stream);
    if (!s)
        return nullptr;
    std::lock_guard guard(s->lock);
    return frame < s->buffers.size() ? s->buffers[frame]->memory : nullptr;
}

std::int64_t Runtime::stream_size(STREAM_HANDLE stream) {
    const std::shared_ptr<Stream> s = stream_of(stream);
    return s ? static_cast<std::int64_t>(s->payload) : -1;
}

int Runtime::stream_frame_index(STREAM_HANDLE stream) {
    const std::shared_ptr<Stream> s = stream_of(stream);
    if (!s)
        return -1;
    std::lock_guard guard(s->lock);
    return s->last_filled;
}

FGSTATUS Runtime::set_callback(STREAM_HANDLE stream, KYFG_StreamBufferCallback callback,
                               void* context, bool on) {
    const std::shared_ptr<Stream> s = stream_of(stream);
    if (!s)
        return FGSTATUS_INVALID_HANDLE;
    if (callback == nullptr)
        return FGSTATUS_INVALID_PARAMETER;
    const FGSTATUS checked = check(s->camera, on ? "KYFG_StreamBufferCallbackRegister"
                                                 : "KYFG_StreamBufferCallbackUnregister");
    if (checked != FGSTATUS_OK)
        return checked;
    // Taking the lock waits for a callback that runs right now.
    std::lock_guard guard(s->callback_lock);
    if (on) {
        s->callback = callback;
        s->context = context;
    } else {
        if (s->callback != callback)
            return FGSTATUS_INVALID_PARAMETER;
        s->callback = nullptr;
        s->context = nullptr;
    }
    return FGSTATUS_OK;
}

FGSTATUS Runtime::announce(STREAM_HANDLE stream, void* memory, std::uint64_t size, void* user,
                           STREAM_BUFFER_HANDLE* buffer) {
    const std::shared_ptr<Stream> s = stream_of(stream);
    if (!s)
        return FGSTATUS_INVALID_HANDLE;
    if (memory == nullptr || buffer == nullptr || size < s->payload)
        return FGSTATUS_INVALID_PARAMETER;
    const FGSTATUS checked = check(s->camera, "KYFG_BufferAnnounce");
    if (checked != FGSTATUS_OK)
        return checked;
    auto b = std::make_unique<Buffer>();
    b->memory = static_cast<std::uint8_t*>(memory);
    b->size = size;
    b->user = user;
    std::lock_guard guard(lock_);
    b->handle = next_buffer_++;
    *buffer = b->handle;
    buffers_[b->handle] = BufferEntry{s, b.get()};
    std::lock_guard stream_guard(s->lock);
    s->buffers.push_back(std::move(b));
    // Room for every buffer twice over, so queueing never allocates.
    s->input.reserve(2 * s->buffers.size() + s->input.size());
    return FGSTATUS_OK;
}

FGSTATUS Runtime::to_queue(STREAM_BUFFER_HANDLE buffer, int queue) {
    BufferEntry e;
    {
        std::lock_guard guard(lock_);
        const auto it = buffers_.find(buffer);
        if (it == buffers_.end())
            return FGSTATUS_INVALID_HANDLE;
        e = it->second;
    }
    if (queue != KY_ACQ_QUEUE_INPUT && queue != KY_ACQ_QUEUE_UNQUEUED)
        return FGSTATUS_INVALID_PARAMETER;
    {
        std::lock_guard guard(e.stream->lock);
        move_buffer(*e.stream, e.buffer, queue);
    }
    e.stream->changed.notify_all();
    return FGSTATUS_OK;
}

FGSTATUS Runtime::queue_all(STREAM_HANDLE stream, int from, int to) {
    const std::shared_ptr<Stream> s = stream_of(stream);
    if (!s)
        return FGSTATUS_INVALID_HANDLE;
    if (from < KY_ACQ_QUEUE_INPUT || from > KY_ACQ_QUEUE_UNQUEUED ||
        (to != KY_ACQ_QUEUE_INPUT && to != KY_ACQ_QUEUE_UNQUEUED))
        return FGSTATUS_INVALID_PARAMETER;
    const FGSTATUS checked = check(s->camera, "KYFG_BufferQueueAll");
    if (checked != FGSTATUS_OK)
        return checked;
    {
        std::lock_guard guard(s->lock);
        for (auto& b : s->buffers)
            if (b->queue == from)
                move_buffer(*s, b.get(), to);
    }
    s->changed.notify_all();
    return FGSTATUS_OK;
}

FGSTATUS Runtime::buffer_info(STREAM_BUFFER_HANDLE buffer, int info, void* value,
                              std::uint64_t* size) {
    BufferEntry e;
    {
        std::lock_guard guard(lock_);
        const auto it = buffers_.find(buffer);
        if (it == buffers_.end())
            return FGSTATUS_INVALID_HANDLE;
        e = it->second;
    }
    if (value == nullptr || size == nullptr || *size < 8)
        return FGSTATUS_INVALID_PARAMETER;
    if (info == KY_STREAM_BUFFER_INFO_BASE) {
        void* at = e.buffer->memory;
        std::memcpy(value, &at, sizeof at);
    } else if (info == KY_STREAM_BUFFER_INFO_SIZE_FILLED) {
        std::lock_guard guard(e.stream->lock);
        std::memcpy(value, &e.buffer->filled, sizeof e.buffer->filled);
    } else {
        return FGSTATUS_INVALID_PARAMETER;
    }
    *size = 8;
    return FGSTATUS_OK;
}

// ---------------------------------------------------------------------------
// Acquisition

FGSTATUS Runtime::camera_start(CAMHANDLE camera, STREAM_HANDLE stream, std::uint32_t frames) {
    const std::shared_ptr<Camera> cam = camera_of(camera);
    const std::shared_ptr<Stream> s = stream_of(stream);
    if (!cam || !s)
        return FGSTATUS_INVALID_HANDLE;
    const FGSTATUS checked = check(camera, "KYFG_CameraStart");
    if (checked != FGSTATUS_OK)
        return checked;
    if (!cam->open || s->camera != camera)
        return FGSTATUS_WRONG_STATE;
    {
        std::lock_guard guard(s->lock);
        if (s->running)
            return FGSTATUS_WRONG_STATE;
    }
    // A stream belongs to one process: claim every link it reads.
    for (std::size_t i = 0; i < s->links.size(); ++i) {
        const Result r = client().claim_port(s->board, s->links[i]);
        if (!r.ok()) {
            for (std::size_t j = 0; j < i; ++j)
                client().release_port(s->board, s->links[j]);
            return status_of(r);
        }
    }
    auto start = std::make_shared<Start>();
    start->frames = frames;
    std::string cycle;
    if (client().board_value(s->board, "frame_cycle", cycle).ok()) {
        if (const auto c = parse_uint(cycle, 10, 64); c && *c > 0) {
            static std::atomic<std::uint64_t> runs{0};
            start->pictures = static_cast<std::uint32_t>(*c);
            start->run = ++runs;
        }
    }
    bool ports_known = true;
    std::vector<std::uint32_t> camera_ports;
    for (std::size_t i = 0; i < s->links.size(); ++i) {
        machine::FrameInfo info;
        const Result r = client().frame_info(s->board, s->links[i], info);
        if (!r.ok() || info.camera_port == machine::kNoCameraPort) {
            ports_known = false;
            break;
        }
        camera_ports.push_back(info.camera_port);
        if (i == 0) {
            start->settings = info.settings;
            start->epoch_us = info.epoch_us;
            start->period_us = info.period_us;
            start->generation = info.generation;
            start->faults = info.faults;
        }
    }
    // The links must carry consecutive camera ports; the stream gets those
    // the camera's actual configuration sends.
    if (ports_known) {
        start->first = camera_ports[0];
        std::uint32_t n = 1;
        while (n < camera_ports.size() && camera_ports[n] == start->first + n)
            ++n;
        start->count = start->first < start->settings.ports
                           ? std::min(n, start->settings.ports - start->first)
                           : 0;
    } else {
        start->count = 0;
    }
    {
        std::lock_guard guard(s->lock);
        s->running = true;
        s->stopping = false;
        s->producer = std::thread([this, s, start] { produce(s, start); });
    }
    return FGSTATUS_OK;
}

FGSTATUS Runtime::camera_stop(CAMHANDLE camera) {
    const std::shared_ptr<Camera> cam = camera_of(camera);
    if (!cam)
        return FGSTATUS_INVALID_HANDLE;
    const FGSTATUS checked = check(camera, "KYFG_CameraStop");
    if (checked != FGSTATUS_OK)
        return checked;
    std::vector<std::shared_ptr<Stream>> streams;
    {
        std::lock_guard guard(lock_);
        for (STREAM_HANDLE h : cam->streams)
            if (const auto st = streams_.find(h); st != streams_.end())
                streams.push_back(st->second);
    }
    for (auto& s : streams)
        stop_stream(*s, true);
    return FGSTATUS_OK;
}

void Runtime::stop_stream(Stream& s, bool notify) {
    std::thread producer;
    {
        std::lock_guard guard(s.lock);
        if (!s.running)
            return;
        s.stopping = true;
        s.notify_stop = notify;
        producer = std::move(s.producer);
    }
    s.changed.notify_all();
    if (producer.joinable())
        producer.join();
    {
        std::lock_guard guard(s.lock);
        for (auto& b : s.buffers)
            move_buffer(s, b.get(), KY_ACQ_QUEUE_UNQUEUED);
        s.running = false;
        s.stopping = false;
    }
    for (std::uint32_t link : s.links)
        client().release_port(s.board, link);
}

void Runtime::produce(std::shared_ptr<Stream> stream, std::shared_ptr<Start> start) {
    // A grabber's DMA takes no processor time from the host: the producer
    // gives way to the host's threads (best effort).
    platform::set_current_thread_priority(platform::ThreadPriority::Lowest);
    Stream& s = *stream;
    const Delivery how = s.unpacked ? Delivery::Unpacked : Delivery::RowAligned32;
    std::optional<FrameGenerator> gen;
    if (start->count > 0)
        gen = FrameGenerator::create(start->settings);
    const bool stamped = start->settings.timestamp_mode != 0 || start->settings.meta_mode == 1;

    struct Slot {
        bool ready = false;
        Frame frame;
        GrabberBuffer delivered;
    };
    std::vector<Slot> slots(start->pictures);
    GrabberBuffer scratch;

    const auto now_us = [] { return machine::MachineClient::now_us(); };
    const auto until_us = [](std::uint64_t us) {
        return std::chrono::steady_clock::time_point(std::chrono::microseconds(us));
    };
    const std::uint64_t period = start->period_us;
    std::uint64_t frame = 0; // the camera's frame number of the next delivery
    if (period > 0) {
        const std::uint64_t now = now_us();
        frame = now > start->epoch_us ? (now - start->epoch_us + period - 1) / period : 0;
    }
    bool link_up = true;
    std::uint64_t link_checked = now_us();

    for (std::uint64_t seq = 1; start->frames == 0 || seq <= start->frames; ++seq, ++frame) {
        const bool burst = fault_at(start->faults, ImageFault::Kind::Burst, seq) != nullptr;
        Buffer* b = nullptr;
        {
            std::unique_lock guard(s.lock);
            if (period > 0 && !burst) {
                s.changed.wait_until(guard, until_us(start->epoch_us + frame * period),
                                     [&] { return s.stopping; });
            } else if (period == 0 && !burst) {
                s.changed.wait(guard, [&] {
                    return s.stopping ||
                           (s.input_head < s.input.size() && outstanding(s) < kAheadOfConsumer);
                });
            }
            if (s.stopping)
                break;
        }
        // With a frame clock the link is looked at now and then: a link that
        // went down delivers nothing.
        if (period > 0 && now_us() - link_checked > kLinkCheckUs) {
            machine::FrameInfo info;
            link_up = client().frame_info(s.board, s.links[0], info).ok() && info.link_up;
            link_checked = now_us();
        }
        if (!gen || !link_up || fault_at(start->faults, ImageFault::Kind::Drop, seq)) {
            // Lost on the link: the grabber never sees it. Without a frame
            // clock a lost frame still takes a millisecond, so that a long
            // run of them is a pause, not a busy loop.
            if (period == 0) {
                std::unique_lock guard(s.lock);
                s.changed.wait_for(guard, std::chrono::milliseconds(1), [&] { return s.stopping; });
            }
            continue;
        }
        {
            std::lock_guard guard(s.lock);
            if (s.input_head == s.input.size()) {
                ++s.dropped_frames;
                continue;
            }
            b = s.input[s.input_head++];
            if (s.input_head == s.input.size()) {
                s.input.clear();
                s.input_head = 0;
            }
            b->queue = KY_ACQ_QUEUE_OUTPUT;
        }
        const std::uint64_t picture = frame % start->pictures;
        Slot& slot = slots[picture];
        if (!slot.ready) {
            slot.frame.width = start->settings.width;
            slot.frame.layout = gen->layout();
            slot.frame.ports.resize(gen->ports());
            for (std::uint32_t p = start->first; p < start->first + start->count; ++p) {
                LinkStream& ls = slot.frame.ports[p];
                ls.row_bytes = gen->row_bytes();
                ls.image_lines = gen->image_lines(p);
                ls.meta_lines = gen->meta_lines();
                ls.bytes.resize(gen->port_bytes(p));
                gen->generate_port(picture, frame, p, ls.bytes);
            }
            if (!stamped) {
                deliver(slot.frame, start->first, start->count, how, slot.delivered);
                for (LinkStream& ls : slot.frame.ports)
                    std::vector<std::uint8_t>().swap(ls.bytes);
            }
            slot.ready = true;
        }
        const GrabberBuffer* source = &slot.delivered;
        if (stamped) {
            for (std::uint32_t p = start->first; p < start->first + start->count; ++p)
                gen->restamp_port(picture, frame, p, slot.frame.ports[p].bytes);
            deliver(slot.frame, start->first, start->count, how, scratch);
            source = &scratch;
        }
        std::uint64_t filled = std::min<std::uint64_t>({source->bytes.size(), b->size, s.payload});
        const bool held =
            start->run != 0 && !stamped && b->held_run == start->run && b->held_picture == picture;
        if (!held)
            std::memcpy(b->memory, source->bytes.data(), filled);
        b->held_run = start->run != 0 && !stamped ? start->run : 0;
        b->held_picture = picture;
        if (const ImageFault* f = fault_at(start->faults, ImageFault::Kind::Short, seq))
            filled -= std::min<std::uint64_t>(filled, f->bytes == 0 ? filled / 2 : f->bytes);
        STREAM_BUFFER_HANDLE handle = 0;
        {
            std::lock_guard guard(s.lock);
            b->filled = filled;
            ++s.rx_frames;
            s.rx_packets += source->lines();
            for (std::size_t i = 0; i < s.buffers.size(); ++i)
                if (s.buffers[i].get() == b)
                    s.last_filled = static_cast<int>(i);
            handle = b->handle;
        }
        std::lock_guard guard(s.callback_lock);
        if (s.callback)
            s.callback(handle, s.context);
    }
    // The consumer hears once, on this thread and with no buffer, that the
    // acquisition is over (stopped, or its number of frames delivered).
    bool notify = true;
    {
        std::lock_guard guard(s.lock);
        notify = !s.stopping || s.notify_stop;
    }
    if (notify) {
        std::lock_guard guard(s.callback_lock);
        if (s.callback)
            s.callback(0, s.context);
    }
}

} // namespace qvr::sim::kaya_rt
