// Fuzz target of the parameter text parser: both views over any bytes, with
// the lookups the library makes, and the invariants the readers rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clhs/api/param_text.h"

namespace {

// Trapping instead of asserting keeps the checks in any build and shows the fuzzer a crash.
void require(bool ok) {
    if (!ok)
        __builtin_trap();
}

// These are the names looked up in the parameter text.
const char* const kNames[] = {
    "GENERAL",    "BUFFERENTRY_COUNT", "IMAGE_WAIT_TIME", "MAXBUF_CONT", "ACQ_MUTEX_RETRY",
    "DATAFORMAT", "LOGGING",           "OFFSET",          "AVG_NUMBER"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    const qvr::clhs::ParamText p(raw);
    const std::string& text = p.text();
    // Both views have the same length, so a position found in one indexes the other.
    require(text.size() == p.upper().size());
    require(text.find('\0') == std::string::npos);
    require(text.find("//") == std::string::npos);
    // Together with the "\r\n" end check, every kept line has at least one character before its
    // "\r\n".
    require(text.empty() || text.size() >= 3); // a kept line has text before its "\r\n"
    require(text.empty() || text.compare(text.size() - 2, 2, "\r\n") == 0);
    // No empty line is kept.
    require(text.find("\r\n\r\n") == std::string::npos);
    for (const char* name : kNames) {
        if (const auto n = p.number(name)) {
            // A number lies between INT32_MIN and UINT32_MAX, and a hex one is never negative.
            require(n->value >= INT32_MIN && n->value <= static_cast<std::int64_t>(UINT32_MAX));
            require(!n->hex || n->value >= 0);
        }
        if (const auto at = p.find(name))
            require(*at <= text.size());
        // A word is non-empty, at most 260 characters and within one line.
        if (const auto w =
                p.word_after(std::string(name) + "=", 260, qvr::clhs::LetterCase::AsWritten))
            require(!w->empty() && w->size() <= 260 && w->find('\n') == std::string::npos);
        if (const auto l = p.line_after(std::string(name) + "=", 260, qvr::clhs::LetterCase::Upper))
            require(l->size() <= 260 && l->find('\r') == std::string::npos);
    }

    const qvr::clhs::IniText ini(raw);
    // Ask for names taken from the input itself, so sections and keys that
    // exist are looked up too.
    const std::size_t open = raw.find('[');
    // `]` is searched from the first `[`, or from 0 if there is none. For example, "a]b[c]" gives
    // open 3, close 5 and section "c". Without a bracket pair the section is "0001_0002".
    const std::size_t close = raw.find(']', open == std::string_view::npos ? 0 : open);
    const std::string section = (open != std::string_view::npos && close != std::string_view::npos)
                                    ? std::string(raw.substr(open + 1, close - open - 1))
                                    : std::string("0001_0002");
    const std::size_t eq = raw.find('=');
    const std::size_t line = raw.rfind('\n', eq);
    const std::string key =
        eq == std::string_view::npos
            ? std::string("CAMNAME")
            : std::string(raw.substr(line == std::string_view::npos ? 0 : line + 1,
                                     eq - (line == std::string_view::npos ? 0 : line + 1)));
    // A value that is found implies its section exists and that the value stays on one line.
    if (const auto v = ini.value(section, key)) {
        require(ini.has_section(section));
        require(v->find('\n') == std::string::npos && v->find('\r') == std::string::npos);
    }
    // The result is discarded; only the lookup itself is exercised.
    ini.value("CAMLANE_1", "OFFSET_OUT_0");
    return 0;
}
