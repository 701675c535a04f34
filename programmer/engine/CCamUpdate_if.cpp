/*
 * Forwards the engine's telegrams, close and reopen to a borrowed interface library entry.
 * m_closed and m_lost are atomics so another thread can shut the channel while a telegram is in
 * flight.
 */
#include "programmer/engine/CCamUpdate_if.h"

#include "programmer/interface/CInterfaceDll.h"

namespace qvr {

ErrorWord CCamUpdate_if::SendCommand(const void* request, int request_length, void* answer,
                                     int answer_length, std::uint32_t timeout_ms) {
    // This check comes first so that a closed or lost channel never reaches the library.
    if (m_closed)
        return QVR_ERROR_PROG_CHANNEL_CLOSED;
    if (!m_pDll)
        return kNoInterfaceDll;
    if (request_length < 0 || answer_length < 0)
        return QVR_PROG_WRONGVALUE;
    if (timeout_ms != m_timeout) {
        // Remembered before the call: a library that refuses the timeout is
        // not asked again for every command.
        m_timeout = timeout_ms;
        m_pDll->SetTimeouts(&m_timeout, sizeof(m_timeout));
    }
    return m_pDll->Command(request, static_cast<std::uint32_t>(request_length), answer,
                           static_cast<std::uint32_t>(answer_length));
}

ErrorWord CCamUpdate_if::CloseCamera() {
    // Once the channel is lost, the library is not called again, because a call into it never
    // returned. The channel is marked closed either way.
    if (m_pDll && !m_lost)
        m_pDll->Close();
    m_closed = 1;
    return QVR_NOERROR;
}

void CCamUpdate_if::MarkLost() {
    m_lost = true;
    m_closed = 1;
    if (m_pDll)
        m_pDll->Abandon();
}

ErrorWord CCamUpdate_if::Reconnect() {
    if (m_lost)
        return QVR_ERROR_PROG_CHANNEL_CLOSED;
    if (!m_pDll)
        return kNoInterfaceDll;
    ErrorWord r = m_pDll->CheckAvailable();
    if (r == QVR_NOERROR)
        r = m_pDll->Open();
    if (r == QVR_NOERROR)
        m_closed = 0;
    return r;
}

} // namespace qvr
