// The settings store as a text file:
//
//   ; comment
//   [Software\QVR\Prog-Utility\qvr.public\ProgDlg]
//   WinLeft=dword:00000064
//   Title=string:text with %0A escapes
//   @=string:the key's default value
//
// Names, values and key names are percent-escaped where they hold bytes that
// would break the line structure (control bytes, '%', and in names '=' and
// brackets), so any text round-trips; other bytes (UTF-8) stay readable.
// Changes take an exclusive lock on "<file>.lock" for the read-modify-write,
// so two processes changing different values both keep their change.
#include "platform/settings.h"

#include <cerrno>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qvr::platform {

namespace {

// The largest file load accepts, 16 MiB.
constexpr std::size_t kMaxFileSize = 16u * 1024u * 1024u;
constexpr std::string_view kDwordTag = "dword:";
constexpr std::string_view kStringTag = "string:";

// One value: `type` chooses whether `dword` or `text` holds it; an empty name is the key's default
// value, written as "@".
struct Value {
    std::string name;
    SettingsType type = SettingsType::Dword;
    std::uint32_t dword = 0;
    std::string text;
};

// A section; `path` is normalized and compared ignoring ASCII case.
struct Key {
    std::string path;
    std::vector<Value> values;
};

// Keys in file order, plus how many lines parse could not use; serialize does not write those
// lines back.
struct Model {
    std::vector<Key> keys;
    std::size_t skipped = 0;
};

// ---- escaping ----

bool must_escape(unsigned char c, std::string_view extra) {
    // Control bytes, DEL and '%' are always escaped, plus any byte listed in `extra`.
    return c < 0x20 || c == 0x7F || c == '%' ||
           extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Each escaped byte becomes '%' and two upper-case hex digits: with kNameExtra "a=b" gives
// "a%3Db", and a line feed gives "%0A".
std::string escape(std::string_view text, std::string_view extra) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (must_escape(c, extra)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reverses escape; a '%' without two hex digits after it fails the whole text, which makes its
// line unusable. Any byte, NUL included, can come out.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt; // truncated escape
        }
        const int hi = hex_digit(text[i + 1]);
        const int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// '=' splits name from value, brackets start sections, ';' and '#' start comments and '@' marks
// the default value, so a name holding any of them is escaped: "@" becomes "%40".
constexpr std::string_view kNameExtra = "=[];#@";
constexpr std::string_view kKeyExtra = "[]";

// The empty name, the default value, is written as the bare "@" that parse_value_line maps back to
// it.
std::string escape_name(std::string_view name) {
    return name.empty() ? std::string("@") : escape(name, kNameExtra);
}

// ---- key paths ----

// "\A\\B\" -> "A\B"; empty segments are dropped like the registry does with
// doubled separators. An empty result is the root, which always exists.
std::string normalize_key(std::string_view key) {
    // For "\A\\B\" the segments "", "A", "", "B", "" are visited and only the non-empty ones
    // joined. The <= bound lets the segment after a final separator be checked, and ends an empty
    // key after one round.
    std::string out;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find('\\', start);
        if (end == std::string_view::npos) {
            end = key.size();
        }
        if (end > start) {
            if (!out.empty()) {
                out.push_back('\\');
            }
            out.append(key.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// A case-insensitive prefix match that must end at a segment boundary: "A\B" is below "a", "AB" is
// not below "A"; every path is below the empty root.
bool is_same_or_below(std::string_view path, std::string_view key) {
    if (key.empty()) {
        return true;
    }
    if (path.size() < key.size() || !equal_ignore_ascii_case(path.substr(0, key.size()), key)) {
        return false;
    }
    return path.size() == key.size() || path[key.size()] == '\\';
}

Key* find_key(Model& model, std::string_view key) {
    for (Key& k : model.keys) {
        if (equal_ignore_ascii_case(k.path, key)) {
            return &k;
        }
    }
    return nullptr;
}

// The returned reference lasts only until another key is added, since the vector may reallocate.
Key& get_or_add_key(Model& model, const std::string& key) {
    if (Key* k = find_key(model, key)) {
        return *k;
    }
    model.keys.push_back(Key{key, {}});
    return model.keys.back();
}

Value* find_value(Key& key, std::string_view name) {
    for (Value& v : key.values) {
        if (equal_ignore_ascii_case(v.name, name)) {
            return &v;
        }
    }
    return nullptr;
}

// A key exists when it or any key below it has a section, so "A" exists when only "A\B" is stored.
bool key_exists_in(const Model& model, std::string_view key) {
    if (key.empty()) {
        return true;
    }
    for (const Key& k : model.keys) {
        if (is_same_or_below(k.path, key)) {
            return true;
        }
    }
    return false;
}

// ---- file text ----

std::optional<std::uint32_t> parse_dword(std::string_view text) {
    // One to eight hex digits, so the value cannot overflow: "64" gives 100, and a ninth digit
    // fails.
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return value;
}

bool parse_value_line(std::string_view line, Value& value) {
    // The first '=' separates, since '=' is always escaped inside names.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
        return false;
    }
    const std::string_view raw_name = line.substr(0, eq);
    const std::string_view rest = line.substr(eq + 1);
    if (raw_name == "@") {
        value.name.clear();
    } else {
        auto name = unescape(raw_name);
        // An empty name is refused: the default value is only ever written as "@".
        if (!name || name->empty()) {
            return false;
        }
        value.name = std::move(*name);
    }
    if (rest.substr(0, kDwordTag.size()) == kDwordTag) {
        const auto dword = parse_dword(rest.substr(kDwordTag.size()));
        if (!dword) {
            return false;
        }
        value.type = SettingsType::Dword;
        value.dword = *dword;
        return true;
    }
    if (rest.substr(0, kStringTag.size()) == kStringTag) {
        auto text = unescape(rest.substr(kStringTag.size()));
        if (!text) {
            return false;
        }
        value.type = SettingsType::String;
        value.text = std::move(*text);
        return true;
    }
    // Any tag but dword or string makes the line unusable.
    return false;
}

// Walks the text line by line. Blank and comment lines are ignored; a bad section header makes
// itself and every value line up to the next header count as skipped, as do value lines before any
// header. A section seen twice, in any case, merges into one key.
Model parse(std::string_view content) {
    Model model;
    Key* current = nullptr;
    bool in_bad_section = false;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) {
            end = content.size();
        }
        std::string_view line = content.substr(pos, end - pos);
        // When the last line has no line end, pos passes the size and the loop ends.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1); // written on or edited under Windows
        }
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            std::optional<std::string> path;
            if (line.back() == ']') {
                path = unescape(line.substr(1, line.size() - 2));
            }
            if (!path) {
                ++model.skipped;
                current = nullptr;
                in_bad_section = true;
                continue;
            }
            const std::string key = normalize_key(*path);
            current = &get_or_add_key(model, key);
            in_bad_section = false;
            continue;
        }
        Value value;
        if (current == nullptr || in_bad_section || !parse_value_line(line, value)) {
            ++model.skipped;
            continue;
        }
        if (Value* existing = find_value(*current, value.name)) {
            *existing = std::move(value); // a repeated name: the last one counts
        } else {
            current->values.push_back(std::move(value));
        }
    }
    return model;
}

