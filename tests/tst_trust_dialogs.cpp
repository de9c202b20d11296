/*
 * Drives the trusted peers dialog and the receive prompt with simulated clicks and keys, then
 * checks what they show, store and signal. The dialog tests put it over a TrustStore on settings
 * that are emptied before each test, and compare table rows with the store's list. The prompt
 * tests build a ReceiveOffer, read the label texts back as one string and count the three outcome
 * signals. Those spies have to exist before the prompt can end, and a prompt that ends is
 * heap-allocated because it deletes itself.
 */
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include "connection/identity.h"
#include "connection/trust_store.h"
#include "support/test_environment.h"
#include "ui/receive_prompt.h"
#include "ui/trusted_peers_dialog.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// QSettings cannot be copied, so this relies on the returned object being built directly in the
// caller's variable.
QSettings store()
{
    return QSettings(u"Varnock Software"_s, u"Quillmoor"_s);
}

// An empty key stands for a peer that proved none, which leaves trust by address only. The size is
// 1536 so that it reads as 1.50 KB, 1536 / 1024.
ReceiveOffer offer(const QByteArray &verified_key = {})
{
    ReceiveOffer made;
    made.nickname = u"Alice"_s;
    made.address = u"192.168.1.20"_s;
    made.file_name = u"holiday.mkv"_s;
    made.size = 1536;
    made.verified_key = verified_key;
    return made;
}

// Searches nested children too and joins with newlines, so an expected text may run across several
// labels.
QString all_text(const QWidget &widget)
{
    QStringList texts;
    for (const QLabel *label : widget.findChildren<QLabel *>())
        texts << label->text();
    return texts.join(u'\n');
}

// The three outcome signals of one prompt.
struct Outcomes {
    // The spies keep their counts after the prompt is destroyed, so the tests can read them once
    // it has gone.
    explicit Outcomes(ReceivePrompt *prompt)
        : accepted(prompt, &ReceivePrompt::accepted)
        , declined(prompt, &ReceivePrompt::declined)
        , lapsed(prompt, &ReceivePrompt::lapsed)
    {}
    int total() const { return int(accepted.count() + declined.count() + lapsed.count()); }

    QSignalSpy accepted, declined, lapsed;
};

} // namespace

// QtTest runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data.
class tst_TrustDialogs : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row, so no trusted peer carries over.
    void init() { TestEnvironment::clear_settings(); }

    void dialog_lists_and_removes();
    void dialog_follows_the_store_and_outlives_it();

    void prompt_shows_the_offer_data();
    void prompt_shows_the_offer();
    void prompt_answers_data();
    void prompt_answers();
    void prompt_lapses();
    void prompt_lapses_before_the_senders_wait();
    void withdrawn_prompt_says_nothing();
};

void tst_TrustDialogs::dialog_lists_and_removes()
{
    // Declared before the store that writes to it, so it is destroyed after it.
    QSettings settings = store();
    TrustStore trust(settings);
    const QByteArray key(32, 'k');
    trust.trust_key(key, u"Alice"_s);
    trust.trust_address(u"10.0.0.7"_s, u"<b>Bob</b>"_s);

    TrustedPeersDialog dialog(trust);
    dialog.show();
    QVERIFY(!dialog.isModal());
    QTableWidget *table = dialog.table();
    QCOMPARE(table->rowCount(), 2);
    // Bob was trusted last and comes first: rows run from newest to oldest. His tags stay as
    // literal text.
    QCOMPARE(table->item(0, TrustedPeersDialog::LABEL_COLUMN)->text(), u"<b>Bob</b>"_s);
    QCOMPARE(table->item(0, TrustedPeersDialog::KIND_COLUMN)->text(), u"Address"_s);
    QCOMPARE(table->item(0, TrustedPeersDialog::IDENTITY_COLUMN)->text(), u"10.0.0.7"_s);
    QCOMPARE(table->item(1, TrustedPeersDialog::KIND_COLUMN)->text(), u"Key"_s);
    QCOMPARE(table->item(1, TrustedPeersDialog::IDENTITY_COLUMN)->text(), key_fingerprint(key));
    // The cell shows the short fingerprint; the full key id is in the tooltip.
    QVERIFY(table->item(1, TrustedPeersDialog::IDENTITY_COLUMN)->toolTip().contains(key_id(key)));
    QVERIFY(!table->item(1, TrustedPeersDialog::ADDED_COLUMN)->text().isEmpty());

    QVERIFY(!dialog.remove_button()->isEnabled());
    // A disabled button ignores clicks, so a row has to be selected before the removal below can
    // work.
    table->selectRow(1);
    QVERIFY(dialog.remove_button()->isEnabled());
    QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);
    QVERIFY(!trust.is_trusted_key(key));
    QVERIFY(trust.is_trusted_address(u"10.0.0.7"_s));
    QCOMPARE(table->rowCount(), 1);
    // The removal has reached the settings as well, not just the list in memory.
    QCOMPARE(TrustStore::from_setting(settings.value(u"trusted_peers"_s)).size(), 1u);

    // Several at once.
    trust.trust_address(u"10.0.0.8"_s, {});
    trust.trust_address(u"10.0.0.9"_s, {});
    table->selectAll();
    QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);
    QVERIFY(trust.list().empty());
    QCOMPARE(table->rowCount(), 0);
}

