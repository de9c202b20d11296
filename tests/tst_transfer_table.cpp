/*
 * Adds, updates, completes and cancels transfers in the window's table and checks what its rows
 * then hold and paint. A LinkedWindow supplies the window and helpers that read a row by transfer
 * id; the tests of real transfers first link it to a scripted peer and drive the protocol from
 * there. Tests that look at pixels, paint events or screen positions make the table's tab current
 * and show the window first, since a hidden table gets no paint events. PaintLog, TextRecorder and
 * menus_shown_by() observe paint events, painted texts and context menus.
 */
#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPaintEngine>
#include <QPixmapCache>
#include <QStyledItemDelegate>
#include <QPaintEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "support/test_environment.h"
#include "support/widgets.h"

class tst_TransferTable : public QObject
{
    Q_OBJECT

private slots:
    void row_cells_data();
    void row_cells();
    void percent_data();
    void percent();
    void status_text_data();
    void status_text();
    void completion_data();
    void completion();
    void second_completion_replaces_the_first();
    void emoji_cells_come_from_a_cache();
    void cancel_without_a_mouse_data();
    void cancel_without_a_mouse();
    void repaints_at_the_display_pace();
    void unknown_id_changes_nothing();
    void sent_and_received_ids_are_consecutive();
};

void tst_TransferTable::row_cells_data()
{
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QString>("status");
    QTest::newRow("send") << QStringLiteral("📤 Send") << QStringLiteral("Waiting for ACK...");
    QTest::newRow("receive") << QStringLiteral("📥 Receive") << QStringLiteral("Starting...");
}

void tst_TransferTable::row_cells()
{
    QFETCH(QString, direction);
    QFETCH(QString, status);
    LinkedWindow w;
    // Id 7 lands in row 0, so a mix-up of ids and row numbers would show. 131072 bytes are 128 *
    // 1024, hence "128.00 KB".
    w.window->add_transfer_to_table(7, direction, QStringLiteral("a.txt"), 131072);
    QTableWidget *table = w.table();
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(w.row(7), 0);
    QCOMPARE(table->item(0, 0)->text(), direction);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("a.txt"));
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("128.00 KB"));
    QCOMPARE(w.bar(7), 0);
    QCOMPARE(table->item(0, 4)->text(), status);

    // The Cancel button is painted from one styled stamp, on screen as in a real window.
    const QPushButton &stamp = w.table()->cancel_button_stamp();
    QCOMPARE(stamp.text(), QStringLiteral("Cancel"));
    QCOMPARE(stamp.minimumHeight(), 30);
    QCOMPARE(stamp.font().pointSize(), 11);
    widget<QTabWidget>(w.window, "tabs")->setCurrentIndex(1);
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    const QRect cell = table->visualRect(table->model()->index(0, 5));
    // Grabs the cell anew at each call, so the same lambda serves before and after the cancel. The
    // pixel is 5 in from the left edge at half height, on the button's background and away from
    // the text in the middle.
    const auto colour = [&] {
        return table->viewport()->grab(cell).toImage().pixelColor(5, cell.height() / 2).name();
    };
    QCOMPARE(colour(), QStringLiteral("#d32f2f"));
    QVERIFY(w.cancel_enabled(7));

    // A press that leaves the button before its release is no click.
    QTest::mousePress(table->viewport(), Qt::LeftButton, {}, cell.center());
    // One cell width to the left of the centre is half a width outside the column, so the release
    // falls beside the button.
    QTest::mouseMove(table->viewport(), cell.center() - QPoint(cell.width(), 0));
    QTest::mouseRelease(table->viewport(), Qt::LeftButton, {},
                        cell.center() - QPoint(cell.width(), 0));
    QCOMPARE(w.status(7), status);
    QVERIFY(table->selectedItems().isEmpty() || table->selectedItems().first()->column() != 5);

    // No file was sent or offered for id 7; the click alone marks the row as cancelled and turns
    // the button from red to grey.
    w.click_cancel(7);
    QCOMPARE(w.status(7), QStringLiteral("❌ Cancelled"));
    QVERIFY(!w.cancel_enabled(7));
    QCOMPARE(colour(), QStringLiteral("#888888"));
}

