// The programming engine of CProgrammer: per-device tasks (read, erase,
// program, verify), boot mode switches, validation, reboot and reconnection,
// with a progress report for every step.
//
// Everything runs on the caller's thread except the erase telegram, which an
// erase worker sends while the caller reports estimated erase progress.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/qvr_telegram.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "programmer/engine/CProgrammer.h"
#include "programmer/engine/DeviceCommands.h"
#include "programmer/log/CProgrammerLog.h"

namespace qvr {

namespace {

// The exit code a worker that has not ended reports on the original system.
constexpr std::uint32_t kStillActive = 0x103;
// How much longer than its limit an erase worker is waited for before it is
// left inside its telegram.
constexpr std::uint32_t kEraseGraceMs = 2000;

constexpr std::uint32_t kTrailerBytes = 48;
constexpr std::uint32_t kChecksumWordAddress = 0xFFFFFFFCu;

bool IsFlash(const CamDevDesc& d) {
    return (d.UpdateFlags & UPDATE_FLAG_FLASH) != 0;
}
bool IsEeprom(const CamDevDesc& d) {
    return !IsFlash(d) && (d.UpdateFlags & UPDATE_FLAG_EEPROM) != 0;
}

// One dump line group of ProgVerify: 16 bytes per line with their offsets,
// then "." where both sides agree and "*" where they differ.
void DumpBlock(const CProgrammer& eng, const std::uint8_t* shown, const std::uint8_t* other,
               std::uint32_t n, std::uint32_t first_offset) {
    for (std::uint32_t line = 0; line < n; line += 16) {
        char text[16 * 4 + 32];
        int len = std::snprintf(text, sizeof text, "0x%08x: ", first_offset + line);
        const std::uint32_t count = std::min<std::uint32_t>(16, n - line);
        for (std::uint32_t i = 0; i < count; ++i)
            len += std::snprintf(text + len, sizeof text - len, "%02x ", shown[line + i]);
        len += std::snprintf(text + len, sizeof text - len, "    ");
        for (std::uint32_t i = 0; i < count; ++i)
            text[len++] = shown[line + i] == other[line + i] ? '.' : '*';
        text[len] = '\0';
        eng.Log(kLogVerifyDump, "%s", text);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Settings and helpers

void CProgrammer::SetProgressCallback(void* context, ProgressCallback callback) {
    m_progress_context = context;
    m_progress = callback;
}

void CProgrammer::Progress(std::uint32_t progtask, std::int32_t dev_id, std::uint32_t num,
                           std::uint32_t maxnum) {
    if (m_progress)
        m_progress(m_progress_context, progtask, dev_id, num, maxnum);
}

void CProgrammer::SetDeviceTasks(std::uint32_t device, std::uint32_t task) {
    if (device >= m_tasks.size())
        return;
    const CamDevDesc* d = GetDeviceDesc(device);
    if (d && (task & TASK_PROGRAM)) {
        if (d->UpdateFlags & UPDATE_FLAG_ERASE)
            task |= TASK_ERASE;
        if (d->UpdateFlags &
            (UPDATE_FLAG_KEEP_OPEN | UPDATE_FLAG_CHECKSUM_VERIFY | UPDATE_FLAG_TRAILER))
            task |= TASK_KEEP_OPEN | TASK_NO_OPEN;
    }
    m_tasks[device] = task;
}

std::uint32_t CProgrammer::GetDeviceTasks(std::uint32_t device) const {
    return device < m_tasks.size() ? m_tasks[device] : 0;
}

const CamDevDesc* CProgrammer::TaskDevice(std::uint32_t device) const {
    if (device >= m_tasks.size())
        return nullptr;
    return GetDeviceDesc(device);
}

ErrorWord CProgrammer::OpenDevice(std::uint32_t device, const char* step) {
    const CamDevDesc& d = *GetDeviceDesc(device);
    ErrorWord err = CheckOpenDevice(m_pCam, d.DevCode, open_timeout);
    if (d.UpdateFlags & UPDATE_FLAG_PROBE_OPEN)
        err = ProbeOpenDevice(m_pCam, d.DevCode, open_timeout);
    if (err) {
        if (std::strcmp(step, "ProgErase") == 0)
            Log(kLogError, "ProgErase: CheckOpenDevice returned 0x%x", err);
        Progress(PROG_FAILED | DEV_OPEN, static_cast<std::int32_t>(device), err, 0);
        return err;
    }
    Progress(DEV_OPEN, static_cast<std::int32_t>(device), 0, 0);
    if (d.UpdateFlags & UPDATE_FLAG_RECONNECT)
        ReconnectCamera(); // a failure shows in the step's next telegram
    return 0;
}

ErrorWord CProgrammer::CloseDeviceStep(std::uint32_t device, ErrorWord step_result) {
    const ErrorWord err = CloseDevice(m_pCam, close_timeout);
    Progress(err ? (PROG_FAILED | DEV_CLOSE) : DEV_CLOSE, static_cast<std::int32_t>(device), err,
             0);
    return step_result ? step_result : err;
}

// ---------------------------------------------------------------------------
// ProgRead

ErrorWord CProgrammer::ProgRead(std::uint32_t device) {
    const CamDevDesc* d = TaskDevice(device);
    if (!d)
        return QVR_PROG_WRONGVALUE;
    std::uint8_t* buf = GetDeviceBuffer(device);
    const std::uint32_t size = GetDeviceBufferSize(device);
    if (!buf || size == 0)
        return QVR_PROG_NOMEMORY;
    std::memset(buf, 0xFF, size);
    const auto dev = static_cast<std::int32_t>(device);
    const std::uint32_t start = d->start_addr;
    const std::uint32_t end = std::min(d->end_addr, size - 1);
    if (start > end) {
        Log(kLogError, "ProgRead: device %d has no positions to read (start 0x%x end 0x%x)", dev,
            start, end);
        Progress(PROG_FAILED | DEV_READ_END, dev, QVR_PROG_WRONGVALUE, 0);
        return QVR_PROG_WRONGVALUE;
    }

    ErrorWord err = OpenDevice(device, "ProgRead");
    if (err)
        return err;

    const std::uint32_t blocks = BlockCount(start, end);
    const std::uint32_t t_start = m_waits->tick_ms();
    Progress(DEV_READ_START, dev, 0, blocks);
    std::uint32_t done = 0;
    for (std::uint32_t p = start; p <= end && p < size;) {
        const std::uint32_t n = BlockLength(p, end, d->UpdateFlags, false, size);
        if (IsFlash(*d))
            err = ReadFlash(m_pCam, p + d->addr_offset, n, buf + p, flash_read_timeout);
        else if (IsEeprom(*d))
            err = ReadEEprom(m_pCam, p + d->addr_offset, n, buf + p, eeprom_read_timeout);
        else
            err = QVR_PROG_WRONGVALUE;
        done += n;
        if (err)
            break;
        Progress(DEV_READ, dev, done / kBlockSize, blocks);
        if (p > 0xFFFFFFFFu - n)
            break;
        p += n;
    }
    if (err)
        Progress(PROG_FAILED | DEV_READ_END, dev, err, done);
    else
        Progress(DEV_READ_END, dev, t_start, m_waits->tick_ms());
    err = CloseDeviceStep(device, err);
    if (!err)
        SetDataLength(device, DataLengthAfterRead(buf, start, end, d->UpdateFlags));
    return err;
}

// ---------------------------------------------------------------------------
// ProgErase and its worker

struct CProgrammer::EraseJob {
    std::mutex lock;
    CProgrammer* engine = nullptr; // null once ProgErase has given up on the worker
    std::uint32_t device = 0;
};

CProgrammer::EraseCall CProgrammer::PrepareErase(std::uint32_t device) {
    Log(kLogInfo, "CallErase start dev_id %d", static_cast<int>(device));
    EraseCall call;
    call.cam = m_pCam;
    if (const CamDevDesc* d = TaskDevice(device)) {
        call.timeout = EraseTimeoutMs(*d);
        if (IsFlash(*d)) {
            Log(kLogInfo, "CallErase Call EraseFlash timeout %d", static_cast<int>(call.timeout));
            call.command = telegram::ERASEFLASH;
        } else if (IsEeprom(*d)) {
            Log(kLogInfo, "CallErase Call EraseEEprom timeout %d", static_cast<int>(call.timeout));
            call.command = telegram::ERASE_EEPROM;
        }
    }
    return call;
}

// Nothing of the engine is read here: the channel pointer and the timeout
// were taken beforehand, and the way back from the interface library reads
// only this thread's own stack.
ErrorWord CProgrammer::EraseCall::Send() const {
    if (command == telegram::ERASEFLASH)
        return EraseFlash(cam, timeout);
    if (command == telegram::ERASE_EEPROM)
        return EraseEEprom(cam, timeout);
    return QVR_PROG_WRONGVALUE;
}

ErrorWord CProgrammer::CallErase(std::uint32_t device) {
    const ErrorWord err = PrepareErase(device).Send();
    Log(kLogInfo, "CallErase Call EraseFlash done ret 0x%x", err);
    return err;
}

std::uint32_t CProgrammer::ThreadFuncErase(const std::shared_ptr<EraseJob>& job) {
    EraseCall call;
    {
        std::lock_guard<std::mutex> guard(job->lock);
        call = job->engine->PrepareErase(job->device);
    }
    const ErrorWord ret = call.Send();
    std::lock_guard<std::mutex> guard(job->lock);
    if (CProgrammer* engine = job->engine) {
        engine->Log(kLogInfo, "CallErase Call EraseFlash done ret 0x%x", ret);
        if (engine->GetLog())
            engine->Log(kLogInfo, "ThreadFuncErase before return ret= 0x%x", ret);
    }
    return ret;
}

std::uint32_t CProgrammer::EraseTimeoutMs(const CamDevDesc& d) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{d.erase_time} * 1000, 0xFFFFFFFFu));
}

ErrorWord CProgrammer::ProgErase(std::uint32_t device) {
    const CamDevDesc* d = TaskDevice(device);
    if (!d)
        return QVR_PROG_WRONGVALUE;
    const auto dev = static_cast<std::int32_t>(device);
    // Progress is estimated in hundredths of the erase time; without an erase
    // time there is nothing to estimate and no limit to wait for, so such a
    // descriptor is refused before the camera is touched.
    if (d->erase_time == 0) {
        Log(kLogError, "ProgErase: device %d has erase_time 0, erase refused", dev);
        Progress(PROG_FAILED | DEV_ERASE_END, dev, QVR_PROG_WRONGVALUE, m_waits->tick_ms());
        return QVR_PROG_WRONGVALUE;
    }

    ErrorWord err = OpenDevice(device, "ProgErase");
    if (err)
        return err;
    const std::uint32_t total = EraseTimeoutMs(*d);
    const std::uint32_t step_ms = total / 100;
    const std::uint32_t steps = total / step_ms;
    Progress(DEV_ERASE_START, dev, 0, steps);

    const std::uint32_t t_start = m_waits->tick_ms();
    auto job = std::make_shared<EraseJob>();
    job->engine = this;
    job->device = device;
    platform::Thread worker =
        platform::Thread::start([job] { return ThreadFuncErase(job); }, "qvr-erase");
    std::uint32_t k = 1;
    if (!worker.valid()) {
        err = QVR_PROG_NOT_AVAILABLE;
    } else {
        Log(kLogDetail, "ProgErase: ThreadFuncErase started");
        err = QVR_PROG_TIMEOUT;
        const std::uint64_t limit_ms = m_waits->limit_ms(static_cast<std::uint32_t>(
            std::min<std::uint64_t>((std::uint64_t{d->erase_time} + 5) * 1000, 0xFFFFFFFFu)));
        // The worker is waited for in slices of the step time, on the real
        // clock: only the limit is the waits object's.
        const std::uint32_t slice = std::max<std::uint32_t>(step_ms, 1);
        bool ended = false;
        while (m_waits->since(t_start) < limit_ms) {
            std::uint32_t code = kStillActive;
            if (worker.join(slice, &code)) {
                err = code == kStillActive ? QVR_PROG_TIMEOUT : code;
                ended = true;
                break;
            }
            Log(kLogDetail, "ProgErase: call progstate state DEV_ERASE devid %d num %d maxnum %d",
                dev, static_cast<int>(k), static_cast<int>(steps));
            Progress(DEV_ERASE, dev, k, steps);
            k = std::min(k + 1, steps);
        }
        if (!ended) {
            // The worker is still inside its erase telegram; the library's
            // own time-out (the erase time) should end it any moment.
            const std::uint32_t grace = m_waits->limit_ms(kEraseGraceMs);
            const std::uint32_t t_grace = m_waits->tick_ms();
            // Ending now is still too late: the result stays the time-out.
            while (!ended && m_waits->since(t_grace) < grace)
                ended = worker.join(slice);
        }
        if (!ended) {
            // It does not come back. The worker is left where it is: the
            // channel is closed for good, so no telegram overlaps the stuck
            // one, and the worker no longer reaches this engine.
            Log(kLogError,
                "ProgErase: erase of device %d did not end in time, camera channel closed", dev);
            {
                std::lock_guard<std::mutex> guard(job->lock);
                job->engine = nullptr;
            }
            if (m_pCam)
                m_pCam->MarkLost();
            worker.detach();
        }
    }
    while (k < steps) {
        Progress(DEV_ERASE, dev, k, steps);
        ++k;
        m_waits->pause_ms(25);
    }
    Progress(DEV_ERASE, dev, k, steps);
    Log(kLogDetail, "ProgErase: Erase done error 0x%x", err);
    m_waits->pause_ms(250);

    if (err)
        Progress(PROG_FAILED | DEV_ERASE_END, dev, err, m_waits->tick_ms());
    else
        Progress(DEV_ERASE_END, dev, t_start, m_waits->tick_ms());
    Log(kLogDetail, "ProgErase: progstate DEV_ERASE_END called");

    // The device stays open for the program step only when both sides of the
    // hand-over are set and the erase worked; a failed run must not leave a
    // device open in the camera.
    const std::uint32_t keep = TASK_KEEP_OPEN | TASK_NO_OPEN;
    if (err || (m_tasks[device] & keep) != keep)
        err = CloseDeviceStep(device, err);
    else
        m_kept_open = dev;
    return err;
}

// ---------------------------------------------------------------------------
// ProgWrite

ErrorWord CProgrammer::ProgWrite(std::uint32_t device) {
    const CamDevDesc* d = TaskDevice(device);
    if (!d)
        return QVR_PROG_WRONGVALUE;
    const std::uint8_t* buf = GetDeviceBuffer(device);
    const std::uint32_t size = GetDeviceBufferSize(device);
    const auto dev = static_cast<std::int32_t>(device);
    if (!buf || size == 0) {
        // The erase may have left the device open for this step.
        if (m_kept_open == dev) {
            m_kept_open = -1;
            CloseDeviceStep(device, QVR_PROG_NOMEMORY);
        }
        return QVR_PROG_NOMEMORY;
    }
    ErrorWord err = 0;
    // TASK_NO_OPEN only holds when the erase really left this device open
    // (a device without UPDATE_FLAG_ERASE is never erased, so never kept open).
    const bool still_open = (m_tasks[device] & TASK_NO_OPEN) && m_kept_open == dev;
    m_kept_open = -1;
    if (!still_open) {
        err = OpenDevice(device, "ProgWrite");
        if (err)
            return err;
    }

    const std::uint32_t length = std::min(GetDataLength(device), size);
    const std::uint32_t start = d->start_addr;
    const std::uint32_t end = length ? std::min(d->end_addr, length - 1) : 0;
    if (length == 0 || start > end) {
        // Nothing of the image lies in the device's range: refuse rather
        // than report a device as programmed that was not written at all.
        Log(kLogError, "ProgWrite: device %d has no data to program (start 0x%x length 0x%x)", dev,
            start, length);
        Progress(PROG_FAILED | DEV_PROG_END, dev, QVR_PROG_WRONGVALUE, 0);
        return CloseDeviceStep(device, QVR_PROG_WRONGVALUE);
    }

    const std::uint32_t blocks = BlockCount(start, end);
    const std::uint32_t t_start = m_waits->tick_ms();
    Progress(DEV_PROG_START, dev, 0, blocks);
    const bool readback = !(d->UpdateFlags & UPDATE_FLAG_NO_READBACK);
    std::uint32_t done = 0;
    for (std::uint32_t p = start; p <= end && p < size;) {
        const std::uint32_t n = BlockLength(p, end, d->UpdateFlags, false, size);
        std::array<std::uint8_t, kBlockSize> back{};
        const std::uint32_t address = p + d->addr_offset;
        if (IsFlash(*d)) {
            err = WriteFlash(m_pCam, address, n, buf + p, flash_write_timeout);
            if (!err && readback)
                err = ReadFlash(m_pCam, address, n, back.data(), flash_read_timeout);
        } else if (IsEeprom(*d)) {
            err = WriteEEprom(m_pCam, address, n, buf + p, eeprom_write_timeout);
            if (!err && readback)
                err = ReadEEprom(m_pCam, address, n, back.data(), eeprom_read_timeout);
        } else {
            err = QVR_PROG_WRONGVALUE;
        }
        if (!err && readback) {
            // Every position of the image is compared, its last one included;
            // rounding bytes beyond it are not image data.
            const std::uint32_t last = std::min(p + n - 1, end);
            if (std::memcmp(back.data(), buf + p, last - p + 1) != 0)
                err = QVR_PROG_COMPARE_MISMATCH;
        }
        if (err)
            break;
        done += n;
        Progress(DEV_PROG, dev, done / kBlockSize, blocks);
        if (p > 0xFFFFFFFFu - n)
            break;
        p += n;
    }

    if (!err) {
        err = WriteChecksumStep(device, *d, buf, size, start, end, t_start);
        Progress(err ? (PROG_FAILED | DEV_PROG_CHECKSUM) : DEV_PROG_CHECKSUM, dev, err, 0);
    }
    if (err)
        Progress(PROG_FAILED | DEV_PROG_END, dev, err, done / kBlockSize);
    else
        Progress(DEV_PROG_END, dev, t_start, m_waits->tick_ms());
    return CloseDeviceStep(device, err);
}

ErrorWord CProgrammer::WriteChecksumStep(std::uint32_t /*device*/, const CamDevDesc& d,
                                         const std::uint8_t* buf, std::uint32_t size,
                                         std::uint32_t start, std::uint32_t end,
                                         std::uint32_t t_start) {
    std::uint32_t sum = 0;
    for (std::uint32_t p = start; p <= end; ++p)
        sum += buf[p];
    const std::uint32_t first = start + d.addr_offset;
    const std::uint32_t last = end + d.addr_offset;
    if (d.UpdateFlags & UPDATE_FLAG_CHECKSUM_CMD) {
        // The camera sums what it has just written: give it about half as
        // long again as the download took.
        const std::uint32_t timeout = flash_write_timeout + m_waits->since(t_start) / 2;
        return WriteChecksum(m_pCam, first, last, sum, timeout);
    }
    if (d.UpdateFlags & UPDATE_FLAG_CHECKSUM_VERIFY) {
        ErrorWord err = WriteChecksum(m_pCam, first, last, sum, flash_write_timeout);
        if (err)
            return err;
        std::uint32_t a = 0, b = 0, camera_sum = 0;
        err = ReadChecksum(m_pCam, &a, &b, &camera_sum, flash_read_timeout);
        if (camera_sum != sum)
            return QVR_PROG_COMPARE_MISMATCH;
        return err;
    }
    if (d.UpdateFlags & UPDATE_FLAG_CHECKSUM_WORD) {
        if (d.UpdateFlags & UPDATE_FLAG_BLOCK256) {
            const std::uint32_t page_end = std::min(end | (kBlockSize - 1), size - 1);
            for (std::uint32_t p = end + 1; p <= page_end; ++p)
                sum += buf[p];
        }
        std::uint8_t word[4];
        for (int i = 0; i < 4; ++i)
            word[i] = static_cast<std::uint8_t>(sum >> (8 * i));
        return WriteFlash(m_pCam, kChecksumWordAddress, 4, word, flash_write_timeout);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// ProgVerify

ErrorWord CProgrammer::ProgVerify(std::uint32_t device) {
    const CamDevDesc* d = TaskDevice(device);
    if (!d)
        return QVR_PROG_WRONGVALUE;
    const std::uint8_t* buf = GetDeviceBuffer(device);
    const std::uint32_t size = GetDeviceBufferSize(device);
    if (!buf || size == 0)
        return QVR_PROG_NOMEMORY;
    const auto dev = static_cast<std::int32_t>(device);
    const std::uint32_t length = std::min(GetDataLength(device), size);
    const std::uint32_t start = d->start_addr;
    std::uint32_t last_addr = d->end_addr;
    bool empty = length == 0;
    if (d->UpdateFlags & UPDATE_FLAG_TRAILER) {
        if (last_addr < kTrailerBytes)
            empty = true;
        else
            last_addr -= kTrailerBytes;
    }
    const std::uint32_t end = empty ? 0 : std::min(last_addr, length - 1);
    if (empty || start > end) {
        Log(kLogError, "ProgVerify: device %d has no data to verify (start 0x%x length 0x%x)", dev,
            start, length);
        Progress(PROG_FAILED | DEV_VERIFY_END, dev, QVR_PROG_WRONGVALUE, 0);
        return QVR_PROG_WRONGVALUE;
    }

    ErrorWord err = OpenDevice(device, "ProgVerify");
    if (err)
        return err;
    const std::uint32_t blocks = BlockCount(start, end);
    const std::uint32_t t_start = m_waits->tick_ms();
    Progress(DEV_VERIFY_START, dev, 0, blocks);
    Log(kLogVerifyDump, "ProgVerify: from addr %d 0x%x to endaddr %d 0x%x", static_cast<int>(start),
        start, static_cast<int>(end), end);
    std::uint32_t done = 0;
    for (std::uint32_t p = start; p <= end && p < size;) {
        const std::uint32_t n = BlockLength(p, end, d->UpdateFlags, true, size);
        std::array<std::uint8_t, kBlockSize> rd;
        rd.fill(0xFF);
        if (IsFlash(*d))
            err = ReadFlash(m_pCam, p + d->addr_offset, n, rd.data(), flash_read_timeout);
        else if (IsEeprom(*d))
            err = ReadEEprom(m_pCam, p + d->addr_offset, n, rd.data(), eeprom_read_timeout);
        else
            err = QVR_PROG_WRONGVALUE;
        if (err)
            break;
        const std::uint32_t last = std::min(p + n - 1, end);
        std::uint32_t q = p;
        while (q <= last && rd[q - p] == buf[q])
            ++q;
        if (q <= last) {
            err = QVR_PROG_COMPARE_MISMATCH;
            done += q - p;
            Log(kLogVerifyDump, "ProgVerify: device %d Error at addr %d 0x%x", dev,
                static_cast<int>(q), q);
            Log(kLogVerifyDump, "ProgVerify: rdvalue 0x%02x devbuf value 0x%02x", rd[q - p],
                buf[q]);
            Log(kLogVerifyDump, "ProgVerify: rdbuffer:");
            DumpBlock(*this, rd.data(), buf + p, n, 0);
            Log(kLogVerifyDump, " ");
            Log(kLogVerifyDump, "ProgVerify: memorybuffer:");
            DumpBlock(*this, buf + p, rd.data(), n, p);
            Log(kLogVerifyDump, " ");
            break;
        }
        done += n;
        Progress(DEV_VERIFY, dev, done / kBlockSize, blocks);
        if (p > 0xFFFFFFFFu - n)
            break;
        p += n;
    }
    if (err)
        Progress(PROG_FAILED | DEV_VERIFY_END, dev, err, done);
    else
        Progress(DEV_VERIFY_END, dev, t_start, m_waits->tick_ms());
    return CloseDeviceStep(device, err);
}

// ---------------------------------------------------------------------------
// Reboots and reconnection

bool CProgrammer::RebootWithoutAnswer() const {
    for (std::uint32_t i = 0; i < GetDeviceCount(); ++i) {
        const CamDevDesc* d = GetDeviceDesc(i);
        if (d && (d->UpdateFlags2 & UPDATE_FLAG2_REBOOT_NO_ANSWER))
            return true;
    }
    return false;
}

ErrorWord CProgrammer::WaitAndReconnect(const WaitPlan& plan, std::uint32_t t0) {
    const std::uint32_t family = plan.family;
    const std::int32_t cam = PROG_CAMERA_DEV_ID;
    const std::uint32_t wait_ms = plan.wait.total_ms;
    const std::uint32_t step_ms = std::max<std::uint32_t>(plan.wait.step_ms, 1);

    // Waiting for the camera's own update process before it can answer.
    const std::uint32_t t1 = m_waits->tick_ms();
    Progress(family | CAM_REBOOT_WAIT, cam, 0, 0);
    for (std::uint64_t w = 0; w < wait_ms; w += step_ms) {
        Progress(family | CAM_REBOOT_WAIT, cam, 0, m_waits->since(t1) + 1);
        m_waits->pause_ms(step_ms);
    }
    Progress(family | CAM_REBOOT_WAIT, cam, t1, m_waits->tick_ms());

    // Reconnecting.
    Progress(family | CAM_RECONNECT_WAIT, cam, 0, 0);
    // A shortened reconnect window still leaves a busy machine a few seconds
    // to bring the interface back.
    const auto full_limit = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{reconnect_timeout} * 1000, 0xFFFFFFFFu));
    const std::uint32_t limit =
        std::max(m_waits->limit_ms(full_limit), std::min<std::uint32_t>(full_limit, 5000));
    const std::uint32_t report_every = m_waits->limit_ms(plan.report_ms);
    const std::uint32_t t2 = m_waits->tick_ms();
    std::uint32_t last_report = t2;
    ErrorWord err = QVR_PROG_WRONGVALUE;
    for (;;) {
        err = m_pCam ? m_pCam->Reconnect() : QVR_PROG_NOT_ALLOWED;
        if (!err)
            break;
        m_waits->pause_ms(plan.attempt_ms);
        if (m_waits->since(last_report) > report_every) {
            Progress(family | CAM_RECONNECT_WAIT, cam, 0, m_waits->since(t2));
            last_report = m_waits->tick_ms();
        }
        if (m_waits->since(t2) >= limit)
            break;
    }
    if (!err) {
        Progress(family | CAM_RECONNECT_WAIT, cam, t2, m_waits->tick_ms());
        Progress(family | CAM_REBOOT_DONE, cam, t0, m_waits->tick_ms());
    } else {
        // The camera did not come back: say so in the report rather than
        // showing a "done" for it.
        Progress(PROG_FAILED | family | CAM_RECONNECT_WAIT, cam, t2, m_waits->tick_ms());
    }
    return err;
}

ErrorWord CProgrammer::RebootCamera() {
    const std::uint32_t t0 = m_waits->tick_ms();
    ErrorWord err = SendRebootCamera(m_pCam);
    if (err && RebootWithoutAnswer()) {
        Log(kLogInfo, "RebootCamera: no answer to the reboot command 0x%x, camera may reboot", err);
        err = 0;
    }
    if (m_pCam)
        m_pCam->CloseCamera();
    if (err) {
        Progress(PROG_FAILED | CAM_REBOOT, PROG_CAMERA_DEV_ID, err, 0);
        return err;
    }
    WaitPlan plan;
    plan.family = 0;
    plan.wait = RebootCameraWait(reboot_prewait,
                                 static_cast<std::uint32_t>(std::max(total_download_time, 0)));
    plan.attempt_ms = 250;
    const std::uint32_t limit = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{reconnect_timeout} * 1000, 0xFFFFFFFFu));
    plan.report_ms = limit / 50;
    Progress(CAM_REBOOT, PROG_CAMERA_DEV_ID, t0, plan.wait.total_ms);
    err = WaitAndReconnect(plan, t0);
    total_download_time = 0;
    return err;
}

