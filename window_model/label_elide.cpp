/*
 * Shortens a label by splitting it into UTF-8 characters and offering the caller's `fits` ever
 * shorter head and tail pairs, longest first.
 */
#include "label_elide.h"

#include <vector>

namespace window_model {

namespace {

// Where each UTF-8 character starts; a stray continuation byte counts as a character.
std::vector<std::size_t> CharacterStarts(const std::string& text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A character holds at most four bytes, so a longer run of continuation bytes is split
        // every fourth byte.
        if ((byte & 0xC0) != 0x80 || starts.empty() || i - starts.back() >= 4) starts.push_back(i);
    }
    return starts;
}

}  // namespace

std::string ElideMiddle(const std::string& label, const std::function<bool(const std::string&)>& fits) {
    if (fits(label)) return label;
    const std::vector<std::size_t> starts = CharacterStarts(label);
    const std::size_t count = starts.size();
    // With 10 characters the first try keeps 9: head 4, tail 5, so character 4 alone gives way to
    // the ellipsis.
    for (std::size_t kept = count == 0 ? 0 : count - 1; kept > 0; --kept) {
        const std::size_t head = kept / 2;
        const std::size_t tail = kept - head;
        const std::string shown =
            label.substr(0, head == 0 ? 0 : starts[head]) + ELISION + label.substr(starts[count - tail]);
        if (fits(shown)) return shown;
    }
    // Returned unmeasured; an empty label that does not fit ends here too.
    return ELISION;
}

}  // namespace window_model
