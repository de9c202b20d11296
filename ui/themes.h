#pragma once

#include <QString>

QString dark_style_sheet();
QString light_style_sheet();