ErrorWord CProgrammer::SwitchAndReconnect(std::uint32_t family, std::uint32_t target) {
    const std::uint32_t t0 = m_waits->tick_ms();
    ErrorWord err = SwitchBootMode(m_pCam, target);
    if (!err && m_pCam)
        err = m_pCam->CloseCamera();
    if (err) {
        Progress(PROG_FAILED | family | CAM_REBOOT, PROG_CAMERA_DEV_ID, err, 0);
        return err;
    }
    WaitPlan plan;
    plan.family = family;
    plan.wait = BootSwitchWait(reboot_prewait);
    plan.attempt_ms = 250;
    plan.report_ms = 500;
    Progress(family | CAM_REBOOT, PROG_CAMERA_DEV_ID, t0,
             static_cast<std::uint32_t>(
                 std::min<std::uint64_t>(std::uint64_t{reboot_prewait} * 1000, 0xFFFFFFFFu)));
    return WaitAndReconnect(plan, t0);
}

ErrorWord CProgrammer::Reboot_to_Boot() {
    return SwitchAndReconnect(CAM_FAMILY_BOOT, telegram::kSwitchTargetBootloader);
}

ErrorWord CProgrammer::RebootToApplication() {
    return SwitchAndReconnect(CAM_FAMILY_APP, telegram::kSwitchTargetApplication);
}

