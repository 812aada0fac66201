// The CVSB_LOG filter: any value builds a filter (the default when invalid), and
// the filter answers every level and target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/logging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    auto filter = cvsb::logging::parse_filter(value);
    for (std::string_view target : {"", "corvella_sonobridge", "corvella_sonobridge::transport::ws_server", "boost"}) {
        for (auto level : {cvsb::logging::Level::Trace, cvsb::logging::Level::Debug, cvsb::logging::Level::Info,
                           cvsb::logging::Level::Warn, cvsb::logging::Level::Error})
            (void)filter.passes(level, target);
    }
    return 0;
}
