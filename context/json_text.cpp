#include "context/json_text.h"

#include <nlohmann/json.hpp>

namespace ctx {

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_quoted(std::string_view text) {
    return json_text(nlohmann::json(std::string(text)));
}

nlohmann::json parse_json(std::string_view text) {
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

bool nesting_within(std::string_view text, size_t depth) {
    size_t level = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++level > depth) return false;
        } else if ((c == ']' || c == '}') && level > 0) {
            --level;
        }
    }
    return true;
}

}  // namespace ctx