ErrorWord CProgrammer::ReconnectCamera() {
    const std::uint32_t t0 = m_waits->tick_ms();
    const ErrorWord err = m_pCam ? m_pCam->CloseCamera() : QVR_PROG_NOT_ALLOWED;
    if (err) {
        Progress(PROG_FAILED | CAM_FAMILY_RECONNECT | CAM_REBOOT, PROG_CAMERA_DEV_ID, err, 0);
        return err;
    }
    WaitPlan plan;
    plan.family = CAM_FAMILY_RECONNECT;
    plan.wait = BootSwitchWait(reboot_prewait);
    plan.attempt_ms = 100;
    plan.report_ms = 1000;
    Progress(CAM_FAMILY_RECONNECT | CAM_REBOOT, PROG_CAMERA_DEV_ID, t0,
             static_cast<std::uint32_t>(
                 std::min<std::uint64_t>(std::uint64_t{reboot_prewait} * 1000, 0xFFFFFFFFu)));
    return WaitAndReconnect(plan, t0);
}

// ---------------------------------------------------------------------------
// RunDeviceTasks

ErrorWord CProgrammer::SetValidation() {
    const ErrorWord err =
        SetFWValidationStatus(m_pCam, telegram::kValidationStatusValid, flash_write_timeout);
    if (err)
        Log(kLogInfo, "SetFWValidationStatus() failed with error 0x%x", err);
    else
        Log(kLogInfo, "Validation set succesfully");
    return err;
}

