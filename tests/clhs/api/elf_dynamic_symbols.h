// The names a shared object exports: the defined global and weak symbols of
// its dynamic symbol table, read straight from the ELF64 little-endian file
// (no tool needed at test time). Bounds-checked: a file that is not such an
// object gives an empty result and a reason.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace qvr::test {

// Adds to `names` the name of each defined global or weak symbol in the first dynamic symbol table
// (section type 11) and returns true. On any failure it sets `reason` and returns false. It does
// not clear `names` first.
inline bool elf_dynamic_symbols(const std::string& path, std::set<std::string>* names,
                                std::string* reason) {
    std::ifstream f(path, std::ios::binary);
    // The whole file is read into memory. A file that cannot be opened gives an empty vector,
    // which then fails the 64-byte header check.
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)),
                                       std::istreambuf_iterator<char>());
    // Subtracting only after `at <= b.size()` holds means no sum can overflow. For example, with
    // 100 bytes, `at` 90 and `size` 20, 20 > 10 gives false.
    auto fits = [&b](std::uint64_t at, std::uint64_t size) {
        return at <= b.size() && size <= b.size() - at;
    };
    auto u16 = [&b](std::uint64_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); };
    auto u32 = [&b](std::uint64_t at) {
        std::uint32_t v;
        std::memcpy(&v, &b[at], 4);
        return v;
    };
    auto u64 = [&b](std::uint64_t at) {
        std::uint64_t v;
        std::memcpy(&v, &b[at], 8);
        return v;
    };
    // The ELF64 header is 64 bytes, byte 4 (class) 2 means 64-bit, and byte 5 (data) 1 means
    // little-endian.
    if (!fits(0, 64) ||
        std::memcmp(b.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        b[4] != 2 || b[5] != 1) {
        *reason = "not a 64-bit little-endian ELF file";
        return false;
    }
    // In the ELF64 header these are e_shoff, e_shentsize and e_shnum.
    const std::uint64_t shoff = u64(0x28);
    const std::uint16_t shentsize = u16(0x3A);
    const std::uint16_t shnum = u16(0x3C);
    // Each header must be at least 64 bytes so the fields read up to offset 0x38+8 lie inside it.
    // The 64-bit product of two 16-bit values cannot overflow.
    if (shentsize < 64 || !fits(shoff, std::uint64_t(shentsize) * shnum)) {
        *reason = "section headers out of the file";
        return false;
    }
    constexpr std::uint32_t kDynSym = 11;
    for (std::uint16_t i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + std::uint64_t(i) * shentsize;
        // sh_type sits at offset 4 of a section header.
        if (u32(sh + 4) != kDynSym)
            continue;
        // These are sh_offset, sh_size and sh_entsize; sh_link names the section of the table's
        // strings.
        const std::uint64_t off = u64(sh + 0x18), size = u64(sh + 0x20), entsize = u64(sh + 0x38);
        const std::uint32_t link = u32(sh + 0x28);
        // 24 is the size of an ELF64 symbol, so the reads of name, info and section index stay
        // inside each entry.
        if (link >= shnum || entsize < 24 || !fits(off, size)) {
            *reason = "bad dynamic symbol table";
            return false;
        }
        const std::uint64_t strsh = shoff + std::uint64_t(link) * shentsize;
        const std::uint64_t stroff = u64(strsh + 0x18), strsize = u64(strsh + 0x20);
        if (!fits(stroff, strsize)) {
            *reason = "bad string table";
            return false;
        }
        // A trailing partial entry is never read. For example, size 60 with entsize 24 gives two
        // entries.
        for (std::uint64_t s = off; s + entsize <= off + size; s += entsize) {
            const std::uint32_t name = u32(s);
            // The high nibble of st_info is the binding: 1 is global, 2 is weak. Section index 0
            // means undefined.
            const unsigned char bind = b[s + 4] >> 4;
            const std::uint16_t shndx = u16(s + 6);
            if (shndx == 0 || (bind != 1 && bind != 2) || name >= strsize)
                continue; // undefined, or local
            const char* text = reinterpret_cast<const char*>(&b[stroff + name]);
            // strnlen is capped at the rest of the string table, so a name with no NUL ends at the
            // table's end.
            names->insert(std::string(text, strnlen(text, strsize - name)));
        }
        // Only the first dynamic symbol table is read.
        return true;
    }
    *reason = "no dynamic symbol table";
    return false;
}

} // namespace qvr::test
