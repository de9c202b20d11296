#pragma once

#include <QString>

inline const QString APP_NAME = QStringLiteral("Quillmoor");
inline const QString ORG_NAME = QStringLiteral("Varnock Software");