void CProgrammer::AddDownloadTime(const CamDevDesc& d, std::uint32_t t_start) {
    if (d.UpdateFlags & UPDATE_FLAG_NO_DOWNLOAD_TIME)
        return;
    const std::uint64_t sum =
        static_cast<std::uint64_t>(std::max(total_download_time, 0)) + m_waits->since(t_start);
    total_download_time = static_cast<std::int32_t>(std::min<std::uint64_t>(sum, 0x7FFFFFFF));
}

// What a run keeps between its devices and its end.
struct CProgrammer::RunState {
    ErrorWord err = 0;
    bool reboot_needed = false;   // a device had a task: reboot at the end
    bool reboot_dev = false;      // reboot right after the current device
    bool validate_app = false;    // set the validation status
    bool validate_reboot = false; // and switch to the application at the end
    bool in_boot_done = false;    // the camera was brought to (or found in) its boot loader
    bool read_version = false;    // take the device's version after its reboot
    bool rebooted = false;        // the camera was rebooted since the last task
};

ErrorWord CProgrammer::RunDeviceTasks() {
    RunState run;
    total_download_time = 0;
    const std::uint32_t count = std::min<std::uint32_t>(GetDeviceCount(), m_tasks.size());
    for (std::uint32_t i = 0; i < count && !run.err; ++i)
        RunDevice(i, run);
    FinishRun(run);
    return run.err;
}

