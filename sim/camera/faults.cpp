/*
 * Turns fault texts into FaultSpec values and matches armed faults against a camera's command and
 * write counters. parse_fault checks each key against the fault kind and rejects the whole text at
 * the first token that does not fit. FaultSet::arm stores each spec with the current counter
 * value. on_command and on_write advance their counter on every call before comparing, so position
 * faults count from the moment of arming. Faults are checked in arming order, and only the first
 * match fires.
 */
#include "sim/camera/faults.h"

#include <sstream>

#include "common/number.h"

namespace qvr::sim {

std::optional<std::uint64_t> parse_number(const std::string& text) {
    // Decimal, or hexadecimal with "0x"; a leading 0 is not octal here
    // ("V01.08" has a decimal minor version).
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    return parse_uint(text, hex ? 16 : 10);
}

ParsedFault parse_fault(const std::string& text) {
    ParsedFault out;
    std::istringstream in(text);
    std::string kind;
    in >> kind;
    // Any tokens after clear are left unread.
    if (kind == "clear") {
        out.clear = true;
        return out;
    }
    FaultSpec spec;
    if (kind == "noanswer")
        spec.kind = FaultKind::NoAnswer;
    else if (kind == "checksum")
        spec.kind = FaultKind::BadChecksum;
    else if (kind == "error")
        spec.kind = FaultKind::ErrorWord;
    else if (kind == "powerloss")
        spec.kind = FaultKind::PowerLoss;
    else {
        out.error =
            "unknown fault kind '" + kind + "' (noanswer, checksum, error, powerloss or clear)";
        return out;
    }

    bool have_word = false;
    std::string token;
    // Keys may repeat, and the last value wins; a token without '=' has no value and is rejected,
    // e.g. a bare "cmd".
    while (in >> token) {
        const auto eq = token.find('=');
        const std::string key = token.substr(0, eq);
        const auto value =
            eq == std::string::npos ? std::nullopt : parse_number(token.substr(eq + 1));
        if (!value) {
            out.error = "bad argument '" + token + "' (key=number expected)";
            return out;
        }
        if (key == "cmd" && *value <= 0xFFFF && spec.kind != FaultKind::PowerLoss) {
            spec.command = static_cast<std::uint16_t>(*value);
        } else if (key == "nth" && *value >= 1 && *value <= 0xFFFFFFFF &&
                   spec.kind != FaultKind::PowerLoss) {
            spec.nth = static_cast<std::uint32_t>(*value);
        } else if (key == "write" && *value >= 1 && *value <= 0xFFFFFFFF &&
                   spec.kind == FaultKind::PowerLoss) {
            // For powerloss, write=N is kept in nth; "powerloss write=3" fires on the third write
            // after arming.
            spec.nth = static_cast<std::uint32_t>(*value);
        } else if (key == "times" && *value <= 0xFFFFFFFF) {
            spec.times = static_cast<std::uint32_t>(*value);
        } else if (key == "word" && *value <= 0xFFFFFFFF && spec.kind == FaultKind::ErrorWord) {
            spec.error_word = static_cast<std::uint32_t>(*value);
            have_word = true;
        } else {
            out.error = "argument '" + token + "' does not fit fault '" + kind + "'";
            return out;
        }
    }
    if (spec.kind == FaultKind::PowerLoss) {
        if (spec.nth == 0) {
            out.error = "powerloss needs write=N";
            return out;
        }
    } else if (spec.command.has_value() == (spec.nth != 0)) {
        out.error = kind + " needs exactly one of cmd=0xWORD and nth=N";
        return out;
    }
    // "error cmd=0x10 word=0x80000001" passes; word=0x1 fails because bit 31 is clear.
    if (spec.kind == FaultKind::ErrorWord && (!have_word || (spec.error_word & 0x80000000u) == 0)) {
        out.error = "error needs word=0x8... (an error word with bit 31 set)";
        return out;
    }
    out.spec = spec;
    return out;
}

void FaultSet::arm(const FaultSpec& spec) {
    Armed a;
    a.spec = spec;
    // Arming while commands_ is 7 with nth=1 gives base 7, so the fault fires when the next
    // command brings commands_ to 8.
    a.base = spec.kind == FaultKind::PowerLoss ? writes_ : commands_;
    faults_.push_back(a);
}

std::optional<FaultSpec> FaultSet::on_command(std::uint16_t command) {
    ++commands_;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->spec.kind == FaultKind::PowerLoss)
            continue;
        bool hit = false;
        bool used_up = false;
        if (it->spec.command) {
            hit = *it->spec.command == command;
            if (hit) {
                ++it->fired;
                // With times=0 the fault is never used up; with times=2 the second matching
                // command erases it.
                used_up = it->spec.times != 0 && it->fired >= it->spec.times;
            }
        } else {
            hit = commands_ - it->base == it->spec.nth;
            used_up = hit;
        }
        if (hit) {
            // The spec is copied first because erase invalidates the iterator.
            const FaultSpec spec = it->spec;
            if (used_up)
                faults_.erase(it);
            return spec;
        }
    }
    return std::nullopt;
}

bool FaultSet::on_write() {
    ++writes_;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // Only powerloss faults are looked at here, and the exact count match makes each fire on
        // one write only.
        if (it->spec.kind == FaultKind::PowerLoss && writes_ - it->base == it->spec.nth) {
            faults_.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace qvr::sim
