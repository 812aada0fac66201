// "portal.json" in the per-user folder: any content gives the built-in settings
// (with a WARN) or the file's values; a key that is not an RSA public key is an
// error naming the file. Whatever is returned holds an RSA key and no blank value.
#include <cstdint>
#include <fstream>

#include "fuzz_support.hpp"
#include "registry/portal_settings.hpp"

using namespace cvsb;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();  // WARNs about bad files cost no output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = fuzz::scratch_dir();
    {
        std::ofstream out(registry::portal_settings_path(dir), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto settings = registry::load_portal_settings(dir);
    if (!settings.ok()) {
        CVSB_FUZZ_CHECK(settings.error().chain_text().find("is not an RSA public key") != std::string::npos,
                        settings.error().chain_text());
        return 0;
    }
    CVSB_FUZZ_CHECK(registry::check_rsa_public_key(settings->public_key_pem).ok(), settings->public_key_pem);
    for (const auto* v : {&settings->origin, &settings->issuer})
        CVSB_FUZZ_CHECK(v->find_first_not_of(" \t\r\n") != std::string::npos, *v);
    return 0;
}
