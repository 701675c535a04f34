// Reading Intel HEX text (".hex" and ".eep" images): the size a file needs
// and the reader into a device buffer.
//
// Each line is a record: hex digits 1-2 the byte count, 3-6 the address,
// 7-8 the type, then the data and a checksum byte (the leading ":" is not
// looked at). Types 0 (data), 1 (end of file), 2 (extended segment address),
// 4 (extended linear address) and 5 (start linear address) are read; the
// reader refuses every other type, the size step skips them.
//
// The readers run over large blocks of text at a time with a table per hex
// digit; the line-by-line readers beside them are the reference they are
// tested against (same results, same error words).
#pragma once

#include <cstdint>
#include <string>

#include "common/qvr_error.h"
#include "programmer/packet/byte_source.h"

namespace qvr::packet {

/// What a read found besides its error word.
struct HexState {
    std::uint32_t lowest = 0xFFFFFFFFu; // lowest buffer position written
    std::uint32_t highest = 0;          // highest buffer position written
    std::uint32_t entry_address = 0;    // of a start linear address record
    std::string problem;                // where and what a failure found, when said
};

/// The buffer size the file needs: the largest address + base + count of all
/// data records. The whole file is read. *size may exceed 32 bits.
ErrorWord hex_image_size(ByteSource& src, std::uint64_t* size, HexState* state);
/// Reads the records into buffer[0 .. size); the end-of-file record ends
/// reading, so does the end of the text.
ErrorWord hex_read(ByteSource& src, std::uint8_t* buffer, std::uint32_t size, HexState* state);

/// The same, one line at a time (the reference).
ErrorWord hex_image_size_reference(ByteSource& src, std::uint64_t* size, HexState* state);
ErrorWord hex_read_reference(ByteSource& src, std::uint8_t* buffer, std::uint32_t size,
                             HexState* state);

} // namespace qvr::packet
