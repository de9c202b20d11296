#pragma once

#include <QString>

// The window's two complete style sheets; apply_theme and toggle_theme are Quillmoor's.
QString dark_style_sheet();
QString light_style_sheet();
// A check box's indicator drawn to be seen on either theme: the window's sheets leave it to the
// style, which draws it dark on dark. Set on the check box itself, so the sheets stay as they are.
QString check_box_style_sheet();