namespace {

// Records the paint events of a widget.
struct PaintLog : QObject {
    explicit PaintLog(QWidget *widget) { widget->installEventFilter(this); }
    // Returns false so that the event goes on to the widget and the paint still happens. The rect
    // kept is the bounding rectangle of the region to paint.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            rects.append(static_cast<QPaintEvent *>(event)->rect());
        return false;
    }
    QList<QRect> rects;
};

} // namespace

// Progress may arrive far faster than a display needs. The values must change at once while the
// table's timer gathers the paints, and these must stay inside the row that changed and leave the
// widget around the table alone.
void tst_TransferTable::repaints_at_the_display_pace()
{
    LinkedWindow w;
    widget<QTabWidget>(w.window, "tabs")->setCurrentIndex(1);
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    TransferTableView *table = w.table();
    w.window->add_transfer_to_table(0, QStringLiteral("📥 Receive"), QStringLiteral("x"), 1000);
    w.window->add_transfer_to_table(1, QStringLiteral("📥 Receive"), QStringLiteral("y"), 1000);
    PaintLog viewport(table->viewport());
    PaintLog group(table->parentWidget());
    // Until the window has settled: a tenth of a second without a paint.
    QTRY_VERIFY(!viewport.rects.isEmpty());
    for (int tries = 0; tries < 50 && !viewport.rects.isEmpty(); ++tries) {
        viewport.rects.clear();
        QTest::qWait(100);
    }
    // Fails here if the loop above gave up after its 50 rounds, about five seconds, with paints
    // still coming; those would be counted against the updates below.
    QVERIFY(viewport.rects.isEmpty());
    group.rects.clear();

    // A hundred chunks a few milliseconds apart, each handled in an event loop pass of its own.
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= 100; ++i) {
        const QString text = QStringLiteral("Receiving... %1").arg(i);
        // Out of 1000 bytes, step 37 has 333 done, which shows as 33, the same as 37 * 9 / 10 in
        // integers. Bar and status are compared before the event loop runs again, so they must not
        // wait for the paint.
        w.window->update_transfer_progress(0, quint64(i) * 9, 1000, text);
        QCOMPARE(w.bar(0), i * 9 / 10);
        QCOMPARE(w.status(0), text);
        QTest::qWait(3);
    }
    // Waits for the timer's last repaint; the extra event loop pass then delivers a paint event
    // that is still queued, so that the count below is final.
    QTRY_VERIFY(!table->repaint_pending() && !viewport.rects.isEmpty());
    QCoreApplication::processEvents();
    // One paint per timer interval, and one more for the last values.
    const qint64 ticks = clock.elapsed() / TransferTableView::REPAINT_INTERVAL.count() + 2;
    // Integer division drops the interval in progress, which the 2 makes up for along with the
    // last paint. Were the interval 40 ms, 410 ms would allow 10 + 2 = 12 paints for the 100
    // updates.
    QVERIFY2(
        viewport.rects.size() <= ticks,
        qPrintable(
            QStringLiteral("%1 paints in %2 ms").arg(viewport.rects.size()).arg(clock.elapsed())));
    const QRect other_row = table->visualRect(table->model()->index(1, 0))
                                .united(table->visualRect(table->model()->index(1, 5)));
    for (const QRect &painted : viewport.rects)
        QVERIFY(!painted.intersects(other_row));
    QVERIFY(group.rects.isEmpty());

    // The last values paint at once, without waiting for the timer.
    viewport.rects.clear();
    w.window->complete_transfer(0, true);
    // complete_transfer has to leave nothing to the timer: the flag is read before the event loop
    // has run, and the paint that follows must cover the bar in column 3.
    QVERIFY(!table->repaint_pending());
    QTRY_VERIFY(!viewport.rects.isEmpty());
    QVERIFY(viewport.rects.first().contains(table->visualRect(table->model()->index(0, 3))));
    QCOMPARE(w.bar(0), 100);
    QVERIFY(group.rects.isEmpty());
}

