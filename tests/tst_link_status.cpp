/*
 * Links a real window to two kinds of peer and checks what its widgets then say about the link's
 * protection. A second session with its own key gives an encrypted link; a bare peer that sends
 * base packets gives a plain one. Both helpers return only once the link has settled, so the tests
 * never read widgets of a link still being negotiated. For encrypted links the expected code is
 * taken from the other end and looked for in the window's dialogs and prompts. The receive prompt
 * is also tested alone, from a hand-filled offer.
 */
#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QTableWidget>
#include <QtTest>

#include "app/constants.h"
#include "connection/identity.h"
#include "connection/trust_store.h"
#include "support/linked_session.h"
#include "support/linked_window.h"
#include "support/test_data.h"
#include "ui/link_status.h"
#include "ui/trusted_peers_dialog.h"

using namespace Qt::StringLiterals;

namespace {

using State = LinkSecurity::State;

// A copy of the program with a key of its own, linking to the window's server.
bool link_copy(LinkedSession &copy, Quillmoor &window)
{
    // Two copies wait for each other as the program does.
    copy.link_to_a_copy();
    window.session().set_link_waits({});
    copy.session->connect_to_peer(u"127.0.0.1"_s, Quillmoor::SERVER_PORT);
    // True says only that both ends have left PENDING, not that the link is encrypted; callers
    // check that themselves.
    return wait_until([&] {
        return window.session().link_security().state != State::PENDING
               && copy.session->link_security().state != State::PENDING;
    });
}

// A base peer settles the window's link plain with its first packet past the nickname.
bool link_base_peer(LinkedWindow &w)
{
    // The chain stops at the first step that fails, so the chat packet goes out only after the
    // link and the barrier have succeeded.
    return w.link() && w.barrier() && w.peer.send_packet(DataPacketType::CHAT, "hello")
           && wait_until([&] { return w.window->session().link_security().state == State::PLAIN; });
}

// A code as the dialogs show it: never broken across two lines.
QString unbroken(const QString &code)
{
    // 0xA0 is the no-break space. A code without spaces, or an empty one, comes back unchanged.
    return QString(code).replace(u' ', QChar(0xA0));
}

QLabel *status_of(Quillmoor &window)
{
    return widget<QLabel>(window, "link_status_label");
}

} // namespace

class tst_LinkStatus : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each data row. Without it the encryption requirement stored by
    // require_encrypted_entry() could reach a later window.
    void init() { TestEnvironment::clear_settings(); }

    void status_bar_data();
    void status_bar();
    void code_in_the_prompt_data();
    void code_in_the_prompt();
    void code_of_an_offer_and_in_trusted_peers();
    void require_encrypted_entry();
};

void tst_LinkStatus::status_bar_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("copy of the program") << true;
    QTest::newRow("base peer") << false;
}

// The label tells what protects the link, and only while there is one; the code on demand is
// the one both screens show.
void tst_LinkStatus::status_bar()
{
    QFETCH(bool, encrypted);
    LinkedWindow w;
    LinkedSession copy;
    QLabel *label = status_of(*w.window);
    QAction *show_code = widget<QAction>(*w.window, "show_link_code_action");
    // isHidden() reads the label's own flag, so the check also works when the window itself is not
    // on screen; isVisible() would be false there either way.
    QVERIFY(label->isHidden());
    QVERIFY(!show_code->isEnabled());

    if (encrypted)
        QVERIFY(link_copy(copy, *w.window));
    else
        QVERIFY(link_base_peer(w));
    QVERIFY(!label->isHidden());
    QCOMPARE(show_code->isEnabled(), encrypted);
    LinkStatus &view = w.window->link_status_view();
    QVERIFY(view.context_menu()->actions().contains(show_code));
    if (encrypted) {
        const QString code = copy.session->link_security().code;
        // Both ends must arrive at the same code on their own, or users comparing them would see a
        // mismatch.
        QCOMPARE(w.window->session().link_security().code, code);
        QCOMPARE(label->text(), u"🔒 Encrypted"_s);
        QVERIFY(label->toolTip().contains(key_fingerprint(copy.public_key)));
        QVERIFY(label->toolTip().contains(code));
        show_code->trigger();
        QVERIFY(view.code_dialog() && view.code_dialog()->isVisible());
        const QString shown = widget<QLabel>(*view.code_dialog(), "link_code")->text();
        QCOMPARE(shown, unbroken(code));
        const QString text = widget<QLabel>(*view.code_dialog(), "link_code_text")->text();
        QVERIFY2(text.contains(key_fingerprint(copy.public_key)), qPrintable(text));
        copy.session->close();
    } else {
        QCOMPARE(label->text(), u"⚠ Not encrypted"_s);
        QVERIFY2(label->toolTip().contains(u"the peer speaks only the base protocol"_s),
                 qPrintable(label->toolTip()));
        w.peer.close();
    }
    // The other end closed the link, so the window learns of it only through its event loop; the
    // label is checked after that.
    QVERIFY(wait_until([&] { return !w.window->session().linked(); }));
    QVERIFY(label->isHidden());
    QVERIFY(!show_code->isEnabled());
    // Only the encrypted row has opened the dialog. It may outlive the link, and must then say
    // that there is none.
    if (view.code_dialog())
        QVERIFY(widget<QLabel>(*view.code_dialog(), "link_code_text")->text().startsWith(u"No "_s));
}

