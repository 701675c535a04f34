// The command channel over an interface library entry that has the camera
// open. The entry is borrowed from the interface list.
#pragma once

#include <atomic>
#include <cstdint>

#include "programmer/engine/CCamUpdate.h"

namespace qvr {

class CInterfaceDll;

class CCamUpdate_if : public CCamUpdate {
public:
    CCamUpdate_if() = default;
    explicit CCamUpdate_if(CInterfaceDll* dll) : m_pDll(dll) {}

    void SetInterfaceDll(CInterfaceDll* dll) { m_pDll = dll; }
    CInterfaceDll* GetInterfaceDll() const { return m_pDll; }

    /// Closed: QVR_ERROR_PROG_CHANNEL_CLOSED without sending. No entry:
    /// 0xFFFFFFFF. The library's timeout is set only when this command needs
    /// another one than the last.
    ErrorWord SendCommand(const void* request, int request_length, void* answer, int answer_length,
                          std::uint32_t timeout_ms) override;
    ErrorWord CloseCamera() override;
    ErrorWord Reconnect() override;
    /// Also tells the entry that a call into its library did not return: the
    /// entry never calls the library again and keeps it loaded.
    void MarkLost() override;

    bool IsClosed() const { return m_closed != 0; }
    bool IsLost() const { return m_lost; }
    std::uint32_t StoredTimeout() const { return m_timeout; }

private:
    CInterfaceDll* m_pDll = nullptr; // not owned
    std::uint32_t m_timeout = 0;     // last timeout handed to the library
    // Read by a telegram's thread, set by another when it gives up on it.
    std::atomic<std::int32_t> m_closed{0};
    std::atomic<bool> m_lost{false};
};

/// SendCommand's result when no interface entry is attached.
inline constexpr ErrorWord kNoInterfaceDll = 0xFFFFFFFFu;

} // namespace qvr
