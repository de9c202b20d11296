#pragma once

#include <QString>

// The window's two complete style sheets; apply_theme and toggle_theme are Quillmoor's.
QString dark_style_sheet();
QString light_style_sheet();