void tst_LinkStatus::code_in_the_prompt_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("doubt");
    QTest::addColumn<bool>("may_trust");
    QTest::newRow("new peer, encrypted") << u"0123 4567"_s << QString() << true;
    QTest::newRow("changed key") << u"0123 4567"_s << u"The key of Bob changed"_s << true;
    QTest::newRow("stripped encryption") << QString() << u"This link is not encrypted"_s << false;
    QTest::newRow("base peer") << QString() << QString() << true;
}

void tst_LinkStatus::code_in_the_prompt()
{
    QFETCH(QString, code);
    QFETCH(QString, doubt);
    QFETCH(bool, may_trust);
    ReceiveOffer offer;
    offer.nickname = u"Bob"_s;
    offer.address = u"192.168.1.7"_s;
    offer.file_name = u"a.txt"_s;
    offer.link_code = code;
    offer.doubt = doubt;
    offer.may_trust = may_trust;
    ReceivePrompt prompt(offer);
    const QLabel *note = widget<QLabel>(prompt, "link_note");
    // Only the base peer row, with neither code nor doubt, hides the note.
    QCOMPARE(note->isHidden(), code.isEmpty() && doubt.isEmpty());
    // An empty code is contained in any text, so this line tests something only in the rows that
    // have a code.
    QVERIFY(note->text().contains(unbroken(code)));
    // With an empty doubt the text looked for is just the warning sign and a space, so such a row
    // must show no warning at all.
    QCOMPARE(note->text().contains(u"⚠ "_s + doubt), !doubt.isEmpty());
    QCOMPARE(prompt.always_box()->isEnabled(), may_trust);
}

// A copy's offer to a window that asks shows the link's code, as Trusted Peers does for the
// current link's peer.
void tst_LinkStatus::code_of_an_offer_and_in_trusted_peers()
{
    LinkedWindow w;
    LinkedSession copy;
    w.window->set_ask_before_receiving(true);
    // A second trusted key, added before the link, gives the table an entry that must not be bold.
    w.window->session().trust().trust_key(IdentityKey::generate().public_key(), u"Carol"_s);
    QVERIFY(link_copy(copy, *w.window));
    const QString code = copy.session->link_security().code;
    QVERIFY(!code.isEmpty());
    const QString path = write_file(copy.downloads.filePath(u"a.txt"_s), "content");
    QVERIFY(copy.session->send_file(path).transfer_id);
    QVERIFY(wait_until([&] { return w.window->open_offer_prompt() != nullptr; }));
    QVERIFY(widget<QLabel>(*w.window->open_offer_prompt(), "link_note")
                ->text()
                .contains(unbroken(code)));
    // The box is ticked before Accept is clicked, since it is the accepting that puts the copy's
    // key in the trust store.
    w.window->open_offer_prompt()->always_box()->setChecked(true);
    w.window->open_offer_prompt()->accept_button()->click();
    QVERIFY(
        wait_until([&] { return w.window->session().trust().is_trusted_key(copy.public_key); }));

    w.window->show_trusted_peers();
    TrustedPeersDialog *dialog = w.window->open_trusted_peers();
    QVERIFY(dialog);
    QVERIFY(dialog->current_link_label()->isVisible());
    QVERIFY(dialog->current_link_label()->text().contains(unbroken(code)));
    // The current link's peer is the newest entry, in bold; the other is not.
    QTableWidget *table = dialog->table();
    // Carol and the copy just trusted: two rows, with the copy in row 0.
    QCOMPARE(table->rowCount(), 2);
    QVERIFY(table->item(0, TrustedPeersDialog::LABEL_COLUMN)->font().bold());
    QVERIFY(!table->item(1, TrustedPeersDialog::LABEL_COLUMN)->font().bold());
    copy.session->close();
    QVERIFY(wait_until([&] { return !dialog->current_link_label()->isVisible(); }));
}

// The View menu's entry is kept in the settings and refuses a base peer's link, with a line
// in the chat log saying why.
void tst_LinkStatus::require_encrypted_entry()
{
    {
        // The inner scope destroys this window before the next one is built, so the second can
        // know the choice only from the settings.
        LinkedWindow w;
        QAction *require = widget<QAction>(*w.window, "require_encrypted_action");
        QVERIFY(!require->isChecked());
        QVERIFY(require->text().contains(u'&'));
        require->trigger();
        QVERIFY(w.window->session().requires_encrypted());
        QVERIFY(w.link());
        QVERIFY(w.peer.send_packet(DataPacketType::CHAT, "hello"));
        QVERIFY(w.peer.wait_closed());
        QVERIFY(wait_until([&] { return w.chat().contains(u"encrypted links are required"_s); }));
        // Checked after the refusal has been logged, so the message had its chance to appear and
        // was dropped.
        QVERIFY(!w.chat().contains(u"hello"_s));
    }
    QVERIFY(QSettings(ORG_NAME, APP_NAME).value(REQUIRE_ENCRYPTED_LINKS_KEY).toBool());
    LinkedWindow again;
    QVERIFY(widget<QAction>(*again.window, "require_encrypted_action")->isChecked());
}

QUILLMOOR_TEST_MAIN(tst_LinkStatus)
#include "tst_link_status.moc"
