/*
 * Turns arbitrary bytes into text that can be shown or put into JSON. Render and JsonString share
 * one scheme: control bytes are escaped first, then Utf8SequenceLength measures what starts at the
 * current position. Well-formed sequences are copied whole, except the C1 controls, and a
 * malformed byte is escaped alone before the scan resumes at the next one.
 */
#include "safe_text.h"

namespace safe_text {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
}

bool InRange(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// U+0080..U+009F: C2 80 .. C2 9F.
bool IsC1(std::string_view bytes, std::size_t at, std::size_t length) {
    // The length test comes first, so the second byte is known to exist and to be at least 0x80;
    // only the upper bound is left to check.
    return length == 2 && static_cast<unsigned char>(bytes[at]) == 0xC2 &&
           static_cast<unsigned char>(bytes[at + 1]) <= 0x9F;
}

// A backslash in the input is copied as it is, so the output is for reading and cannot be decoded
// back without ambiguity.
std::string Render(std::string_view bytes, bool keepLineFeeds) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c == 0x7F) {
            switch (c) {
                case '\n': out += keepLineFeeds ? "\n" : "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case 0x1B: out += "\\e"; break;
                default: AppendHexByte(out, c); break;
            }
            ++i;
            continue;
        }
        // Example: E2 82 41 is a broken three-byte sequence. E2 gives \xe2, then 82 gives \x82,
        // and the 41 is kept as "A".
        const std::size_t length = Utf8SequenceLength(bytes, i);
        if (length == 0) {
            AppendHexByte(out, c);
            ++i;
        } else if (IsC1(bytes, i, length)) {
            AppendHexByte(out, c);
            AppendHexByte(out, static_cast<unsigned char>(bytes[i + 1]));
            i += length;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace

// `at` must be less than bytes.size(), as the first byte is read unchecked. Returns 0 for a
// malformed or cut-off sequence, so a caller must then advance by itself or loop forever.
std::size_t Utf8SequenceLength(std::string_view bytes, std::size_t at) {
    // The well-formed sequences of the Unicode standard (table 3-7): no overlong forms, no
    // surrogates, nothing past U+10FFFF.
    const std::size_t left = bytes.size() - at;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    auto tail = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            if (!InRange(byte(k), 0x80, 0xBF)) return false;
        }
        return true;
    };
    if (InRange(b0, 0xC2, 0xDF)) return left >= 2 && tail(1, 2) ? 2 : 0;
    if (InRange(b0, 0xE0, 0xEF)) {
        if (left < 3) return 0;
        // E0 80 80 would be an overlong U+0000, so after E0 the second byte starts at A0.
        const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
        // ED A0 80 would be the surrogate U+D800, so after ED the second byte ends at 9F.
        const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
        return InRange(byte(1), low, high) && tail(2, 3) ? 3 : 0;
    }
    if (InRange(b0, 0xF0, 0xF4)) {
        if (left < 4) return 0;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes.
        const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
        // F4 8F BF BF is U+10FFFF, the last code point.
        const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
        return InRange(byte(1), low, high) && tail(2, 4) ? 4 : 0;
    }
    return 0;  // a continuation byte, C0, C1 or F5..FF
}

std::string Printable(std::string_view bytes) { return Render(bytes, false); }

std::string PrintableLines(std::string_view bytes) { return Render(bytes, true); }

// The result includes the surrounding quotes.
std::string JsonString(std::string_view bytes) {
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    // Writes two hex digits after a fixed 00, so `code` must not exceed 0xFF.
    auto unicodeEscape = [&out](unsigned code) {
        out += "\\u00";
        out += HEX[(code >> 4) & 0x0F];
        out += HEX[code & 0x0F];
    };
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        unicodeEscape(c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(bytes, i);
        // A malformed byte has no code point to escape, so it is spelled out as text: FF becomes
        // \xff once the JSON is parsed.
        if (length == 0) {
            out += "\\\\x";  // the JSON text \\xNN: the string holds \xNN
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
            ++i;
        } else if (IsC1(bytes, i, length)) {
            unicodeEscape(static_cast<unsigned char>(bytes[i + 1]));
            i += length;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out + "\"";
}

}  // namespace safe_text