// The expected bar is done * 100 / total, cut to a whole number and held at 99: 2500 of 1000 would
// be 250 and shows 99. A total of 0 gives 0 instead of a division by zero.
void tst_TransferTable::percent_data()
{
    QTest::addColumn<quint64>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<int>("bar");
    QTest::newRow("total 0") << quint64(0) << quint64(0) << 0;
    QTest::newRow("bytes of total 0") << quint64(500) << quint64(0) << 0;
    QTest::newRow("a third, truncated") << quint64(1) << quint64(3) << 33;
    QTest::newRow("just under all") << quint64(999) << quint64(1000) << 99;
    // 100 is kept for a successful complete_transfer, so a file whose bytes are all there but
    // which has not been ended stays at 99.
    QTest::newRow("done equals total") << quint64(1000) << quint64(1000) << 99;
    QTest::newRow("more than total") << quint64(2500) << quint64(1000) << 99;
    QTest::newRow("3 GiB of 6 GiB") << (quint64(3) << 30) << (quint64(6) << 30) << 50;
    QTest::newRow("beyond 32 bits") << (quint64(1) << 40) << (quint64(1) << 42) << 25;
}

void tst_TransferTable::percent()
{
    QFETCH(quint64, done);
    QFETCH(quint64, total);
    QFETCH(int, bar);
    LinkedWindow w;
    w.window->add_transfer_to_table(0, QStringLiteral("📥 Receive"), QStringLiteral("x"), total);
    // Called without a status, which has to leave the text from add_transfer_to_table as it was.
    w.window->update_transfer_progress(0, done, total);
    QCOMPARE(w.bar(0), bar);
    QCOMPARE(w.status(0), QStringLiteral("Starting..."));
}

void tst_TransferTable::status_text_data()
{
    QTest::addColumn<std::optional<QString>>("status");
    QTest::addColumn<QString>("shown");
    QTest::newRow("given") << std::optional<QString>(QStringLiteral("Sending... 1 / 2"))
                           << QStringLiteral("Sending... 1 / 2");
    // An empty status counts as none given: a caller that passes QString() does not blank the
    // cell.
    QTest::newRow("empty") << std::optional<QString>(QString())
                           << QStringLiteral("Waiting for ACK...");
    QTest::newRow("absent") << std::optional<QString>() << QStringLiteral("Waiting for ACK...");
}

void tst_TransferTable::status_text()
{
    QFETCH(std::optional<QString>, status);
    QFETCH(QString, shown);
    LinkedWindow w;
    w.window->add_transfer_to_table(0, QStringLiteral("📤 Send"), QStringLiteral("x"), 10);
    w.window->update_transfer_progress(0, 5, 10, status);
    QCOMPARE(w.status(0), shown);
    QCOMPARE(w.bar(0), 50);
}

// A success fills the bar to 100 from wherever it stood, while a failure leaves it at the 42
// reached. The angle brackets check that the message is kept as plain text.
void tst_TransferTable::completion_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("bar");
    QTest::newRow("success") << true << QString() << QStringLiteral("✅ Complete") << 100;
    QTest::newRow("failure with message")
        << false << QStringLiteral("Disk <full>") << QStringLiteral("❌ Failed: Disk <full>") << 42;
    QTest::newRow("failure without message")
        << false << QString() << QStringLiteral("❌ Failed") << 42;
}

void tst_TransferTable::completion()
{
    QFETCH(bool, success);
    QFETCH(QString, message);
    QFETCH(QString, status);
    QFETCH(int, bar);
    LinkedWindow w;
    w.window->add_transfer_to_table(0, QStringLiteral("📥 Receive"), QStringLiteral("x"), 100);
    w.window->update_transfer_progress(0, 42, 100);
    w.window->complete_transfer(0, success, message);
    QCOMPARE(w.status(0), status);
    QCOMPARE(w.bar(0), bar);
    QVERIFY(!w.cancel_enabled(0));
    QCOMPARE(w.row(0), 0);
}

void tst_TransferTable::second_completion_replaces_the_first()
{
    LinkedWindow w;
    w.window->add_transfer_to_table(0, QStringLiteral("📤 Send"), QStringLiteral("x"), 100);
    w.window->add_transfer_to_table(1, QStringLiteral("📤 Send"), QStringLiteral("y"), 100);
    w.window->update_transfer_progress(0, 30, 100);
    w.window->complete_transfer(0, false, QStringLiteral("first"));
    QCOMPARE(w.status(0), QStringLiteral("❌ Failed: first"));
    w.window->complete_transfer(0, true);
    QCOMPARE(w.status(0), QStringLiteral("✅ Complete"));
    QCOMPARE(w.bar(0), 100);
    // The other row is untouched.
    QCOMPARE(w.status(1), QStringLiteral("Waiting for ACK..."));
}

