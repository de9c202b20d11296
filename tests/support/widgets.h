#pragma once

#include <memory>

#include <QtGlobal>
#include <QObject>

// A part of the window found as a person or an accessibility tool finds it: by its name, of
// the kind asked for. A window without it is a broken layout, so the test stops there.
template <class W>
W *widget(const QObject &window, const char *name)
{
    W *found = window.findChild<W *>(QString::fromLatin1(name));
    if (!found)
        qFatal("The window has no %s named %s", W::staticMetaObject.className(), name);
    return found;
}

template <class W, class Window>
W *widget(const std::unique_ptr<Window> &window, const char *name)
{
    return widget<W>(*window, name);
}
