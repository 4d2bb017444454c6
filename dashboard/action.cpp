#include "action.h"

#include <nlohmann/json.hpp>

namespace dashboard {
namespace {

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A line the station's input could have read: no line end nor other control character in it.
bool OneLine(const std::string& text) {
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The member `key` as a trimmed, non-empty line of text.
std::optional<std::string> TextOf(const nlohmann::json& body, const char* key, std::string& error) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        error = std::string("\"") + key + "\" is missing or not a text";
        return std::nullopt;
    }
    const std::string text = Trimmed(it->get<std::string>());
    if (text.empty()) {
        error = std::string("\"") + key + "\" is empty";
        return std::nullopt;
    }
    if (!OneLine(text)) {
        error = std::string("\"") + key + "\" holds a control character";
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> ActionLine(const std::string& body, std::string& error) {
    if (body.size() > MAX_ACTION_BODY) {
        error = "the body is too large";
        return std::nullopt;
    }
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        error = "the body is not a JSON object";
        return std::nullopt;
    }
    const auto action = json.find("action");
    if (action == json.end() || !action->is_string()) {
        error = "\"action\" is missing or not a text";
        return std::nullopt;
    }
    const std::string name = action->get<std::string>();
    if (name == "next" || name == "reflash") {
        std::optional<std::string> slot = TextOf(json, "slot", error);
        // A label is one word, and never the word for every slot.
        if (slot && (slot->find_first_of(" \t") != std::string::npos || *slot == "all")) {
            error = "\"slot\" is no slot's label";
            return std::nullopt;
        }
        return slot;
    }
    if (name == "all") return std::string("all");
    if (name == "scan") return TextOf(json, "text", error);
    error = "no action \"" + name + "\"";
    return std::nullopt;
}

}  // namespace dashboard