void CProgrammer::RunDevice(std::uint32_t i, RunState& run) {
    const CamDevDesc& d = *GetDeviceDesc(i);
    const std::uint32_t flags = d.UpdateFlags;
    std::uint32_t& task = m_tasks[i];

    if (task != 0)
        PrepareDevice(d, run);

    if (!run.err && (task & TASK_READ)) {
        run.err = ProgRead(i);
        task &= ~TASK_READ;
        if (flags & UPDATE_FLAG_REBOOT_READ) {
            run.reboot_dev = true;
            run.read_version = true;
        } else if (!run.err) {
            DeviceVersion v;
            if (GetCameraDeviceVersion(d.dev_index, &v) == 0)
                SetBufferVersion(i, v);
        }
    }
    if (!run.err && (task & TASK_ERASE)) {
        task &= ~TASK_ERASE;
        if (flags & UPDATE_FLAG_ERASE) {
            const std::uint32_t t = m_waits->tick_ms();
            run.err = ProgErase(i);
            run.read_version = false;
            AddDownloadTime(d, t);
        }
    }
    if (!run.err && (task & TASK_PROGRAM)) {
        run.read_version = false;
        if (flags & UPDATE_FLAG_REBOOT)
            run.reboot_needed = true;
        if (flags & UPDATE_FLAG_REBOOT_DEV)
            run.reboot_dev = true;
        if (flags & UPDATE_FLAG_VALIDATE_APP) {
            run.validate_app = true;
            Log(kLogInfo, "validate_app is set");
        }
        if (flags & UPDATE_FLAG_VALIDATE_REBOOT) {
            run.validate_reboot = true;
            run.validate_app = true;
            Log(kLogInfo, "validate_app and validate_reboot is set");
        }
        const std::uint32_t t = m_waits->tick_ms();
        run.err = ProgWrite(i);
        task &= ~(TASK_PROGRAM | TASK_KEEP_OPEN | TASK_NO_OPEN);
        AddDownloadTime(d, t);
        Log(kLogInfo, "total_download_time is %d", total_download_time);
    }
    if (!run.err && (task & TASK_VERIFY)) {
        run.err = ProgVerify(i);
        task &= ~TASK_VERIFY;
        if (flags & UPDATE_FLAG_REBOOT_READ)
            run.reboot_dev = true;
    }
    if (run.reboot_dev)
        RebootAfterDevice(i, run);
    run.reboot_dev = false;
}

