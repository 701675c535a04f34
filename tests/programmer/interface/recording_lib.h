// State of the recording interface library used by the loader tests: what it
// was called with, and what it answers. The tests reach it through the
// library's extra export Rec_State.
#pragma once

#include <cstdint>

extern "C" {

struct RecCall {
    char fn[32];            // export name
    std::uint32_t board;    // board number of opens / availability
    std::uint32_t value;    // timeout, transfer value, request length
    std::uint32_t size;     // length argument
    std::uint8_t block[64]; // Open_Cam_Ext: the open block as bytes
    char open_name[64];     // Open_Cam_Ext: the text the block points to
};

struct RecState {
    // Answers, set by the test.
    std::uint32_t open_result;
    std::uint32_t close_result;
    std::uint32_t check_result;
    std::uint32_t command_result;
    std::uint32_t serial;         // in GET_CAMERA_TYPE answers
    std::uint32_t transfer_value; // first transfer parameter
    // Record.
    int open_cameras;
    int ncalls;
    RecCall calls[128];
    std::uint8_t last_request[512];
};

typedef RecState* (*Rec_State_t)();
// Control_Command with this command word (0: none) waits until released, like
// a library whose call never comes back.
typedef void (*Rec_Block_t)(std::uint16_t command);
// Lets every waiting call return (with the answer it would have given).
typedef void (*Rec_Release_t)();
// Calls waiting now; waits up to limit_ms for the count to become `want`.
typedef int (*Rec_Blocked_t)(int want, std::uint32_t limit_ms);
}
