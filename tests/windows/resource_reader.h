// Reading a program's own Win32 resources back: the raw bytes of a resource of one language,
// and an extended dialog template (DLGTEMPLATEEX with its DLGITEMTEMPLATEEX items) parsed
// into plain values. For the tests of the Win32 window's resources and of the window itself.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace resource_reader {

// Resource types as wide names (the RT_* macros follow UNICODE, which this build leaves unset).
inline const wchar_t* const TYPE_ICON = MAKEINTRESOURCEW(3);
inline const wchar_t* const TYPE_DIALOG = MAKEINTRESOURCEW(5);
inline const wchar_t* const TYPE_GROUP_ICON = MAKEINTRESOURCEW(14);
inline const wchar_t* const TYPE_MANIFEST = MAKEINTRESOURCEW(24);

// The bytes of resource `name` of `type` in `language` of this program; nullopt when it has none.
inline std::optional<std::vector<std::uint8_t>> ResourceBytes(const wchar_t* type, const wchar_t* name,
                                                               WORD language) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC info = FindResourceExW(module, type, name, language);
    if (!info) return std::nullopt;
    HGLOBAL loaded = LoadResource(module, info);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + SizeofResource(module, info));
}

// UTF-8 to UTF-16, as the resource compiler stores texts.
inline std::wstring Wide(const char* utf8) {
    if (!utf8 || !*utf8) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return L"<not UTF-8>";
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// A template field that is a number (ordinal, after 0xFFFF) or a text; both empty for 0x0000.
struct SzOrOrd {
    std::uint16_t ordinal = 0;
    std::wstring text;
};

struct DialogItemEx {
    std::uint32_t helpId = 0;
    std::uint32_t exStyle = 0;
    std::uint32_t style = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
    std::int32_t id = 0;
    SzOrOrd windowClass;
    SzOrOrd title;
    std::uint16_t extraCount = 0;  // bytes of creation data
};

struct DialogEx {
    std::uint16_t version = 0;
    std::uint16_t signature = 0;
    std::uint32_t helpId = 0;
    std::uint32_t exStyle = 0;
    std::uint32_t style = 0;
    std::uint16_t itemCount = 0;
    std::int16_t x = 0, y = 0, cx = 0, cy = 0;
    SzOrOrd menu;
    SzOrOrd windowClass;
    std::wstring title;
    // Present with DS_SETFONT (0x40) or DS_SHELLFONT.
    std::uint16_t pointSize = 0;
    std::uint16_t weight = 0;
    std::uint8_t italic = 0;
    std::uint8_t charset = 0;
    std::wstring typeface;
    std::vector<DialogItemEx> items;
};

namespace detail {

class Cursor {
public:
    explicit Cursor(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    std::size_t at() const { return at_; }

    std::uint8_t U8() {
        if (at_ + 1 > bytes_.size()) return Fail();
        return bytes_[at_++];
    }
    // Little-endian; the reads in sequence (the operands of | are not).
    std::uint16_t U16() {
        const unsigned low = U8();
        return static_cast<std::uint16_t>(low | (unsigned{U8()} << 8));
    }
    std::uint32_t U32() {
        const std::uint32_t low = U16();
        return low | (std::uint32_t{U16()} << 16);
    }
    std::int16_t S16() { return static_cast<std::int16_t>(U16()); }

    std::wstring Sz() {
        std::wstring out;
        for (std::uint16_t c = U16(); ok_ && c != 0; c = U16()) out.push_back(static_cast<wchar_t>(c));
        return out;
    }
    SzOrOrd SzOrOrdinal() {
        SzOrOrd out;
        const std::uint16_t first = U16();
        if (first == 0xFFFF) {
            out.ordinal = U16();
        } else if (first != 0) {
            out.text.push_back(static_cast<wchar_t>(first));
            out.text += Sz();
        }
        return out;
    }
    void AlignDword() { at_ = (at_ + 3) & ~std::size_t{3}; }
    void Skip(std::size_t n) {
        if (at_ + n > bytes_.size()) Fail();
        else at_ += n;
    }

private:
    std::uint8_t Fail() {
        ok_ = false;
        at_ = bytes_.size();
        return 0;
    }

    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace detail

// The template, or nullopt when it is not an extended one or is cut short.
inline std::optional<DialogEx> ParseDialogEx(const std::vector<std::uint8_t>& bytes) {
    detail::Cursor c(bytes);
    DialogEx d;
    d.version = c.U16();
    d.signature = c.U16();
    if (d.version != 1 || d.signature != 0xFFFF) return std::nullopt;
    d.helpId = c.U32();
    d.exStyle = c.U32();
    d.style = c.U32();
    d.itemCount = c.U16();
    d.x = c.S16();
    d.y = c.S16();
    d.cx = c.S16();
    d.cy = c.S16();
    d.menu = c.SzOrOrdinal();
    d.windowClass = c.SzOrOrdinal();
    d.title = c.Sz();
    constexpr std::uint32_t kSetFont = 0x40;
    if (d.style & kSetFont) {
        d.pointSize = c.U16();
        d.weight = c.U16();
        d.italic = c.U8();
        d.charset = c.U8();
        d.typeface = c.Sz();
    }
    for (std::uint16_t i = 0; i < d.itemCount && c.ok(); ++i) {
        c.AlignDword();
        DialogItemEx item;
        item.helpId = c.U32();
        item.exStyle = c.U32();
        item.style = c.U32();
        item.x = c.S16();
        item.y = c.S16();
        item.cx = c.S16();
        item.cy = c.S16();
        item.id = static_cast<std::int32_t>(c.U32());
        item.windowClass = c.SzOrOrdinal();
        item.title = c.SzOrOrdinal();
        item.extraCount = c.U16();
        c.Skip(item.extraCount);
        d.items.push_back(item);
    }
    if (!c.ok()) return std::nullopt;
    return d;
}

// One image of an icon group (GRPICONDIRENTRY); the image itself is RT_ICON `id`.
struct GroupIconEntry {
    int width = 0;   // 256 for a stored 0
    int height = 0;
    int colorCount = 0;
    int planes = 0;
    int bitCount = 0;
    std::uint32_t bytes = 0;
    std::uint16_t id = 0;
};

// The entries of an RT_GROUP_ICON resource, or nullopt when it is not one or is cut short.
inline std::optional<std::vector<GroupIconEntry>> ParseGroupIcon(const std::vector<std::uint8_t>& bytes) {
    detail::Cursor c(bytes);
    if (c.U16() != 0 || c.U16() != 1) return std::nullopt;
    const std::uint16_t count = c.U16();
    std::vector<GroupIconEntry> entries;
    for (std::uint16_t i = 0; i < count; ++i) {
        GroupIconEntry e;
        e.width = c.U8();
        e.height = c.U8();
        if (e.width == 0) e.width = 256;
        if (e.height == 0) e.height = 256;
        e.colorCount = c.U8();
        c.U8();
        e.planes = c.U16();
        e.bitCount = c.U16();
        e.bytes = c.U32();
        e.id = c.U16();
        entries.push_back(e);
    }
    if (!c.ok()) return std::nullopt;
    return entries;
}

}  // namespace resource_reader