void tst_TrustDialogs::dialog_follows_the_store_and_outlives_it()
{
    QSettings settings = store();
    // Held by pointer so the test can destroy the store while the dialog still lives.
    auto trust = std::make_unique<TrustStore>(settings);
    TrustedPeersDialog dialog(*trust);
    dialog.show();
    QCOMPARE(dialog.table()->rowCount(), 0);
    // Trusted from a prompt while the dialog is open.
    trust->trust_address(u"10.0.0.7"_s, u"Bob"_s);
    QCOMPARE(dialog.table()->rowCount(), 1);
    // Selected while the store exists, so the later click has a row to act on.
    dialog.table()->selectRow(0);

    trust.reset();
    QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);
    // With the store gone the click changes nothing, and the row stays as last shown.
    QCOMPARE(dialog.table()->rowCount(), 1);
}

void tst_TrustDialogs::prompt_shows_the_offer_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("always");
    QTest::addColumn<QString>("note");
    QTest::newRow("base-only peer")
        << QByteArray() << u"Always accept from this peer (by its address 192.168.1.20 only)"_s
        << u"trust can only be by address: anyone at 192.168.1.20 would be trusted"_s;
    const QByteArray key(32, 'k');
    QTest::newRow("proven key") << key << u"Always accept from this peer"_s
                                << u"Its program proved its key: "_s + key_fingerprint(key);
}

void tst_TrustDialogs::prompt_shows_the_offer()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, always);
    QFETCH(QString, note);
    // The stack will do here, since nothing answers, closes or outwaits this prompt.
    ReceivePrompt prompt(offer(key));
    prompt.show();
    QCOMPARE(prompt.by_address_only(), key.isEmpty());
    QCOMPARE(prompt.always_box()->text(), always);
    QVERIFY(!prompt.always_box()->isChecked());
    const QString text = all_text(prompt);
    QVERIFY2(text.contains(note), qPrintable(text));
    QVERIFY(
        text.contains(u"Alice (192.168.1.20) wants to send you a file:\nholiday.mkv\n1.50 KB"_s));
    // It leaves the window usable: no modal widget, no event loop of its own.
    QVERIFY(!prompt.isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);

    // A peer's text shows as it is, on bounded lines.
    ReceiveOffer hostile = offer();
    // The line break must turn into a space, or a nickname could add lines of its own to the
    // prompt.
    hostile.nickname = u"<b>Mallory</b>\nline two"_s;
    hostile.file_name = QString(500, u'n');
    ReceivePrompt shown(hostile);
    const QString hostile_text = all_text(shown);
    QVERIFY(hostile_text.contains(u"<b>Mallory</b> line two (192.168.1.20)"_s));
    // No run of 81 means at most 80 of the 500 letters stand together on a line.
    QVERIFY(!hostile_text.contains(QString(81, u'n')));
    // A QLabel's default format guesses, and would render the nickname's tags as rich text.
    for (const QLabel *label : shown.findChildren<QLabel *>())
        QCOMPARE(label->textFormat(), Qt::PlainText);
}

