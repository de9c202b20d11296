/*
 * Holds the window's style sheets and switches between them. apply_theme picks the dark or light
 * sheet by is_dark_mode and sets it on the main window, from where Qt passes it down to the child
 * widgets. toggle_theme flips that flag, stores it and applies the result. The check box sheet is
 * kept apart: neither theme includes it, and apply_theme does not set it.
 */
#include "ui/themes.h"

#include "app/constants.h"
#include "app/quillmoor.h"

// The two sheets share their 24 rules, selectors and order; only colours differ, and the light
// progress bar leaves its text colour to the palette.
QString dark_style_sheet()
{
    // Order matters: a type selector also matches subclasses, so the opening QWidget rule reaches
    // every widget below the window, and among equally specific rules the later one wins.
    // QLineEdit, QPushButton and the rest must therefore stay after it. Scroll bar rules exist for
    // the vertical direction only; their zero-height line buttons remove the arrows, and the
    // 20-pixel minimum keeps the handle large enough to grab in a long table.
    return QStringLiteral(R"(
QMainWindow, QWidget {
    background-color: #1e1e1e;
    color: #ffffff;
}
QGroupBox {
    border: 1px solid #555555;
    border-radius: 5px;
    margin-top: 10px;
    font-weight: bold;
    background-color: #2d2d2d;
}
QGroupBox::title {
    subcontrol-origin: margin;
    subcontrol-position: top left;
    padding: 5px;
    color: #ffffff;
}
QLineEdit, QTextEdit {
    background-color: #2d2d2d;
    border: 1px solid #555555;
    color: #ffffff;
    padding: 5px;
}
QPushButton {
    background-color: #0d7377;
    color: white;
    border: none;
    padding: 8px;
    border-radius: 4px;
}
QPushButton:hover {
    background-color: #14a085;
}
QPushButton:disabled {
    background-color: #555555;
    color: #888888;
}
QLabel {
    color: #ffffff;
}
QProgressBar {
    border: 1px solid #555555;
    border-radius: 5px;
    text-align: center;
    background-color: #2d2d2d;
    color: #ffffff;
}
QProgressBar::chunk {
    background-color: #0d7377;
}
QTabWidget::pane {
    border: 1px solid #555555;
    background-color: #1e1e1e;
}
QTabBar::tab {
    background-color: #2d2d2d;
    color: #ffffff;
    padding: 8px;
    border: 1px solid #555555;
}
QTabBar::tab:selected {
    background-color: #0d7377;
    color: #ffffff;
}
QMenuBar {
    background-color: #2d2d2d;
    color: #ffffff;
}
QMenuBar::item:selected {
    background-color: #0d7377;
    color: #ffffff;
}
QMenu {
    background-color: #2d2d2d;
    color: #ffffff;
}
QMenu::item:selected {
    background-color: #0d7377;
    color: #ffffff;
}
QTableWidget {
    background-color: #2d2d2d;
    color: #ffffff;
    gridline-color: #555555;
}
QTableWidget::item {
    padding: 5px;
}
QHeaderView::section {
    background-color: #3d3d3d;
    color: #ffffff;
    padding: 5px;
    border: 1px solid #555555;
}
QScrollBar:vertical {
    background-color: #2d2d2d;
    width: 15px;
    margin: 0px;
}
QScrollBar::handle:vertical {
    background-color: #555555;
    min-height: 20px;
    border-radius: 7px;
}
QScrollBar::handle:vertical:hover {
    background-color: #0d7377;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
}
)");
}

