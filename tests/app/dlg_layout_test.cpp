// The main window as it opens: caption, size, frame, layout in dialog units, texts, focus and
// tab order, the icon.
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <map>

#include "app_icon.h"
#include "brenvik_dlg.h"
#include "window_test_support.h"

namespace {

using app::ControlKind;
using app::DIALOG_ITEMS;

// Opens a new main window for each test and waits until it is on screen and active. Tests then
// compare the live widgets with the DIALOG_ITEMS table, whose names are also the widgets' object
// names.
class LayoutTest : public ::testing::Test {
protected:
    LayoutTest() {
        DlgOptions options;
        // An empty device tree keeps the machine's real serial ports out of the window.
        options.sysfsRoot = scratch.EmptySysfs();
        dlg = std::make_unique<CBrenvikDlg>(options);
        dlg->show();
        dlg->activateWindow();
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor. Without these two waits, geometry and focus could be read before the
        // window system has settled them.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    }

    // Gives null when no widget has that name.
    QWidget* Control(const char* name) const { return dlg->findChild<QWidget*>(QString::fromLatin1(name)); }

    // The control that has the focus, naming the combo box for its edit field.
    QString FocusName() const {
        QWidget* w = QApplication::focusWidget();
        // The edit field inside an editable combo box is its child and has no place in the
        // template, so the parent is named instead.
        if (w && qobject_cast<QComboBox*>(w->parentWidget())) w = w->parentWidget();
        return w ? w->objectName() : QString();
    }

    // Members are destroyed in reverse order, so the dialog goes first, while the scratch
    // directory and the box watcher still exist.
    wintest::Scratch scratch;
    wintest::BoxWatcher boxes;
    std::unique_ptr<CBrenvikDlg> dlg;
};

// The size is given in dialog units, which scale with the font, so the pixel size is worked out
// through Units() and not written down. Equal minimum and maximum sizes are what keep the user
// from resizing the window.
TEST_F(LayoutTest, CaptionFrameFixedSizeAndCentred) {
    EXPECT_EQ(dlg->windowTitle().toStdString(), "SELK固件升级软件");
    const Qt::WindowFlags flags = dlg->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));

    const app::DialogUnits& u = dlg->Units();
    const QSize client(u.MapX(305), u.MapY(257));
    EXPECT_EQ(dlg->size(), client);
    EXPECT_EQ(dlg->minimumSize(), client);
    EXPECT_EQ(dlg->maximumSize(), client);

    const QRect screen = dlg->screen()->availableGeometry();
    // Measured with the window frame, against the part of the screen that is free of panels. Two
    // pixels are allowed for rounding, as both centres are whole pixels.
    const QPoint offset = dlg->frameGeometry().center() - screen.center();
    EXPECT_LE(std::abs(offset.x()), 2) << "window centre " << dlg->frameGeometry().center().x();
    EXPECT_LE(std::abs(offset.y()), 2) << "window centre " << dlg->frameGeometry().center().y();
}

TEST_F(LayoutTest, DialogFontIsChineseAndSetsTheUnits) {
    const QFontInfo info(dlg->font());
    EXPECT_TRUE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).contains(info.family()))
        << info.family().toStdString();
    const QFontMetrics metrics(dlg->font());
    EXPECT_EQ(dlg->Units().baseY, metrics.height());
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The horizontal unit is the average width of the 52 letters, rounded to whole pixels. If they
    // measure 390 together, the average is 7.5 and either 7 or 8 passes; the 1e-9 absorbs
    // floating-point error at exactly one half.
    EXPECT_NEAR(dlg->Units().baseX, letters / 52.0, 0.5 + 1e-9);
    // Every Chinese character of the window is in the font, so none shows as a box.
    for (const auto& item : DIALOG_ITEMS) {
        // Items without a text have a null pointer here, which must not reach the character loop.
        if (!item.text) continue;
        for (QChar c : QString::fromUtf8(item.text)) EXPECT_TRUE(metrics.inFont(c)) << item.name;
    }
    for (const char* text : {LOG_NOTICE, PORT_HINT_TEXT, UPGRADE_HINT_TEXT})
        for (QChar c : QString::fromUtf8(text))
            if (c != QLatin1Char('\r') && c != QLatin1Char('\n')) {
                EXPECT_TRUE(metrics.inFont(c)) << QString(c).toStdString();
            }
}