// Writes a header comment, then each key in model order, even one without values, so a created
// empty key survives; dwords always take eight lower-case hex digits, so 100 gives
// "dword:00000064".
std::string serialize(const Model& model) {
    std::string out = "; qvr settings of the current user\n";
    for (const Key& key : model.keys) {
        out += "[" + escape(key.path, kKeyExtra) + "]\n";
        for (const Value& v : key.values) {
            out += escape_name(v.name);
            out += '=';
            if (v.type == SettingsType::Dword) {
                static constexpr char kHex[] = "0123456789abcdef";
                out += kDwordTag;
                for (int shift = 28; shift >= 0; shift -= 4) {
                    out.push_back(kHex[(v.dword >> shift) & 0xF]);
                }
            } else {
                out += kStringTag;
                out += escape(v.text, {});
            }
            out += '\n';
        }
    }
    return out;
}

// Reads the file into `model`. A missing file is an empty store.
SettingsStatus load(const std::string& path, Model& model) {
    // An empty path cannot be read and counts as an I/O failure.
    if (path.empty()) {
        return SettingsStatus::IoError;
    }
    File file = File::open_read_shared(path);
    if (!file.valid()) {
        if (file.last_error() == ENOENT) {
            model = Model{};
            return SettingsStatus::Ok;
        }
        return SettingsStatus::IoError;
    }
    std::string content;
    char chunk[8192];
    for (;;) {
        const auto n = file.read(chunk, sizeof chunk);
        // A failed read gives no count; a count of 0 is the end of the file.
        if (!n) {
            return SettingsStatus::IoError;
        }
        if (*n == 0) {
            break;
        }
        if (content.size() + *n > kMaxFileSize) {
            return SettingsStatus::IoError; // not a settings file we wrote
        }
        content.append(chunk, *n);
    }
    model = parse(content);
    return SettingsStatus::Ok;
}