namespace {

// The entries of each menu that `open` shows; the entry `choose` is triggered where there is
// one, and every menu is closed once read.
QList<QStringList> menus_shown_by(const std::function<void()> &open, const QString &choose)
{
    QList<QStringList> shown;
    // An open menu has to keep open() from returning, so a timer does the reading from inside the
    // menu's event loop. It looks every 10 ms for an active popup and does nothing on ticks
    // without one.
    QTimer reader;
    reader.setInterval(10);
    QObject::connect(&reader, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        shown.append(QStringList());
        QAction *chosen = nullptr;
        for (QAction *action : menu->actions()) {
            shown.last() << action->text();
            if (action->text() == choose)
                chosen = action;
        }
        // Without the wanted entry the menu is closed, or open() would not return. Otherwise
        // Return on the highlighted entry triggers it and closes the menu, as a user's key would.
        if (!chosen) {
            menu->close();
            return;
        }
        menu->setActiveAction(chosen);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    reader.start();
    open();
    return shown;
}

} // namespace

namespace {

// A paint device that keeps the texts painted on it, as text, and nothing else.
struct TextRecorder : QPaintDevice {
    struct Engine : QPaintEngine {
        // With AllFeatures the painter has nothing to emulate, so text arrives in drawTextItem as
        // text. A cell painted from an image ends in the empty drawPixmap and leaves no trace.
        Engine()
            : QPaintEngine(QPaintEngine::AllFeatures)
        {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPath(const QPainterPath &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF &, const QTextItem &item) override { texts << item.text(); }
        Type type() const override { return QPaintEngine::User; }
        QStringList texts;
    };
    QPaintEngine *paintEngine() const override { return &engine; }
    // The device claims 2000 by 2000 pixels at 96 dpi. The scaled pixel ratio has to agree with
    // the plain ratio of 1, so it is 1 times Qt's own scale factor.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
            return 2000;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        default:
            return 500;
        }
    }
    // Mutable because paintEngine() is const but has to hand out a pointer the painter can change;
    // the test reads the texts from here.
    mutable Engine engine;
};

} // namespace

// Cells with a colour emoji are painted from an image made once, not as text again at every
// paint (each paint decoded the emoji's PNG glyph), and look as the style paints them.
void tst_TransferTable::emoji_cells_come_from_a_cache()
{
    LinkedWindow w;
    widget<QTabWidget>(w.window, "tabs")->setCurrentIndex(1);
    w.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    TransferTableView *table = w.table();
    w.window->add_transfer_to_table(0, QStringLiteral("📥 Receive"), QStringLiteral("a"), 10);
    w.window->add_transfer_to_table(1, QStringLiteral("📤 Send"), QStringLiteral("b"), 10);
    w.window->complete_transfer(0, true);
    table->setCurrentCell(1, 1);
    const QImage cached = table->viewport()->grab().toImage();

    // Row 0 has emoji in its direction and status, row 1 in its direction. None of these may
    // arrive as text in either pass, so repeated painting must not fall back to drawing them.
    for (int pass = 0; pass < 2; ++pass) {
        TextRecorder recorder;
        table->viewport()->render(&recorder);
        // The recorder sees text: the plain cells' texts are there.
        QVERIFY2(recorder.engine.texts.contains(QStringLiteral("Waiting for ACK...")),
                 qPrintable(recorder.engine.texts.join(u'|')));
        for (const QString &text : std::as_const(recorder.engine.texts))
            QVERIFY2(!EmojiCellDelegate::has_emoji(text), qPrintable(text));
    }

    // The images are what the style paints for those cells.
    auto *plain = new QStyledItemDelegate(table);
    // The table owns `plain` as its parent, since setItemDelegateForColumn takes no ownership. The
    // emoji stand in these two columns, so the other columns keep their delegate.
    table->setItemDelegateForColumn(TransferTableView::DIRECTION_COLUMN, plain);
    table->setItemDelegateForColumn(TransferTableView::STATUS_COLUMN, plain);
    // Without this the second grab could reuse cached images and compare them with themselves.
    QPixmapCache::clear();
    QCOMPARE(table->viewport()->grab().toImage(), cached);
}

