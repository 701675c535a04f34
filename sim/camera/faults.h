// Faults injected into a simulated camera at run time. A fault is armed with
// a text ("KIND key=value ...", the form `qvr-camsim ctl fault` passes on)
// and fires on the command it selects:
//
//   noanswer  cmd=0xWORD | nth=N  [times=T]   the request is lost: no answer
//   checksum  cmd=0xWORD | nth=N  [times=T]   the answer's checksum is wrong
//   error     word=0xWORD cmd=0xWORD | nth=N [times=T]
//                                             an error answer with that word
//   powerloss write=N                         power fails during the N-th
//                                             write command from now
//   clear                                     disarms every fault
//
// nth=N selects the N-th command the camera receives after arming (1 = the
// next one) and fires once. cmd=0xWORD selects commands by command word and
// fires T times (default 1; times=0 means every time until cleared).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvr::sim {

enum class FaultKind { NoAnswer, BadChecksum, ErrorWord, PowerLoss };

struct FaultSpec {
    FaultKind kind = FaultKind::NoAnswer;
    std::optional<std::uint16_t> command; // match by command word ...
    std::uint32_t nth = 0;                // ... or by position (N-th command or write)
    std::uint32_t times = 1;              // 0 = unlimited (command match only)
    std::uint32_t error_word = 0;         // FaultKind::ErrorWord
};

/// Result of parsing a fault text: either `clear`, a spec, or an error message.
struct ParsedFault {
    bool clear = false;
    std::optional<FaultSpec> spec;
    std::string error;
};

ParsedFault parse_fault(const std::string& text);

/// An unsigned number of a rig file or fault text: decimal, or hexadecimal
/// with "0x"; the whole text must be the number.
std::optional<std::uint64_t> parse_number(const std::string& text);

/// The armed faults of one camera and the counters they are measured by.
class FaultSet {
public:
    void arm(const FaultSpec& spec);
    void clear() { faults_.clear(); }
    bool empty() const { return faults_.empty(); }

    /// Counts one received command and returns the command fault that fires
    /// on it (NoAnswer, BadChecksum or ErrorWord), if any.
    std::optional<FaultSpec> on_command(std::uint16_t command);
    /// Counts one write command; true when power fails during it.
    bool on_write();

private:
    struct Armed {
        FaultSpec spec;
        std::uint64_t base = 0; // counter value when armed
        std::uint32_t fired = 0;
    };
    std::vector<Armed> faults_;
    std::uint64_t commands_ = 0;
    std::uint64_t writes_ = 0;
};

} // namespace qvr::sim