// Exclusive lock for one read-modify-write, released when it goes out of scope.
class ChangeLock {
public:
    explicit ChangeLock(const std::string& path) {
        // The lock lives on a separate file next to the settings file; it is created when missing
        // and left in place after use.
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            return;
        }
        int rc;
        do {
            // flock is retried when a signal interrupts it; any other failure leaves held() false.
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ChangeLock() {
        if (fd_ >= 0) {
            ::close(fd_); // closing releases the lock
        }
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Under the lock: load, run `edit`, then write the whole file anew, so concurrent changes run one
// after another. `skipped` gets the count from this load. When `edit` returns anything but Ok, the
// file is left as it was.
SettingsStatus change(const std::string& path, std::size_t& skipped,
                      const std::function<SettingsStatus(Model&)>& edit) {
    if (path.empty()) {
        return SettingsStatus::IoError;
    }
    const std::string folder = parent_folder(path);
    // Parent folders are made first so the lock file can be created in them.
    if (!folder.empty() && !create_folders(folder)) {
        return SettingsStatus::IoError;
    }
    ChangeLock lock(path);
    if (!lock.held()) {
        return SettingsStatus::IoError;
    }
    Model model;
    const SettingsStatus loaded = load(path, model);
    // Set before the status check; after a failed load the model is still empty, so the count is
    // 0.
    skipped = model.skipped;
    if (loaded != SettingsStatus::Ok) {
        return loaded; // never replace a file we could not read
    }
    const SettingsStatus edited = edit(model);
    if (edited != SettingsStatus::Ok) {
        return edited;
    }
    return write_file_atomic(path, serialize(model)) ? SettingsStatus::Ok : SettingsStatus::IoError;
}

SettingsStatus write_value(const std::string& path, std::size_t& skipped, std::string_view key,
                           std::string_view name, const Value& value) {
    const std::string k = normalize_key(key);
    return change(path, skipped, [&](Model& model) {
        Key& target = get_or_add_key(model, k);
        Value v = value;
        v.name = std::string(name);
        // Names match ignoring case: with "Width" stored, writing "WIDTH" replaces the value and
        // its type, but the file keeps "Width".
        if (Value* existing = find_value(target, name)) {
            v.name = existing->name; // keep the spelling first stored
            *existing = std::move(v);
        } else {
            target.values.push_back(std::move(v));
        }
        return SettingsStatus::Ok;
    });
}

} // namespace

const char* settings_status_text(SettingsStatus status) {
    switch (status) {
    case SettingsStatus::Ok:
        return "ok";
    case SettingsStatus::Missing:
        return "missing";
    case SettingsStatus::WrongType:
        return "wrong type";
    case SettingsStatus::IoError:
        return "settings file cannot be read or written";
    }
    // The answer for values outside the listed statuses.
    return "unknown";
}

std::string SettingsStore::default_file_path() {
    // A non-empty QVR_SETTINGS_FILE overrides the file in the user's config folder.
    if (auto path = get_env("QVR_SETTINGS_FILE"); path && !path->empty()) {
        return *path;
    }
    return join_path(user_config_folder(), "qvr/settings.ini");
}

SettingsStore::SettingsStore() : path_(default_file_path()) {}

SettingsStore::SettingsStore(std::string file_path) : path_(std::move(file_path)) {}

// Reads the whole file on each call and records its skipped-line count, even though the method is
// const.
SettingsStatus SettingsStore::key_exists(std::string_view key) const {
    Model model;
    const SettingsStatus s = load(path_, model);
    skipped_lines_ = model.skipped;
    if (s != SettingsStatus::Ok) {
        return s;
    }
    return key_exists_in(model, normalize_key(key)) ? SettingsStatus::Ok : SettingsStatus::Missing;
}

SettingsStatus SettingsStore::create_key(std::string_view key) {
    const std::string k = normalize_key(key);
    // The root always exists, so nothing is written for it.
    if (k.empty()) {
        return SettingsStatus::Ok;
    }
    // Check first so an existing key costs no rewrite.
    if (key_exists(k) == SettingsStatus::Ok) {
        return SettingsStatus::Ok;
    }
    return change(path_, skipped_lines_, [&](Model& model) {
        get_or_add_key(model, k);
        return SettingsStatus::Ok;
    });
}

// Removes the key and every key below it: deleting "A" drops "A" and "A\B" but not "AB". An empty
// key matches every key and removes them all; Missing when nothing matched.
SettingsStatus SettingsStore::delete_key(std::string_view key) {
    const std::string k = normalize_key(key);
    return change(path_, skipped_lines_, [&](Model& model) {
        const auto before = model.keys.size();
        std::erase_if(model.keys,
                      [&](const Key& entry) { return is_same_or_below(entry.path, k); });
        return model.keys.size() == before ? SettingsStatus::Missing : SettingsStatus::Ok;
    });
}

namespace {

// Needs an exact key match, unlike key_exists_in; value names match ignoring case. `out` gets a
// copy and is set only on Ok.
SettingsStatus find(const std::string& path, std::size_t& skipped, std::string_view key,
                    std::string_view name, Value& out) {
    Model model;
    const SettingsStatus s = load(path, model);
    skipped = model.skipped;
    if (s != SettingsStatus::Ok) {
        return s;
    }
    Key* k = find_key(model, normalize_key(key));
    if (k == nullptr) {
        return SettingsStatus::Missing;
    }
    Value* v = find_value(*k, name);
    if (v == nullptr) {
        return SettingsStatus::Missing;
    }
    out = *v;
    return SettingsStatus::Ok;
}

} // namespace

// `value` is left unchanged unless Ok; a string stored under the name gives WrongType.
SettingsStatus SettingsStore::read_dword(std::string_view key, std::string_view name,
                                         std::uint32_t& value) const {
    Value v;
    const SettingsStatus s = find(path_, skipped_lines_, key, name, v);
    if (s != SettingsStatus::Ok) {
        return s;
    }
    if (v.type != SettingsType::Dword) {
        return SettingsStatus::WrongType;
    }
    value = v.dword;
    return SettingsStatus::Ok;
}

SettingsStatus SettingsStore::read_string(std::string_view key, std::string_view name,
                                          std::string& value) const {
    Value v;
    const SettingsStatus s = find(path_, skipped_lines_, key, name, v);
    if (s != SettingsStatus::Ok) {
        return s;
    }
    if (v.type != SettingsType::String) {
        return SettingsStatus::WrongType;
    }
    // `v` is a local copy, so its text can be moved out.
    value = std::move(v.text);
    return SettingsStatus::Ok;
}

SettingsStatus SettingsStore::value_type(std::string_view key, std::string_view name,
                                         SettingsType& type) const {
    Value v;
    const SettingsStatus s = find(path_, skipped_lines_, key, name, v);
    if (s == SettingsStatus::Ok) {
        type = v.type;
    }
    return s;
}

// Names come in file order, with "" for the default value. A key that exists only as a parent of
// others gives Ok and no names; on a failed load `names` is left untouched.
SettingsStatus SettingsStore::value_names(std::string_view key,
                                          std::vector<std::string>& names) const {
    Model model;
    const SettingsStatus s = load(path_, model);
    skipped_lines_ = model.skipped;
    if (s != SettingsStatus::Ok) {
        return s;
    }
    const std::string k = normalize_key(key);
    names.clear();
    Key* found = find_key(model, k);
    if (found == nullptr) {
        return key_exists_in(model, k) ? SettingsStatus::Ok : SettingsStatus::Missing;
    }
    for (const Value& v : found->values) {
        names.push_back(v.name);
    }
    return SettingsStatus::Ok;
}

SettingsStatus SettingsStore::write_dword(std::string_view key, std::string_view name,
                                          std::uint32_t value) {
    Value v;
    v.type = SettingsType::Dword;
    v.dword = value;
    return write_value(path_, skipped_lines_, key, name, v);
}

SettingsStatus SettingsStore::write_string(std::string_view key, std::string_view name,
                                           std::string_view value) {
    Value v;
    v.type = SettingsType::String;
    v.text = std::string(value);
    return write_value(path_, skipped_lines_, key, name, v);
}

// Missing when the key or the value is absent; a key left without values keeps its section.
SettingsStatus SettingsStore::delete_value(std::string_view key, std::string_view name) {
    const std::string k = normalize_key(key);
    return change(path_, skipped_lines_, [&](Model& model) {
        Key* target = find_key(model, k);
        if (target == nullptr) {
            return SettingsStatus::Missing;
        }
        const auto before = target->values.size();
        std::erase_if(target->values,
                      [&](const Value& v) { return equal_ignore_ascii_case(v.name, name); });
        return target->values.size() == before ? SettingsStatus::Missing : SettingsStatus::Ok;
    });
}

} // namespace qvr::platform
