// The Win32 window's compiled resources (win_app/resources), linked into this program and read
// back from its own module: the dialog template against the layout table of window_model, the
// icon group, the version record, string 100 and the manifest. No window is made.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialog_layout.h"
#include "resource_reader.h"

namespace {

namespace wm = window_model;
using resource_reader::Wide;

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            // Backslash, u, four digits and the terminator take 7 bytes; wchar_t has 16 bits on
            // Windows, so four digits are enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

TEST(WinResources, DialogTemplateIsTheLayoutTable) {
    const auto bytes = resource_reader::ResourceBytes(resource_reader::TYPE_DIALOG, MAKEINTRESOURCEW(wm::IDD_MAIN_DIALOG), wm::RESOURCE_LANGUAGE);
    // Fatal, because the next statement dereferences the result; the same holds for the parsed
    // dialog below.
    ASSERT_TRUE(bytes) << "no dialog " << wm::IDD_MAIN_DIALOG << " in language 0x0804";
    const auto dialog = resource_reader::ParseDialogEx(*bytes);
    ASSERT_TRUE(dialog) << "not an extended dialog template, or cut short";

    EXPECT_EQ(dialog->version, 1);
    // Version 1 together with 0xFFFF is what tells an extended template from the older
    // DLGTEMPLATE.
    EXPECT_EQ(dialog->signature, 0xFFFF);
    EXPECT_EQ(dialog->helpId, 0u);
    EXPECT_EQ(dialog->style, wm::DIALOG.style);
    EXPECT_EQ(dialog->exStyle, wm::DIALOG.exStyle);
    EXPECT_EQ(dialog->x, wm::DIALOG.x);
    EXPECT_EQ(dialog->y, wm::DIALOG.y);
    EXPECT_EQ(dialog->cx, wm::DIALOG.cx);
    EXPECT_EQ(dialog->cy, wm::DIALOG.cy);
    // Ordinal 0 and an empty text together mean that the template names no menu; either one alone
    // would leave the other form possible.
    EXPECT_EQ(dialog->menu.ordinal, 0);
    EXPECT_TRUE(dialog->menu.text.empty());
    EXPECT_EQ(dialog->windowClass.ordinal, 0);  // the standard dialog class
    EXPECT_TRUE(dialog->windowClass.text.empty());
    EXPECT_EQ(dialog->title, Wide(wm::DIALOG.caption)) << Narrow(dialog->title);
    EXPECT_EQ(dialog->pointSize, wm::DIALOG.fontPointSize);
    EXPECT_EQ(dialog->weight, wm::DIALOG.fontWeight);
    // The template stores a number and the table a truth value, so any nonzero number counts as
    // italic.
    EXPECT_EQ(dialog->italic != 0, wm::DIALOG.fontItalic);
    EXPECT_EQ(dialog->charset, wm::DIALOG.fontCharset);
    EXPECT_EQ(dialog->typeface, Wide(wm::DIALOG.fontFace)) << Narrow(dialog->typeface);

    // The count in the header and the number of items parsed are checked apart. Both are fatal,
    // since the loop takes its bound from the table and indexes the parsed items with it.
    ASSERT_EQ(dialog->itemCount, wm::DIALOG_ITEMS.size());
    ASSERT_EQ(dialog->items.size(), wm::DIALOG_ITEMS.size());
    // Controls are matched by position, not by ID. The order in a template is also the tab order,
    // so two controls swapped in the script fail here even if each is otherwise right.
    for (std::size_t i = 0; i < wm::DIALOG_ITEMS.size(); ++i) {
        const wm::DialogItem& want = wm::DIALOG_ITEMS[i];
        const resource_reader::DialogItemEx& got = dialog->items[i];
        SCOPED_TRACE(std::string("control ") + std::to_string(i + 1) + " " + want.name);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.windowClass.ordinal, want.classOrdinal);
        // A null className in the table stands for a control whose class is given by ordinal
        // alone; the template must then carry no class text.
        if (want.className) {
            // Window class names do not depend on case, and windres writes them in capitals.
            EXPECT_EQ(CompareStringOrdinal(got.windowClass.text.c_str(), -1, Wide(want.className).c_str(), -1, TRUE),
                      CSTR_EQUAL)
                << Narrow(got.windowClass.text);
        } else {
            EXPECT_TRUE(got.windowClass.text.empty()) << Narrow(got.windowClass.text);
        }
        EXPECT_EQ(got.title.ordinal, 0);
        EXPECT_EQ(got.title.text, Wide(want.text)) << Narrow(got.title.text);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.cx, want.cx);
        EXPECT_EQ(got.cy, want.cy);
        EXPECT_EQ(got.style, want.style) << std::hex << got.style;
        // The layout table is not consulted for these last three: no control may have an extended
        // style, a help ID or creation data.
        EXPECT_EQ(got.exStyle, 0u);
        EXPECT_EQ(got.helpId, 0u);
        EXPECT_EQ(got.extraCount, 0);
    }
}