// The accent colours are the same as in the dark sheet, #0d7377 and #14a085 on hover, so white
// text on them stays white here too. Backgrounds, borders and plain text are what change: a
// #555555 border becomes #cccccc.
QString light_style_sheet()
{
    // A rule added or moved here needs the same in the dark sheet, or a switch of theme would
    // change layout as well as colour. Disabled buttons show the pairing: #666666 on #cccccc here,
    // #888888 on #555555 there.
    return QStringLiteral(R"(
QMainWindow, QWidget {
    background-color: #ffffff;
    color: #000000;
}
QGroupBox {
    border: 1px solid #cccccc;
    border-radius: 5px;
    margin-top: 10px;
    font-weight: bold;
    background-color: #f5f5f5;
}
QGroupBox::title {
    subcontrol-origin: margin;
    subcontrol-position: top left;
    padding: 5px;
    color: #000000;
}
QLineEdit, QTextEdit {
    background-color: #ffffff;
    border: 1px solid #cccccc;
    color: #000000;
    padding: 5px;
}
QPushButton {
    background-color: #0d7377;
    color: white;
    border: none;
    padding: 8px;
    border-radius: 4px;
}
QPushButton:hover {
    background-color: #14a085;
}
QPushButton:disabled {
    background-color: #cccccc;
    color: #666666;
}
QLabel {
    color: #000000;
}
QProgressBar {
    border: 1px solid #cccccc;
    border-radius: 5px;
    text-align: center;
    background-color: #ffffff;
}
QProgressBar::chunk {
    background-color: #0d7377;
}
QTabWidget::pane {
    border: 1px solid #cccccc;
    background-color: #ffffff;
}
QTabBar::tab {
    background-color: #ffffff;
    color: #000000;
    padding: 8px;
    border: 1px solid #cccccc;
}
QTabBar::tab:selected {
    background-color: #0d7377;
    color: #ffffff;
}
QMenuBar {
    background-color: #ffffff;
    color: #000000;
}
QMenuBar::item:selected {
    background-color: #0d7377;
    color: #ffffff;
}
QMenu {
    background-color: #ffffff;
    color: #000000;
}
QMenu::item:selected {
    background-color: #0d7377;
    color: #ffffff;
}
QTableWidget {
    background-color: #ffffff;
    color: #000000;
    gridline-color: #cccccc;
}
QTableWidget::item {
    padding: 5px;
}
QHeaderView::section {
    background-color: #f0f0f0;
    color: #000000;
    padding: 5px;
    border: 1px solid #cccccc;
}
QScrollBar:vertical {
    background-color: #f0f0f0;
    width: 15px;
    margin: 0px;
}
QScrollBar::handle:vertical {
    background-color: #cccccc;
    min-height: 20px;
    border-radius: 7px;
}
QScrollBar::handle:vertical:hover {
    background-color: #0d7377;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
}
)");
}

QString check_box_style_sheet()
{
    // The transparent fill lets one sheet serve on both backgrounds. Once the indicator is styled
    // Qt draws no native tick, so the checked state brings its own image from the application's
    // resources. The three states are equally specific and the last match wins: a box both checked
    // and disabled gets the grey border but keeps its fill and mark. The border lies outside the
    // 16 pixels, making the box 20 across.
    return QStringLiteral(R"(
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    border: 2px solid #8a8a8a;
    border-radius: 3px;
    background-color: transparent;
}
QCheckBox::indicator:hover {
    border-color: #14a085;
}
QCheckBox::indicator:checked {
    border-color: #14a085;
    background-color: #0d7377;
    image: url(:/indicators/check-mark.png);
}
QCheckBox::indicator:disabled {
    border-color: #555555;
}
)");
}

// Reads the flag and stores nothing, so is_dark_mode must hold the wanted theme before the call.
void Quillmoor::apply_theme()
{
    // Replaced whole: nothing of the other theme may linger in a merged sheet.
    setStyleSheet(is_dark_mode ? dark_style_sheet() : light_style_sheet());
}

void Quillmoor::toggle_theme()
{
    // Flipped first, because both the stored value and the sheet are taken from the flag.
    is_dark_mode = !is_dark_mode;
    // Saved to disk at once, so a crash before close still keeps the choice.
    settings.setValue(DARK_MODE_KEY, is_dark_mode);
    // Without this QSettings would write at a later time of its own choosing.
    settings.sync();
    apply_theme();
}