void tst_TransferTable::cancel_without_a_mouse_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("sending");
    for (const char *how : {"screen reader", "Delete key", "context menu"}) {
        QTest::addRow("%s, receive", how) << QString::fromLatin1(how) << false;
        QTest::addRow("%s, send", how) << QString::fromLatin1(how) << true;
    }
}

// The painted Cancel button of a running row is pressed without a mouse: by assistive
// technology, which finds it as a push button named "Cancel", by the Delete key on the selected
// rows, or from the row's context menu. A finished row beside it, pressed the same way at the
// same time, stays as it ended.
void tst_TransferTable::cancel_without_a_mouse()
{
    QFETCH(QString, how);
    QFETCH(bool, sending);
    LinkedWindow w;
    QVERIFY(w.link());
    // Builds the finished row first: the five bytes of "hello" fill the announced size, so
    // FILE_END completes it. It has id 0 and row 0, and the transfer to cancel then gets 1 for
    // both.
    QVERIFY(w.peer.send_raw(file_start_bytes(5, "done.txt")));
    QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, "hello"));
    QVERIFY(w.peer.send_packet(DataPacketType::FILE_END));
    QVERIFY(wait_until([&] { return w.status(0) == u"✅ Complete"; }));
    if (sending) {
        // Slow enough that the send is still going when it is cancelled.
        SendTiming waits = w.window->session().send_waits();
        // With 40 chunks, pauses of 20 ms add up to some 800 ms in which the cancel can arrive.
        // Changing a copy of the current waits leaves the others as they were.
        waits.chunk_pause = std::chrono::milliseconds(20);
        w.window->session().set_send_waits(waits);
        w.window->choose_file(write_file(w.downloads.filePath(QStringLiteral("out.bin")),
                                         random_bytes(40 * CHUNK_SIZE)));
        w.window->send_file();
        QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_ACK));
        QVERIFY(w.peer.read_until(DataPacketType::FILE_CHUNK));
    } else {
        QVERIFY(w.peer.send_raw(file_start_bytes(quint64(CHUNK_SIZE) * 4, "long.bin")));
        QVERIFY(w.peer.read_until(DataPacketType::FILE_ACK));
        QVERIFY(w.peer.send_packet(DataPacketType::FILE_CHUNK, random_bytes(CHUNK_SIZE)));
        QVERIFY(w.barrier());
    }
    QVERIFY(w.cancel_enabled(1));
    w.window->show();
    widget<QTabWidget>(w.window, "tabs")->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
    TransferTableView *table = w.table();

    if (how == u"screen reader") {
        QAccessibleTableInterface *cells =
            QAccessible::queryAccessibleInterface(table)->tableInterface();
        QVERIFY(cells);
        for (const int row : {0, 1}) {
            QAccessibleInterface *button = cells->cellAt(row, 5);
            QVERIFY(button);
            QCOMPARE(button->role(), QAccessible::PushButton);
            QCOMPARE(button->text(QAccessible::Name), QStringLiteral("Cancel"));
            // The finished row's button is reported as disabled, and pressing it below must change
            // nothing, as the last lines of the test check.
            QCOMPARE(button->state().disabled, row == 0);
            QVERIFY(button->rect().contains(table->viewport()->mapToGlobal(
                table->visualRect(table->model()->index(row, 5)).center())));
            QCOMPARE(button->actionInterface()->actionNames(),
                     QStringList{QAccessibleActionInterface::pressAction()});
            button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        }
        // The other cells read as before.
        QCOMPARE(cells->cellAt(0, 4)->text(QAccessible::Name), QStringLiteral("✅ Complete"));
        QCOMPARE(cells->cellAt(1, 5)->text(QAccessible::Description),
                 sending ? QStringLiteral("Cancels the transfer of out.bin")
                         : QStringLiteral("Cancels the transfer of long.bin"));
    } else if (how == u"Delete key") {
        table->setFocus();
        table->setCurrentCell(0, 1);
        // Selects columns 0 to 2 of rows 0 and 1, without the Cancel column: the key works on
        // rows. It comes after setCurrentCell, which would replace the selection.
        table->setRangeSelected(QTableWidgetSelectionRange(0, 0, 1, 2), true);
        QTest::keyClick(table, Qt::Key_Delete);
    } else {
        // Each row shows one menu, with "Cancel" only while the row can be cancelled.
        // The table's own entry comes last, past a separator.
        const QStringList table_entries{QString(), QStringLiteral("&Hide Finished Rows")};
        const QStringList done =
            QStringList{QStringLiteral("Open"), QStringLiteral("Open Containing Folder")}
            + table_entries;
        // A file being sent has no Open entries while it runs; a file being received has them and
        // gains Cancel.
        const QStringList running =
            (sending ? QStringList{QStringLiteral("Cancel")}
                     : QStringList{QStringLiteral("Open"), QStringLiteral("Open Containing Folder"),
                                   QStringLiteral("Cancel")})
            + table_entries;
        for (const int row : {0, 1}) {
            table->setCurrentCell(row, 1);
            const QList<QStringList> shown =
                menus_shown_by([&] { QTest::keyClick(table, Qt::Key_F10, Qt::ShiftModifier); },
                               QStringLiteral("Cancel"));
            QCOMPARE(shown, QList<QStringList>{row == 0 ? done : running});
        }
    }

    // The peer hears of it as of a click on the button.
    QVERIFY(w.peer.read_until(DataPacketType::FILE_CANCEL));
    QVERIFY(wait_until([&] { return !w.window->session().is_sending(1); }));
    // A cancelled send ends with the text of a failure, its message being the cancel, while a
    // receive is marked as cancelled.
    QCOMPARE(w.status(1), sending ? QStringLiteral("❌ Failed: Transfer cancelled")
                                  : QStringLiteral("❌ Cancelled"));
    QVERIFY(!w.cancel_enabled(1));
    QCOMPARE(w.status(0), QStringLiteral("✅ Complete"));
    QCOMPARE(w.bar(0), 100);
}