// Recomputes each rectangle from the template's units and compares it with the real widget, to the
// pixel except for the combo box height.
TEST_F(LayoutTest, ControlsSitWhereTheTemplatePutsThem) {
    const app::DialogUnits& u = dlg->Units();
    for (const auto& item : DIALOG_ITEMS) {
        SCOPED_TRACE(item.name);
        QWidget* w = Control(item.name);
        // ASSERT, since the checks below dereference the pointer.
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->isVisible());
        const QRect expected = u.MapRect(item.x, item.y, item.cx, item.cy);
        if (item.kind == ControlKind::ComboBox) {
            // The template's height includes the dropped-down list.
            EXPECT_EQ(w->geometry().topLeft(), expected.topLeft());
            EXPECT_EQ(w->width(), expected.width());
            // The closed box may be lower than the template's height but must still hold one line
            // of text.
            EXPECT_LE(w->height(), expected.height());
            EXPECT_GE(w->height(), QFontMetrics(dlg->font()).height());
        } else {
            EXPECT_EQ(w->geometry(), expected);
        }
    }
}

// Splits the items into frames and other controls, then checks containment and overlap on the real
// pixel rectangles, where rounding from dialog units could make neighbours touch.
TEST_F(LayoutTest, EveryControlLiesInOneGroupBoxAndNoneOverlap) {
    std::map<std::string, QRect> groups, controls;
    for (const auto& item : DIALOG_ITEMS)
        (item.kind == ControlKind::GroupBox ? groups : controls)[item.name] = Control(item.name)->geometry();
    // The maps are keyed by name, so two items sharing a name would collapse into one and show up
    // in these counts.
    ASSERT_EQ(groups.size(), 4u);
    ASSERT_EQ(controls.size(), 12u);

    const QRect window = dlg->rect();
    for (const auto& [name, rect] : groups) EXPECT_TRUE(window.contains(rect)) << name;
    for (const auto& [name, rect] : controls) {
        EXPECT_TRUE(window.contains(rect)) << name;
        // Counting the holders catches both a control outside all frames (0) and one inside two
        // (2).
        int holders = 0;
        for (const auto& [group, frame] : groups) holders += frame.contains(rect) ? 1 : 0;
        EXPECT_EQ(holders, 1) << name << " lies in " << holders << " group boxes";
    }
    // Starting b after a compares each pair once and never a rectangle with itself.
    for (auto a = groups.begin(); a != groups.end(); ++a)
        for (auto b = std::next(a); b != groups.end(); ++b)
            EXPECT_FALSE(a->second.intersects(b->second)) << a->first << " / " << b->first;
    for (auto a = controls.begin(); a != controls.end(); ++a)
        for (auto b = std::next(a); b != controls.end(); ++b)
            EXPECT_FALSE(a->second.intersects(b->second)) << a->first << " / " << b->first;

    // Where each control belongs.
    const std::map<std::string, std::string> holder = {
        {"portLabel", "stepOneBox"},      {"portList", "stepOneBox"},      {"portButton", "stepOneBox"},
        {"portHintBox", "stepOneBox"},    {"pathLabel", "stepTwoBox"},     {"pathBox", "stepTwoBox"},
        {"browseButton", "stepTwoBox"},   {"upgradeHintBox", "stepThreeBox"}, {"progressLabel", "stepThreeBox"},
        {"progressBar", "stepThreeBox"},  {"upgradeButton", "stepThreeBox"}, {"logPane", "auxBox"},
    };
    // A misspelt name makes operator[] insert a null rectangle, and contains() is then false, so
    // the mistake fails here rather than passing unseen.
    for (const auto& [control, group] : holder) EXPECT_TRUE(groups[group].contains(controls[control])) << control;
}