void tst_TrustDialogs::prompt_answers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<int>("accepted");
    QTest::addColumn<bool>("always");

    QTest::newRow("accept") << u"accept"_s << false << 1 << false;
    QTest::newRow("accept, always") << u"accept"_s << true << 1 << true;
    // The box is ticked here, yet declining must not emit accepted, so its always value goes
    // unread.
    QTest::newRow("decline") << u"decline"_s << true << 0 << false;
    // Escape and closing the window both count as declining.
    QTest::newRow("escape") << u"escape"_s << false << 0 << false;
    QTest::newRow("closed") << u"close"_s << false << 0 << false;
}

// One answer, one signal, and the prompt goes; a later lapse can no longer fire.
void tst_TrustDialogs::prompt_answers()
{
    QFETCH(QString, how);
    QFETCH(bool, tick);
    QFETCH(int, accepted);
    QFETCH(bool, always);
    // The prompt has no parent and the test never deletes it; the QPointer turns null when it
    // deletes itself.
    QPointer<ReceivePrompt> prompt = new ReceivePrompt(offer(), nullptr, 50ms);
    Outcomes outcomes(prompt);
    prompt->show();
    if (tick)
        QTest::mouseClick(prompt->always_box(), Qt::LeftButton);
    if (how == u"accept")
        QTest::mouseClick(prompt->accept_button(), Qt::LeftButton);
    else if (how == u"decline")
        QTest::mouseClick(prompt->decline_button(), Qt::LeftButton);
    else if (how == u"escape")
        QTest::keyClick(prompt, Qt::Key_Escape);
    else
        prompt->close();
    QTRY_VERIFY(prompt.isNull());
    QCOMPARE(outcomes.accepted.count(), accepted);
    // The recorded arguments exist only if accepted fired; indexing an empty spy would be out of
    // range.
    if (accepted)
        QCOMPARE(outcomes.accepted.at(0).at(0).toBool(), always);
    // Exactly one of the two fires: accepted 1 gives declined 0, and accepted 0 gives declined 1.
    QCOMPARE(outcomes.declined.count(), 1 - accepted);
    QCOMPARE(outcomes.total(), 1);
}

void tst_TrustDialogs::prompt_lapses()
{
    QPointer<ReceivePrompt> prompt = new ReceivePrompt(offer(), nullptr, 100ms);
    Outcomes outcomes(prompt);
    prompt->show();
    // A part of a second is rounded up, so 100 ms reads as 1 s and not as 0 s.
    QVERIFY(all_text(*prompt).contains(u"lapses after 1 s"_s));
    // wait() sees only signals that arrive while it runs, so nothing before it may run the event
    // loop long enough for the lapse.
    QVERIFY(outcomes.lapsed.wait(5000));
    QTRY_VERIFY(prompt.isNull());
    QCOMPARE(outcomes.total(), 1);
}

// Ninety seconds is too long for a test to wait out; the shortened lapse above runs the same
// timer, and this pins the length the program uses.
// The sender's 90 s began before the offer arrived: the prompt ends 10 s sooner.
void tst_TrustDialogs::prompt_lapses_before_the_senders_wait()
{
    // Never shown, yet its timer is checked as active below: the countdown starts on construction,
    // not on show().
    ReceivePrompt prompt(offer());
    QCOMPARE(prompt.lapse_after(), 80000ms);
    // Direct children only, so a timer inside a child widget is not counted.
    const QList<QTimer *> timers = prompt.findChildren<QTimer *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(timers.size(), 1);
    QVERIFY(timers[0]->isActive() && timers[0]->isSingleShot());
    QCOMPARE(timers[0]->interval(), 80000);
    QVERIFY(all_text(prompt).contains(u"lapses after 80 s"_s));
}

void tst_TrustDialogs::withdrawn_prompt_says_nothing()
{
    QPointer<ReceivePrompt> prompt = new ReceivePrompt(offer(), nullptr, 50ms);
    Outcomes outcomes(prompt);
    prompt->show();
    // Unlike closing, which counts as declining, withdrawing ends the prompt with no signal at
    // all.
    prompt->withdraw();
    QTRY_VERIFY(prompt.isNull());
    QCOMPARE(outcomes.total(), 0);
}

QUILLMOOR_TEST_MAIN(tst_TrustDialogs)

#include "tst_trust_dialogs.moc"
