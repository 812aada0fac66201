#include "platform/unicode_case.hpp"

#include <locale.h>
#include <wctype.h>

namespace cvsb::platform {
namespace {

locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

char32_t unicode_lower(char32_t c) {
    locale_t loc = utf8_locale();
    if (loc != static_cast<locale_t>(nullptr)) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

}  // namespace cvsb::platform