void CProgrammer::PrepareDevice(const CamDevDesc& d, RunState& run) {
    run.rebooted = false;
    if (d.UpdateFlags & UPDATE_FLAG_PROG_IN_BOOT) {
        int in_boot = 1;
        if (IsBootloader(m_pCam, &in_boot) == 0 && !in_boot) {
            Log(kLogInfo, "UPDATE_FLAG_PROG_IN_BOOT and application Call Reboot_to_Boot()");
            run.err = Reboot_to_Boot();
            if (!run.err) {
                in_boot = 1;
                IsBootloader(m_pCam, &in_boot);
                if (!in_boot) {
                    Log(kLogInfo, "UPDATE_FLAG_PROG_IN_BOOT and still in application return error");
                    run.err = QVR_PROG_WRONGVALUE;
                }
            }
        }
        if (!run.err)
            run.in_boot_done = true;
    }
    if (!run.err)
        run.reboot_needed = true;
}

// A device that asks for a reboot after its step gets it also when the step
// failed: reading or programming such a device leaves the camera unable to
// run until it restarts, and a verify run goes on with the next device. A
// failed device is never marked valid, and the run still ends here (no final
// reboot).
void CProgrammer::RebootAfterDevice(std::uint32_t i, RunState& run) {
    if (!run.err && run.validate_app) {
        Log(kLogInfo, "reboot_dev & validate_app is set");
        run.validate_app = false;
        run.err = SetValidation();
    }
    const ErrorWord r = RebootCamera();
    if (r == 0) {
        run.rebooted = true;
        Log(kLogInfo, "reboot_dev RebootCamera() done");
    } else {
        Log(kLogInfo, "reboot_dev RebootCamera() failed with error 0x%x", r);
    }
    if (!run.err && run.read_version) {
        DeviceVersion v;
        GetCameraDeviceVersion(GetDeviceDesc(i)->dev_index,
                               &v); // zero record, variant 0xFFFF on failure
        SetBufferVersion(i, v);
    }
}

