// The per-user JSON stores (saved arrays, mic ids, labels) as one kind of
// thing: a store's text is its record, described once as a table of its
// members (util/json_record) that the reader and the writer both walk; a
// StoreDescriptor names its file and the words of its log record and errors;
// load_store and save_store do the rest. Writes are whole-file and atomic, keep
// a copy of a damaged file, and never go over a file that exists but cannot be
// read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "log/logging.hpp"
#include "platform/fs.hpp"
#include "registry/config_dir.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

namespace cvsb::registry {

struct StoreDescriptor {
    std::string_view file_name;   // in the per-user folder: "mic_labels.json"
    std::string_view target;      // log target
    std::string_view unreadable;  // the WARN of a file that exists but cannot be read or parsed
    std::string_view persist;     // a failed write's context, before the path: "persist mic labels to "
};

// A row's form for a store version that has only ever been 1: written as 1
// whatever the record holds, read as any 32-bit number.
struct VersionOne {
    static void write(std::uint32_t, std::string& out) { out += '1'; }
};

// A store as read: absent (no file), invalid (why: the read or parse error), or loaded.
template <class File>
struct StoreLoad {
    enum class Kind : std::uint8_t { Absent, Invalid, Loaded };
    Kind kind = Kind::Absent;
    File file{};               // empty unless loaded
    std::optional<Error> why;  // invalid only
    bool unreadable = false;   // invalid because the file could not be read at all (a folder, no access)

    bool invalid() const { return kind == Kind::Invalid; }
};

// The path of the copy kept for a damaged store: "<file name>.unreadable".
std::filesystem::path unreadable_copy_path(const std::filesystem::path& path);

// The refusal to write over a file that exists but cannot be read: nothing
// could keep a copy of it. "cannot read <path> (<error>); it was left as it is".
Error left_as_it_is(const std::filesystem::path& path, const Error& read_error);

// Writes `bytes` over `path` atomically. When `path` already holds content that
// `parses` rejects, that content is first copied to unreadable_copy_path, whose
// path is returned; if the copy fails, nothing is written. A file that exists but
// cannot be read (read_stored_file: also one over the cap, which is never
// copied) is refused (left_as_it_is). Errors get "<persist><path>".
Result<std::optional<std::filesystem::path>> write_store_file(const std::filesystem::path& path, std::string_view bytes,
                                                              const std::function<bool(std::string_view)>& parses,
                                                              std::string_view persist);

// Parses a store's text keeping repeated keys, for the record reader to judge.
Result<util::strict_json::Value> parse_store_text(std::string_view text);

// A store's text: its record written from its table, two-space indented.
template <util::fields::Record File>
std::string store_text(const File& file) {
    std::string out;
    util::fields::write(file, out, util::fields::Layout::pretty(2));
    return out;
}

// A store's record read from its table: objects only, and no key twice in one
// record, while a key repeated in one of its maps keeps the later entry.
template <util::fields::Record File>
Result<File> parse_store(std::string_view text) {
    CVSB_TRY(auto root, parse_store_text(text));
    File file;
    CVSB_TRY_VOID(util::fields::read(root, file, util::fields::Forms::ObjectEachKeyOnce));
    return file;
}

// config_dir()/file_name; creates the per-user folder.
inline Result<std::filesystem::path> store_path(const StoreDescriptor& desc) {
    CVSB_TRY(auto dir, config_dir());
    return dir / desc.file_name;
}

// A missing file is absent, silently; one that is not UTF-8 text is invalid,
// silently; one that cannot be read (no regular file, over kMaxStoredFileBytes,
// no access) or parsed is invalid after the descriptor's WARN with `path` and
// `error`.
template <util::fields::Record File>
StoreLoad<File> load_store(const StoreDescriptor& desc, const std::filesystem::path& path) {
    StoreLoad<File> out;
    auto invalid = [&](Error why) {
        out.kind = StoreLoad<File>::Kind::Invalid;
        out.why = std::move(why);
        return std::move(out);
    };
    auto text = read_stored_file(path);
    if (!text.ok()) {
        if (text.error().is(ErrorCode::not_found)) return out;
        // A folder, a FIFO, a file over the cap or one without access in the
        // store's place: not silence, and left as it is.
        logging::warn(desc.target, desc.unreadable,
                      {logging::display("path", path.string()), logging::display("error", text.error().chain_text())});
        out.unreadable = true;
        return invalid(std::move(text).error());
    }
    if (!util::utf8::is_valid(*text)) return invalid(Error("stream did not contain valid UTF-8"));
    Result<File> parsed = parse_store<File>(*text);
    if (!parsed.ok()) {
        logging::warn(desc.target, desc.unreadable,
                      {logging::display("path", path.string()), logging::display("error", parsed.error().chain_text())});
        return invalid(std::move(parsed).error());
    }
    out.kind = StoreLoad<File>::Kind::Loaded;
    out.file = std::move(*parsed);
    return out;
}

// Writes the store whole; returns the path of the copy kept of a file that did
// not parse.
template <util::fields::Record File>
Result<std::optional<std::filesystem::path>> save_store(const StoreDescriptor& desc, const std::filesystem::path& path,
                                                        const File& file) {
    return write_store_file(
        path, store_text(file),
        [](std::string_view old) { return util::utf8::is_valid(old) && parse_store<File>(old).ok(); }, desc.persist);
}

}  // namespace cvsb::registry
