// Helpers shared by the per-user JSON stores (saved arrays, mic ids, labels):
// whole-file atomic writes that keep a copy of a damaged file, and the strict
// reading of a store's records.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json_reader.hpp"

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

}  // namespace cvsb