void CProgrammer::FinishRun(RunState& run) {
    if (!run.err && run.validate_reboot) {
        Log(kLogInfo, "validate_reboot is true: reboot to appplication");
        run.err = RebootToApplication();
        if (run.err) {
            Log(kLogInfo, "reboot to appplication failed with error 0x%x", run.err);
        } else {
            int in_boot = 0;
            IsBootloader(m_pCam, &in_boot);
            if (in_boot) {
                Log(kLogInfo, "Camera in bootloader set error");
                run.err = QVR_PROG_WRONGVALUE;
            } else {
                run.rebooted = true;
            }
        }
    }
    if (!run.err && run.validate_app) {
        Log(kLogInfo, "all devices done & validate_app is true");
        if (run.in_boot_done) {
            total_download_time = 0;
            Log(kLogInfo, "reboot to boot");
            const ErrorWord r = Reboot_to_Boot();
            if (r)
                Log(kLogInfo, "reboot to bootloader failed with error 0x%x", r);
            // The camera has left the application it may have been switched
            // to above; without the final reboot it would stay in its boot
            // loader after a successful update.
            run.rebooted = false;
        }
        run.err = SetValidation();
    }
    if (run.err)
        total_download_time = 0;
    {
        int in_boot = 0;
        IsBootloader(m_pCam, &in_boot); // an unreachable camera counts as in its boot loader
        if (in_boot) {
            total_download_time = 0;
            Log(kLogInfo, "Camera in bootloader set total_download_time to 0 before reboot");
        }
    }
    if (run.reboot_needed && !run.err && !run.rebooted)
        run.err = RebootCamera();
    if (run.err)
        m_tasks.fill(0);
}

} // namespace qvr
