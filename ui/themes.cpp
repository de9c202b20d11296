#include "ui/themes.h"

#include "app/quillmoor.h"

QString dark_style_sheet()
{
    return {}; // not built yet
}

QString light_style_sheet()
{
    return {}; // not built yet
}

void Quillmoor::apply_theme()
{
    setStyleSheet(is_dark_mode ? dark_style_sheet() : light_style_sheet());
}

void Quillmoor::toggle_theme()
{
    is_dark_mode = !is_dark_mode;
    settings.setValue(QStringLiteral("dark_mode"), is_dark_mode);
    apply_theme();
}