TEST(WinResources, IconGroupHasThe39PixelEightBitImage) {
    const auto bytes = resource_reader::ResourceBytes(resource_reader::TYPE_GROUP_ICON, MAKEINTRESOURCEW(wm::IDI_APP_ICON), wm::RESOURCE_LANGUAGE);
    ASSERT_TRUE(bytes) << "no icon group " << wm::IDI_APP_ICON << " in language 0x0804";
    const auto entries = resource_reader::ParseGroupIcon(*bytes);
    ASSERT_TRUE(entries);
    bool classic = false;
    // Goes through the whole group, so a broken entry of any size fails, and notes on the way
    // whether the 39 x 39 one turned up.
    for (const auto& e : *entries) {
        SCOPED_TRACE(std::to_string(e.width) + "x" + std::to_string(e.height) + " " + std::to_string(e.bitCount));
        // Each entry names an RT_ICON of the size it announces.
        const auto image = resource_reader::ResourceBytes(resource_reader::TYPE_ICON, MAKEINTRESOURCEW(e.id), wm::RESOURCE_LANGUAGE);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), e.bytes);
        if (e.width == 39 && e.height == 39 && e.bitCount == 8) {
            classic = true;
            // A DIB: BITMAPINFOHEADER, 39 wide, twice 39 high (colours and mask), 8 bits.
            ASSERT_GE(image->size(), sizeof(BITMAPINFOHEADER));
            BITMAPINFOHEADER header;
            // Copied out rather than read through a cast pointer, as the resource is held as plain
            // bytes.
            std::memcpy(&header, image->data(), sizeof header);
            EXPECT_EQ(header.biSize, sizeof header);
            EXPECT_EQ(header.biWidth, 39);
            EXPECT_EQ(header.biHeight, 78);
            EXPECT_EQ(header.biBitCount, 8);
        }
    }
    EXPECT_TRUE(classic) << "no 39 x 39 image at 8 bits per pixel among " << entries->size();
    // A lower bound, so further sizes can be added to the icon without touching the test.
    EXPECT_GE(entries->size(), 6u);
}

TEST(WinResources, VersionRecordIsTheProjectsVersionInChinese) {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    // VerQueryValueW hands out pointers into this buffer, so it must outlive fixed, translation
    // and each value; none of them is freed.
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD ms = (DWORD{BRENVIK_VERSION_MAJOR} << 16) | BRENVIK_VERSION_MINOR;
    const DWORD ls = (DWORD{BRENVIK_VERSION_PATCH} << 16) | BRENVIK_VERSION_TWEAK;
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // Four bytes are exactly one pair of language and code page, so the record has a single
    // translation.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], wm::RESOURCE_LANGUAGE);
    EXPECT_EQ(translation[1], 1200);  // UTF-16

    const struct {
        const wchar_t* name;
        std::wstring value;
    } texts[] = {
        {L"ProductVersion", Wide(BRENVIK_VERSION)},
        {L"FileVersion", Wide(BRENVIK_VERSION)},
        {L"ProductName", L"Brenvik"},
        {L"InternalName", L"brenvik"},
        {L"OriginalFilename", L"brenvik.exe"},
        {L"CompanyName", L"the Brenvik authors"},
    };
    for (const auto& t : texts) {
        // The table's name is the translation pair in hex: language 0x0804, then code page 1200,
        // which is 0x04B0. A change of either must be made here too.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\080404B0\\") + t.name;
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << Narrow(t.name);
        EXPECT_EQ(std::wstring(value), t.value) << Narrow(t.name);
    }
}

TEST(WinResources, String100) {
    const wchar_t* text = nullptr;
    // With a buffer length of 0, LoadStringW gives a pointer into the resource and its length.
    const int length = LoadStringW(GetModuleHandleW(nullptr), wm::IDS_OLE_INIT_FAILED, reinterpret_cast<wchar_t*>(&text), 0);
    ASSERT_GT(length, 0);
    // Strings in a string table are counted, not zero-terminated, so the length must go with the
    // pointer.
    EXPECT_EQ(std::wstring(text, static_cast<std::size_t>(length)), Wide(wm::OLE_INIT_FAILED_TEXT));
}

TEST(WinResources, ManifestAsksForCommonControls6PerMonitorDpiAndUtf8) {
    // Looked up as language neutral, unlike the other resources; ID 1 is where the loader looks
    // for a program's manifest.
    const auto bytes = resource_reader::ResourceBytes(resource_reader::TYPE_MANIFEST, MAKEINTRESOURCEW(1), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
    ASSERT_TRUE(bytes) << "no manifest 1";
    const std::string manifest(bytes->begin(), bytes->end());
    // Plain substring search: attribute order, quotes and spacing in the manifest must match these
    // parts exactly, even where XML would allow another form.
    for (const char* part : {
             R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
             R"(publicKeyToken="6595b64144ccf1df")",
             R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
             ">true/pm</dpiAware>",
             ">PerMonitorV2, PerMonitor</dpiAwareness>",
             ">UTF-8</activeCodePage>",
             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
         }) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }

    // The loader took it: this process's comctl32 is the side-by-side one of version 6.
    HMODULE comctl = LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(comctl, path, MAX_PATH), 0u);
    std::wstring lower(path);
    // Lowered in place because the case of the path may vary, while the text searched for is all
    // lower case.
    CharLowerW(lower.data());
    // The side-by-side folder's name holds assembly, key token and version; stopping after "_6."
    // accepts any build of version 6.
    EXPECT_NE(lower.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6."), std::wstring::npos) << Narrow(path);
    FreeLibrary(comctl);
}

}  // namespace