// A group box's title and the frame the style draws: no control under the title reaches into
// its line or onto the frame's top edge (the log pane under "辅助窗口" among them).
TEST_F(LayoutTest, GroupTitlesClearTheControlsUnderThem) {
    int checked = 0;
    for (const auto& groupItem : DIALOG_ITEMS) {
        if (groupItem.kind != ControlKind::GroupBox) continue;
        auto* group = qobject_cast<QGroupBox*>(Control(groupItem.name));
        ASSERT_NE(group, nullptr);
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.lineWidth = 1;
        option.textAlignment = group->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        const QPoint at = group->geometry().topLeft();
        const QRect title =
            group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group).translated(at);
        const QRect frame =
            group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, group).translated(at);
        // The title's text, as drawn: its line's height at least.
        const int titleBottom = std::max(title.bottom(), at.y() + QFontMetrics(group->font()).height() - 1);
        for (const auto& item : DIALOG_ITEMS) {
            if (item.kind == ControlKind::GroupBox) continue;
            const QRect control = Control(item.name)->geometry();
            if (!group->geometry().contains(control) || control.right() < title.left() || control.left() > title.right())
                continue;
            ++checked;
            EXPECT_GT(control.top(), titleBottom) << item.name << " reaches into the title of " << groupItem.name;
            EXPECT_GT(control.top(), frame.top()) << item.name << " lies on the frame's top edge of " << groupItem.name;
            std::printf("%s: title %d .. %d, frame from %d, %s from %d\n", groupItem.name, title.top(), titleBottom,
                        frame.top(), item.name, control.top());
        }
    }
    EXPECT_GE(checked, 4);
}

// A frame's rectangle covers the controls inside it, so two things must hold: frames come lower in
// the stack, and mouse events pass through them.
TEST_F(LayoutTest, FramesLieUnderTheControlsAndLetClicksThrough) {
    const QObjectList& children = dlg->children();
    // Qt keeps child widgets in stacking order with the lowest first, so a smaller index means
    // further down.
    auto stackIndex = [&](const char* name) { return children.indexOf(Control(name)); };
    for (const char* group : {"stepOneBox", "stepTwoBox", "stepThreeBox", "auxBox"}) {
        EXPECT_TRUE(Control(group)->testAttribute(Qt::WA_TransparentForMouseEvents)) << group;
        for (const auto& item : DIALOG_ITEMS)
            if (item.kind != ControlKind::GroupBox) {
                EXPECT_LT(stackIndex(group), stackIndex(item.name)) << group;
            }
    }
    // The "…" button is reached by a click although a frame, made after it, covers it.
    const QPoint centre = dlg->browseButton->geometry().center();
    // childAt() passes over widgets that are transparent for mouse events, so it finds what a
    // click would reach.
    EXPECT_EQ(dlg->childAt(centre), dlg->browseButton);
}

// Measures the texts in the dialog's own font. The extra pixels in each case are the least room
// that must remain beside the text: 2 for buttons, 16 for frame titles.
TEST_F(LayoutTest, TextsFitTheirControls) {
    const QFontMetrics m(dlg->font());
    for (const auto& item : DIALOG_ITEMS) {
        if (!item.text || item.kind == ControlKind::ProgressBar) continue;
        SCOPED_TRACE(item.name);
        QWidget* w = Control(item.name);
        QString text = QString::fromUtf8(item.text);
        // Buttons are measured with the text they show now, not the one in the template.
        if (auto* button = qobject_cast<QPushButton*>(w)) text = button->text();
        const int width = m.horizontalAdvance(text);
        switch (item.kind) {
            case ControlKind::Label:
                EXPECT_LE(width, w->width());
                EXPECT_LE(m.height(), w->height());
                break;
            case ControlKind::PushButton:
                EXPECT_LE(width + 2, w->width());
                EXPECT_LE(m.height() + 2, w->height());
                break;
            case ControlKind::GroupBox:
                EXPECT_LE(width + 16, w->width());
                break;
            default:
                break;
        }
    }
    // Both labels of the port button fit it.
    for (const char* text : {"打开串口", "关闭串口"}) EXPECT_LE(m.horizontalAdvance(QString::fromUtf8(text)) + 8, dlg->portButton->width());

    // The hint boxes show their whole text without scrolling.
    for (QPlainTextEdit* box : {dlg->portHintBox, dlg->upgradeHintBox}) {
        SCOPED_TRACE(box->objectName().toStdString());
        const int margin = static_cast<int>(box->document()->documentMargin());
        // The wrap width is the visible area less the document's margin on both sides; the height
        // of 10000 is just large enough not to limit the result. With a margin of 4 and a viewport
        // 200 wide, the text wraps at 192 and 8 is added to its height.
        const QRect area(0, 0, box->viewport()->width() - 2 * margin, 10000);
        const QRect needed = m.boundingRect(area, Qt::TextWordWrap, box->toPlainText());
        EXPECT_LE(needed.height() + 2 * margin, box->viewport()->height());
    }
}

