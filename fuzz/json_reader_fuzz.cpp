// The strict JSON reader: any text parses or fails with a positioned message;
// every text it takes (strings and keys) is valid UTF-8 that the writer quotes
// and the reader reads back, every typed read of every value answers, and
// 32-bit floats round once (like strtof) and print back to the same value.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "util/float_text.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace sj = cvsb::util::strict_json;
using cvsb::fuzz::as_text;

namespace {

// The byte length of each line of the text being read (a position must fall inside it).
std::vector<std::size_t> g_lines;

void measure_lines(std::string_view text) {
    g_lines.assign(1, 0);
    for (char c : text) {
        if (c == '\n') g_lines.push_back(0);
        else ++g_lines.back();
    }
}

bool inside(sj::Pos p) { return p.line >= 1 && p.line <= g_lines.size() && p.column <= g_lines[p.line - 1]; }

bool ends_with_position(const std::string& message) {
    auto at = message.rfind(" at line ");
    if (at == std::string::npos) return false;
    unsigned line = 0, column = 0;
    if (std::sscanf(message.c_str() + at, " at line %u column %u", &line, &column) != 2) return false;
    return inside(sj::Pos{line, column});
}

void check_float(const sj::Value& v) {
    float f = 0.0f;
    CVSB_FUZZ_CHECK(sj::read_into(v, f).ok(), "a number reads as f32");
    std::string literal = v.number == sj::NumberKind::Float      ? v.text
                          : v.number == sj::NumberKind::Unsigned ? std::to_string(v.u)
                                                                 : std::to_string(v.i);
    float expected = std::strtof(literal.c_str(), nullptr);
    CVSB_FUZZ_CHECK(std::memcmp(&f, &expected, sizeof f) == 0 || (f == 0.0f && expected == 0.0f), literal);
    if (std::isfinite(f)) {
        auto back = sj::parse(cvsb::util::json_float_text(f));
        float again = 0.0f;
        CVSB_FUZZ_CHECK(back.ok() && sj::read_into(*back, again).ok() && again == f, cvsb::util::json_float_text(f));
    } else {
        CVSB_FUZZ_CHECK(cvsb::util::json_float_text(f) == "null", literal);
    }
}

// A text the reader took is what the writer may be given, and reads back as it was.
void check_text(const std::string& text) {
    CVSB_FUZZ_CHECK(cvsb::util::utf8::is_valid(text), text);
    const std::string written = sj::quoted(text);
    auto back = sj::parse(written);
    CVSB_FUZZ_CHECK(back.ok() && back->kind == sj::Kind::String && back->text == text, written);
}

void visit(const sj::Value& v, std::size_t depth) {
    (void)sj::describe(v);
    CVSB_FUZZ_CHECK(inside(v.begin) && inside(v.end), sj::describe(v));
    CVSB_FUZZ_CHECK(v.begin.line < v.end.line || (v.begin.line == v.end.line && v.begin.column <= v.end.column),
                    sj::describe(v));
    for (const auto& m : v.members) CVSB_FUZZ_CHECK(inside(m.key_end), m.key);
    bool b;
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    std::int8_t i8;
    std::int16_t i16;
    std::int32_t i32;
    std::int64_t i64;
    double d;
    std::string s;
    std::optional<std::string> os;
    std::vector<float> fv;
    for (auto st : {sj::read_into(v, b), sj::read_into(v, u8), sj::read_into(v, u16), sj::read_into(v, u32),
                    sj::read_into(v, u64), sj::read_into(v, i8), sj::read_into(v, i16), sj::read_into(v, i32),
                    sj::read_into(v, i64), sj::read_into(v, d), sj::read_into(v, s), sj::read_into(v, os),
                    sj::read_into(v, fv)}) {
        if (!st.ok()) CVSB_FUZZ_CHECK(ends_with_position(st.error().message()), st.error().message());
    }
    if (v.kind == sj::Kind::Number) check_float(v);
    if (v.kind == sj::Kind::String) check_text(v.text);
    for (const auto& item : v.items) visit(item, depth + 1);
    for (const auto& m : v.members) {
        check_text(m.key);
        visit(m.value, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = as_text(data, size);
    measure_lines(text);
    auto strict = sj::parse(text);
    sj::ParseOptions keep;
    keep.refuse_duplicate_keys = false;
    auto lenient = sj::parse(text, keep);
    auto shallow = sj::parse(text, sj::ParseOptions{.max_depth = 4});

    if (strict.ok()) CVSB_FUZZ_CHECK(lenient.ok(), text);
    if (shallow.ok()) CVSB_FUZZ_CHECK(strict.ok(), text);
    for (const auto* r : {&strict, &lenient, &shallow})
        if (!r->ok()) CVSB_FUZZ_CHECK(ends_with_position(r->error().message()), r->error().message());
    if (!lenient.ok()) return 0;

    visit(*lenient, 1);
    return 0;
}
