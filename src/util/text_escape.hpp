// Text made fit for one line of a log record, an error message or a
// diagnostic form, so that no value can break the line, drive a terminal or
// read as something it is not: line feed, carriage return, tab and NUL as
// \n \r \t \0; the other controls (C0, DEL, C1), the line and paragraph
// separators and the invisible format characters (soft hyphen, zero-width
// characters, the direction marks, embeddings, overrides and isolates, word
// joiners, the byte-order mark, tag characters) as \u{x}; a malformed UTF-8
// byte as \u{fffd} (a real U+FFFD stays as it is). Everything else is copied.
//
//   append_escaped(out, "a\"b\n")                       -> a"b\n
//   append_escaped(out, "a\"b\n", {.quotes = true})     -> a\"b\n
#pragma once

#include <string>
#include <string_view>

namespace cvsb::util {

struct EscapeRules {
    // Also " and \ as \" and \\: text shown between double quotes.
    bool quotes = false;
    // Also the combining marks (U+0300-036F, 1AB0-1AFF, 1DC0-1DFF, 20D0-20FF,
    // FE20-FE2F), which would stack onto the text before them: peer text in
    // diagnostic forms.
    bool combining_marks = false;
};

void append_escaped(std::string& out, std::string_view text, EscapeRules rules = {});
std::string escaped(std::string_view text, EscapeRules rules = {});

}  // namespace cvsb::util
