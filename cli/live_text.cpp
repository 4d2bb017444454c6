#include "live_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace cli {

namespace {

// One character of `text` at `at`: its code point and its length in bytes (a byte that is not
// the start of valid UTF-8 is a character of its own).
struct Decoded {
    char32_t code;
    std::size_t length;
};

Decoded Decode(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = byte(at);
    std::size_t length = 1;
    char32_t code = b;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        code = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        code = b & 0x07;
    } else {
        return {b, 1};
    }
    if (at + length > text.size()) return {b, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {b, 1};
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    return {code, length};
}

bool Wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool Combining(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B || c == 0x200D;
}

// Punctuation that closes (a comma, a full stop, a closing bracket, ASCII or Chinese): never
// the first character of a line.
bool ClosesText(char32_t c) {
    static constexpr char32_t CLOSING[] = {',', '.', ':', ';', '!', '?', ')', ']', '}', 0x3001, 0x3002, 0x3009,
                                           0x300B, 0x300D, 0x300F, 0x3011, 0x3015, 0x3017, 0xFF01, 0xFF09,
                                           0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF5D};
    return std::find(std::begin(CLOSING), std::end(CLOSING), c) != std::end(CLOSING);
}

// An opening bracket: never the last character of a line.
bool OpensText(char32_t c) {
    static constexpr char32_t OPENING[] = {'(', '[', '{', 0x3008, 0x300A, 0x300C, 0x300E,
                                           0x3010, 0x3014, 0x3016, 0xFF08, 0xFF3B, 0xFF5B};
    return std::find(std::begin(OPENING), std::end(OPENING), c) != std::end(OPENING);
}

int Columns(char32_t c) {
    if (Combining(c)) return 0;
    return Wide(c) ? 2 : 1;
}

// The text with blanks at its end taken off.
std::string Trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

int DisplayWidth(const std::string& text) {
    int columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = Decode(text, at);
        columns += Columns(d.code);
        at += d.length;
    }
    return columns;
}

std::vector<std::string> WrapText(const std::string& text, int columns, const std::string& indent) {
    std::vector<std::string> lines;
    const int indentWidth = DisplayWidth(indent);
    // An indent that leaves little room is dropped rather than making lines of nothing.
    const bool useIndent = columns - indentWidth >= 8;
    const std::string lead = useIndent ? indent : std::string();
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::string paragraph = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        std::string line;
        int width = 0;
        std::size_t floor = 0;                       // what the line starts with (its indent)
        std::size_t breakAt = std::string::npos;     // in `line`: where it may end
        std::size_t resumeAt = 0;                    // in `line`: where the next line would go on
        char32_t previous = 0;
        auto emit = [&](std::size_t end, std::size_t from) {
            const std::string carried = line.substr(from);
            lines.push_back(Trimmed(line.substr(0, end)));
            line = lead + carried;
            width = DisplayWidth(line);
            floor = lead.size();
            breakAt = std::string::npos;
        };
        for (std::size_t at = 0; at < paragraph.size();) {
            const Decoded d = Decode(paragraph, at);
            const int w = Columns(d.code);
            if (d.code == ' ') {
                if (width + 1 > columns) {
                    emit(line.size(), line.size());  // the blank ends the line
                } else {
                    breakAt = line.size();
                    resumeAt = line.size() + 1;
                    line += ' ';
                    width += 1;
                }
                previous = d.code;
                at += d.length;
                continue;
            }
            // Chinese text breaks between any two characters, but not before a comma or a
            // closing bracket, nor after an opening one.
            if (line.size() > floor && (Wide(d.code) || Wide(previous) || previous == '/') && !ClosesText(d.code) &&
                !OpensText(previous)) {
                breakAt = line.size();
                resumeAt = line.size();
            }
            if (width + w > columns) {
                if (breakAt != std::string::npos && breakAt > floor) emit(breakAt, resumeAt);
                // A word wider than a line is cut where it must be.
                if (width + w > columns && line.size() > floor) emit(line.size(), line.size());
            }
            line += paragraph.substr(at, d.length);
            width += w;
            previous = d.code;
            at += d.length;
        }
        lines.push_back(Trimmed(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string FitParts(const std::vector<LinePart>& parts, const std::vector<int>& steps, int columns) {
    std::vector<std::size_t> form(parts.size(), 0);
    auto join = [&] {
        std::string line;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (form[i] >= parts[i].forms.size() || parts[i].forms[form[i]].empty()) continue;
            if (!line.empty()) line += "  ";
            line += parts[i].forms[form[i]];
        }
        return line;
    };
    std::string line = join();
    for (std::size_t s = 0; s < steps.size() && DisplayWidth(line) > columns; ++s) {
        const auto i = static_cast<std::size_t>(steps[s]);
        if (i >= parts.size()) continue;
        if (form[i] + 1 < parts[i].forms.size()) ++form[i];  // the last form stays
        line = join();
    }
    if (DisplayWidth(line) <= columns) return line;
    // Still too wide: whole words from the start, as many as fit; a first word wider than the
    // line is cut where it must be.
    std::string fitted;
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = std::min(line.find(' ', start), line.size());
        const std::string candidate = line.substr(0, end);
        if (DisplayWidth(candidate) > columns) break;
        fitted = candidate;
        start = line.find_first_not_of(' ', end);
        if (start == std::string::npos) break;
    }
    while (!fitted.empty() && fitted.back() == ' ') fitted.pop_back();
    if (!fitted.empty()) return fitted;
    const std::vector<std::string> wrapped = WrapText(line, columns, "");
    return wrapped.empty() ? std::string() : wrapped.front();
}

}  // namespace cli
