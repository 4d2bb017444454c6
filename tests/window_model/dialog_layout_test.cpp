// The layout table serves two windows: the Qt one reads kind and tabStop, the Win32 template
// holds class and style. The two halves of each row must say the same thing.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "dialog_layout.h"

namespace {

using window_model::ControlKind;
using window_model::DIALOG_ITEMS;

// Walks the table row by row with the row's name in the trace, so a failure tells which control
// disagrees.
TEST(DialogLayout, ClassAndStyleAgreeWithKindAndTabStop) {
    for (const auto& item : DIALOG_ITEMS) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.style & (window_model::WS_CHILD_STYLE | window_model::WS_VISIBLE_STYLE),
                  window_model::WS_CHILD_STYLE | window_model::WS_VISIBLE_STYLE);
        EXPECT_EQ((item.style & window_model::WS_TABSTOP_STYLE) != 0, item.tabStop);
        // The low four bits hold a button's type, a value and not separate flags, so they are
        // masked out and compared whole. Edits use single bits instead, and for them only bit 0x4
        // is tested.
        const unsigned buttonType = item.style & 0xFu;
        switch (item.kind) {
            case ControlKind::PushButton:
                EXPECT_EQ(item.classOrdinal, window_model::CLASS_BUTTON);
                EXPECT_EQ(buttonType, 0x1u);  // BS_DEFPUSHBUTTON
                break;
            case ControlKind::GroupBox:
                EXPECT_EQ(item.classOrdinal, window_model::CLASS_BUTTON);
                EXPECT_EQ(buttonType, 0x7u);  // BS_GROUPBOX
                break;
            case ControlKind::ComboBox: EXPECT_EQ(item.classOrdinal, window_model::CLASS_COMBOBOX); break;
            case ControlKind::Label: EXPECT_EQ(item.classOrdinal, window_model::CLASS_STATIC); break;
            case ControlKind::MultiLineEdit:
                EXPECT_EQ(item.classOrdinal, window_model::CLASS_EDIT);
                EXPECT_NE(item.style & 0x4u, 0u);  // ES_MULTILINE
                break;
            case ControlKind::LineEdit:
                EXPECT_EQ(item.classOrdinal, window_model::CLASS_EDIT);
                EXPECT_EQ(item.style & 0x4u, 0u);
                break;
            case ControlKind::ProgressBar:
                // The progress bar has no predefined ordinal and goes by its class name. The null
                // check is an ASSERT because the string comparison reads the pointer; it ends the
                // whole test, later rows included.
                EXPECT_EQ(item.classOrdinal, 0);
                ASSERT_NE(item.className, nullptr);
                EXPECT_STREQ(item.className, window_model::CLASS_PROGRESS);
                break;
        }
        // A row names its class one way only: by string with ordinal 0, or by ordinal with a null
        // string.
        EXPECT_EQ(item.className != nullptr, item.classOrdinal == 0);
    }
}

TEST(DialogLayout, ReferencedIdsAreUniqueAndEveryControlLiesInTheDialog) {
    std::set<int> ids;
    for (const auto& item : DIALOG_ITEMS) {
        SCOPED_TRACE(item.name);
        // Rows with id -1 may repeat, so they stay out of the set.
        if (item.id != -1) {
            EXPECT_TRUE(ids.insert(item.id).second);
        }
        EXPECT_GE(item.x, 0);
        EXPECT_GE(item.y, 0);
        EXPECT_LE(item.x + item.cx, window_model::DIALOG.cx);
        EXPECT_LE(item.y + item.cy, window_model::DIALOG.cy);
    }
    // A new control with its own id changes this count.
    EXPECT_EQ(ids.size(), 9u);
}

}  // namespace