// The state before the user has done anything. Tests of later behaviour can take these values as
// their starting point.
TEST_F(LayoutTest, StartTextsAndValues) {
    EXPECT_EQ(dlg->portButton->text().toStdString(), "打开串口");
    EXPECT_EQ(dlg->browseButton->text().toStdString(), "…");
    EXPECT_EQ(dlg->upgradeButton->text().toStdString(), "升级");
    EXPECT_EQ(dlg->portHintBox->toPlainText().toStdString(), PORT_HINT_TEXT);
    EXPECT_EQ(dlg->upgradeHintBox->toPlainText().toStdString(), UPGRADE_HINT_TEXT);
    // Both hints begin with an indent of four spaces, which must survive edits to the texts.
    EXPECT_EQ(std::string(PORT_HINT_TEXT).substr(0, 4), "    ");
    EXPECT_EQ(std::string(UPGRADE_HINT_TEXT).substr(0, 4), "    ");
    EXPECT_TRUE(dlg->pathBox->text().isEmpty());
    EXPECT_EQ(dlg->progressBar->minimum(), 0);
    EXPECT_EQ(dlg->progressBar->maximum(), 100);
    EXPECT_EQ(dlg->progressBar->value(), 0);
    EXPECT_EQ(dlg->LogText(), LOG_NOTICE);
    // The notice is in the log from the start but is not counted as a line.
    EXPECT_EQ(dlg->LogLines(), 0);
    QString shown = QString::fromUtf8(LOG_NOTICE);
    // LogText() keeps the notice's "\r\n", while the pane returns "\n" for each line break, so the
    // expected text is converted before comparing.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    EXPECT_EQ(dlg->logPane->toPlainText(), shown);
    // The pane scrolls to its newest line; a scroll bar shows when the text does not fit.
    EXPECT_EQ(dlg->logPane->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_TRUE(dlg->logPane->isReadOnly());
    EXPECT_TRUE(dlg->pathBox->isReadOnly());
    EXPECT_TRUE(dlg->portList->isEditable());
    EXPECT_EQ(dlg->autoProxy, nullptr);
    for (QPushButton* b : {dlg->browseButton, dlg->portButton, dlg->upgradeButton}) EXPECT_TRUE(b->isEnabled());
    EXPECT_FALSE(dlg->UpgradeTimerActive());
    // Finding no serial port in the empty device tree must not raise a message box.
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(LayoutTest, FocusStartsOnBrowseAndTabFollowsTheTemplate) {
    EXPECT_EQ(FocusName(), "browseButton");
    // The list ends with the control that had the focus at first, so eight presses go once round
    // the whole cycle. The order is not the one on screen: the port's hint box comes near the end,
    // after the log.
    const QStringList order = {"portList", "portButton", "upgradeHintBox", "pathBox",
                               "upgradeButton", "logPane", "portHintBox", "browseButton"};
    for (const QString& next : order) {
        // Each key goes to the widget that the previous press left focused, so one wrong step
        // makes the later ones fail too.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(FocusName(), next);
    }
    // From the starting control, one step back must reach the last stop of the cycle, which shows
    // that it closes in both directions.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(FocusName(), "portHintBox");
}

TEST_F(LayoutTest, IconIsOurOwn39By39) {
    const QImage image = app::AppIconImage();
    EXPECT_EQ(image.size(), QSize(39, 39));
    EXPECT_FALSE(dlg->windowIcon().isNull());
    // value(0) returns an invalid size when the icon has none, so an empty list fails the
    // comparison instead of reading past its end.
    EXPECT_EQ(dlg->windowIcon().availableSizes().value(0), QSize(39, 39));
    // Opaque in the middle, transparent at the rounded corners.
    EXPECT_EQ(qAlpha(image.pixel(19, 19)), 255);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
}

}  // namespace
