// The state of one Camera Link HS link, as the camera and the grabber see it.
#pragma once

#include <cstdint>

namespace qvr::sim {

enum class LinkState : std::uint8_t {
    Down = 0,       // no cable, camera gone or restarting, link switched off
    Connecting = 1, // the link trains; no register access yet
    Up = 2,
};

inline const char* link_state_name(LinkState state) {
    switch (state) {
    case LinkState::Down:
        return "down";
    case LinkState::Connecting:
        return "connecting";
    case LinkState::Up:
        return "up";
    }
    return "?";
}

} // namespace qvr::sim
