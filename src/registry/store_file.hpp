// Helpers shared by the per-user JSON stores (saved arrays, mic ids, labels):
// whole-file atomic writes that keep a copy of a damaged file, and the strict
// reading of a store's records.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "log/logging.hpp"
#include "platform/fs.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace cvsb {

// Writes `bytes` over `path` atomically. When `path` already holds content that
// `parses` rejects, that content is first copied to "<file name>.unreadable"
// beside it, so a damaged store is never silently lost; if the copy fails,
// nothing is written. Errors carry no context of their own beyond the copy.
Status write_store_file(const std::filesystem::path& path, std::string_view bytes,
                        const std::function<bool(std::string_view)>& parses);

// The path of the copy kept for a damaged store.
std::filesystem::path unreadable_copy_path(const std::filesystem::path& path);

// Refuses a key given twice in one record object ("duplicate field `k`"), known
// to the record or not; maps of the stores keep the later entry instead.
Status refuse_repeated_keys(const strict_json::Value& object);

// Parses a store's text keeping repeated keys, for the record reader to judge.
Result<strict_json::Value> parse_store_text(std::string_view text);

// A store as read: a missing or unreadable file reads as empty without a message;
// a file that is not text, or does not parse, as empty and `unparsable` (a file
// that does not parse is logged at WARN with `unparsable_message`, its path and
// the parser's error).
template <class File>
struct StoreRead {
    File file{};
    bool unparsable = false;
};
template <class File, class Parse>
StoreRead<File> read_store_file(const std::filesystem::path& path, Parse parse, std::string_view target,
                                std::string_view unparsable_message) {
    StoreRead<File> out;
    auto text = platform::read_file(path);
    if (!text.ok()) return out;
    if (!utf8::is_valid(*text)) {
        out.unparsable = true;
        return out;
    }
    Result<File> parsed = parse(*text);
    if (!parsed.ok()) {
        logging::warn(target, unparsable_message,
                      {logging::display("path", path.string()), logging::display("error", parsed.error().chain_text())});
        out.unparsable = true;
        return out;
    }
    out.file = std::move(*parsed);
    return out;
}

}  // namespace cvsb
