#include "platform/linux/pulse_sources.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace cvsb::platform {

std::vector<std::string> name_sources(const std::vector<ServerSource>& sources) {
    std::vector<std::string> names(sources.size());
    std::map<std::string, std::vector<std::size_t>> by_description;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        names[i] = sources[i].description.empty() ? sources[i].server_name : sources[i].description;
        by_description[names[i]].push_back(i);
    }
    for (auto& [description, sharers] : by_description) {
        std::sort(sharers.begin(), sharers.end(),
                  [&](std::size_t a, std::size_t b) { return sources[a].server_name < sources[b].server_name; });
        for (std::size_t k = 1; k < sharers.size(); ++k) names[sharers[k]] = fmt::format("{}- {}", k + 1, description);
    }
    return names;
}

}  // namespace cvsb::platform