// Id 5 has no row. Progress, completion and cancel for it must neither create one nor fall on the
// row that exists.
void tst_TransferTable::unknown_id_changes_nothing()
{
    LinkedWindow w;
    w.window->add_transfer_to_table(0, QStringLiteral("📤 Send"), QStringLiteral("x"), 100);
    w.window->update_transfer_progress(5, 50, 100, QStringLiteral("elsewhere"));
    w.window->complete_transfer(5, true);
    w.window->cancel_transfer(5);
    QCOMPARE(w.table()->rowCount(), 1);
    QCOMPARE(w.status(0), QStringLiteral("Waiting for ACK..."));
    QCOMPARE(w.bar(0), 0);
    QVERIFY(w.cancel_enabled(0));
}

void tst_TransferTable::sent_and_received_ids_are_consecutive()
{
    LinkedWindow w;
    QVERIFY(w.link());
    const QString path = w.downloads.filePath(QStringLiteral("outgoing.txt"));
    {
        // The end of this block closes the file, which flushes "hello" to disk before the window
        // gets the path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello");
    }
    w.window->choose_file(path);
    w.window->send_file();
    // By the time the peer has FILE_START the send has taken its id, so the receive started next
    // on this side can only come second.
    QVERIFY(w.peer.read_until(DataPacketType::FILE_START));
    w.window->session().handle_file_start(QStringLiteral("incoming.txt"), 3);

    // The send took the first id and the file received the next, and no other id was taken.
    const Session &session = w.window->session();
    QVERIFY(session.known(0) && session.known(1) && !session.known(2));
    QCOMPARE(w.row(0), 0);
    QCOMPARE(w.row(1), 1);
    QCOMPARE(w.table()->item(0, 0)->text(), QStringLiteral("📤 Send"));
    QCOMPARE(w.table()->item(1, 0)->text(), QStringLiteral("📥 Receive"));
    // None of the 3 announced bytes has arrived, so the receive is still open.
    QVERIFY(session.in_flight(1));
}

QUILLMOOR_TEST_MAIN(tst_TransferTable)
#include "tst_transfer_table.moc"
