/*
 * Checks the dark and light style sheets rule by rule against a table of expected rules, then
 * checks that a real window picks, applies, saves and paints the theme. The table is compared by
 * position, so the order of the rules counts as much as their text. The window tests open their
 * own window through open_window() after init() has emptied the settings, which makes a dark start
 * the point that toggles count from. What was saved is read back as raw text from the settings
 * file, so a value still held in a QSettings cache can't pass for one on disk.
 */
#include <optional>

#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QtTest>

#include "app/quillmoor.h"
#include "support/test_environment.h"
#include "ui/themes.h"
#include "support/widgets.h"

namespace {

struct Rule {
    QString selector;
    // Held as "name: value;", the form the expected lists are written in, so both sides compare as
    // plain strings.
    QStringList declarations;
};

// Splits a sheet into its rules: selectors with their declarations in order, whitespace
// between tokens normalised. Empty when the sheet is malformed (an unclosed or nested rule,
// a declaration without its semicolon or colon, text after the last rule).
std::optional<QList<Rule>> parse_sheet(const QString &sheet)
{
    QList<Rule> rules;
    qsizetype at = 0;
    // `at` stands just past the previous '}', so the text from there to the next '{' is the
    // selector. A sheet with no '{' skips the loop: an empty one gives an empty list, not nullopt.
    for (qsizetype open; (open = sheet.indexOf(u'{', at)) >= 0;) {
        const qsizetype close = sheet.indexOf(u'}', open);
        const qsizetype next_open = sheet.indexOf(u'{', open + 1);
        // In "A { x: 1; B { y: 2; } }" the first '{' is at 2, the next at 12 and the first '}' at
        // 20; 12 < 20 means a rule opened inside another.
        if (close < 0 || (next_open >= 0 && next_open < close))
            return std::nullopt;
        Rule rule;
        rule.selector = sheet.mid(at, open - at).simplified();
        const QString body = sheet.mid(open + 1, close - open - 1).trimmed();
        // The body is trimmed first, or the line break before '}' would hide the last semicolon.
        // An empty body passes and gives a rule without declarations.
        if (!body.isEmpty() && !body.endsWith(u';'))
            return std::nullopt;
        for (const QString &part : body.split(u';', Qt::SkipEmptyParts)) {
            // Only the first colon splits, so later ones stay in the value: "color:#fff" becomes
            // "color: #fff;". A part made of spaces alone has no colon and fails the whole sheet.
            const qsizetype colon = part.indexOf(u':');
            if (colon < 0)
                return std::nullopt;
            rule.declarations << part.left(colon).simplified() + QStringLiteral(": ")
                                     + part.mid(colon + 1).simplified() + u';';
        }
        rules << rule;
        at = close + 1;
    }
    if (!sheet.mid(at).trimmed().isEmpty())
        return std::nullopt;
    return rules;
}

// The program's settings file, named before any window exists: a settings object of the same
// file would write the window's unsaved values when it goes.
const QString &settings_file()
{
    // Worked out on the first call and kept. The temporary QSettings is gone at the end of this
    // statement with nothing set in it, so later calls create no settings object.
    static const QString name =
        QSettings(QStringLiteral("Varnock Software"), QStringLiteral("Quillmoor")).fileName();
    return name;
}

// The program's settings file as it is on disk now.
QString saved_settings_text()
{
    QFile file(settings_file());
    // A file that can't be opened reads as empty text, so a search for a saved value fails there
    // like any other mismatch.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A pixel of `widget` as it paints now.
QColor pixel_of(QWidget *widget, QPoint point)
{
    // grab() renders the widget afresh, so a theme change shows without waiting for a repaint.
    // `point` indexes the grabbed image, which matches widget coordinates at a device pixel ratio
    // of 1.
    return widget->grab().toImage().pixelColor(point);
}

} // namespace

class tst_Themes : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void sheet_rules_data();
    void sheet_rules();
    void opens_dark_with_empty_settings();
    void opens_with_the_saved_theme();
    void toggle_is_saved_before_close();
    void two_toggles_give_back_the_first_sheet();
    void own_sheets_stay_in_both_themes();
    void widgets_take_the_theme_colours();

private:
    std::unique_ptr<Quillmoor> open_window();
};

// Qt Test runs this before each test function, and before each data row of sheet_rules().
void tst_Themes::init()
{
    // Called for its side effect: the name is fixed here, before the test makes its window.
    settings_file();
    // Without this, a dark_mode=false left by one test would decide how the next window opens.
    TestEnvironment::clear_settings();
}

// The caller owns the window, so it is destroyed when the test function returns, before init()
// clears the settings for the next one.
std::unique_ptr<Quillmoor> tst_Themes::open_window()
{
    auto window = std::make_unique<Quillmoor>();
    window->show();
    return window;
}

void tst_Themes::sheet_rules_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("selector");
    QTest::addColumn<QStringList>("dark");
    QTest::addColumn<QStringList>("light"); // empty: the same as the dark rule

    struct Row {
        const char *selector;
        QStringList dark;
        QStringList light;
    };
    const auto s = [](std::initializer_list<const char *> items) {
        QStringList list;
        for (const char *item : items)
            list << QString::fromLatin1(item);
        return list;
    };
    // Row i must describe rule i of both sheets. A new rule goes in at its place in the sheet, not
    // at the end of the list.
    const QList<Row> rows = {
        {"QMainWindow, QWidget", s({"background-color: #1e1e1e;", "color: #ffffff;"}),
         s({"background-color: #ffffff;", "color: #000000;"})},
        {"QGroupBox",
         s({"border: 1px solid #555555;", "border-radius: 5px;", "margin-top: 10px;",
            "font-weight: bold;", "background-color: #2d2d2d;"}),
         s({"border: 1px solid #cccccc;", "border-radius: 5px;", "margin-top: 10px;",
            "font-weight: bold;", "background-color: #f5f5f5;"})},
        {"QGroupBox::title",
         s({"subcontrol-origin: margin;", "subcontrol-position: top left;", "padding: 5px;",
            "color: #ffffff;"}),
         s({"subcontrol-origin: margin;", "subcontrol-position: top left;", "padding: 5px;",
            "color: #000000;"})},
        {"QLineEdit, QTextEdit",
         s({"background-color: #2d2d2d;", "border: 1px solid #555555;", "color: #ffffff;",
            "padding: 5px;"}),
         s({"background-color: #ffffff;", "border: 1px solid #cccccc;", "color: #000000;",
            "padding: 5px;"})},
        {"QPushButton",
         s({"background-color: #0d7377;", "color: white;", "border: none;", "padding: 8px;",
            "border-radius: 4px;"}),
         {}},
        {"QPushButton:hover", s({"background-color: #14a085;"}), {}},
        {"QPushButton:disabled", s({"background-color: #555555;", "color: #888888;"}),
         s({"background-color: #cccccc;", "color: #666666;"})},
        {"QLabel", s({"color: #ffffff;"}), s({"color: #000000;"})},
        // The one rule whose properties differ: the light bar has no text colour.
        {"QProgressBar",
         s({"border: 1px solid #555555;", "border-radius: 5px;", "text-align: center;",
            "background-color: #2d2d2d;", "color: #ffffff;"}),
         s({"border: 1px solid #cccccc;", "border-radius: 5px;", "text-align: center;",
            "background-color: #ffffff;"})},
        {"QProgressBar::chunk", s({"background-color: #0d7377;"}), {}},
        {"QTabWidget::pane", s({"border: 1px solid #555555;", "background-color: #1e1e1e;"}),
         s({"border: 1px solid #cccccc;", "background-color: #ffffff;"})},
        {"QTabBar::tab",
         s({"background-color: #2d2d2d;", "color: #ffffff;", "padding: 8px;",
            "border: 1px solid #555555;"}),
         s({"background-color: #ffffff;", "color: #000000;", "padding: 8px;",
            "border: 1px solid #cccccc;"})},
        {"QTabBar::tab:selected", s({"background-color: #0d7377;", "color: #ffffff;"}), {}},
        {"QMenuBar", s({"background-color: #2d2d2d;", "color: #ffffff;"}),
         s({"background-color: #ffffff;", "color: #000000;"})},
        {"QMenuBar::item:selected", s({"background-color: #0d7377;", "color: #ffffff;"}), {}},
        {"QMenu", s({"background-color: #2d2d2d;", "color: #ffffff;"}),
         s({"background-color: #ffffff;", "color: #000000;"})},
        {"QMenu::item:selected", s({"background-color: #0d7377;", "color: #ffffff;"}), {}},
        {"QTableWidget",
         s({"background-color: #2d2d2d;", "color: #ffffff;", "gridline-color: #555555;"}),
         s({"background-color: #ffffff;", "color: #000000;", "gridline-color: #cccccc;"})},
        {"QTableWidget::item", s({"padding: 5px;"}), {}},
        {"QHeaderView::section",
         s({"background-color: #3d3d3d;", "color: #ffffff;", "padding: 5px;",
            "border: 1px solid #555555;"}),
         s({"background-color: #f0f0f0;", "color: #000000;", "padding: 5px;",
            "border: 1px solid #cccccc;"})},
        {"QScrollBar:vertical", s({"background-color: #2d2d2d;", "width: 15px;", "margin: 0px;"}),
         s({"background-color: #f0f0f0;", "width: 15px;", "margin: 0px;"})},
        {"QScrollBar::handle:vertical",
         s({"background-color: #555555;", "min-height: 20px;", "border-radius: 7px;"}),
         s({"background-color: #cccccc;", "min-height: 20px;", "border-radius: 7px;"})},
        {"QScrollBar::handle:vertical:hover", s({"background-color: #0d7377;"}), {}},
        {"QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical", s({"height: 0px;"}), {}},
    };
    // The same 24 is checked against both sheets in sheet_rules(), so a rule added to a sheet
    // without a row here fails there instead of going unnoticed.
    QCOMPARE(rows.size(), 24);
    for (int i = 0; i < rows.size(); ++i)
        QTest::addRow("rule %d %s", i + 1, rows[i].selector)
            << i << QString::fromLatin1(rows[i].selector) << rows[i].dark << rows[i].light;
}

void tst_Themes::sheet_rules()
{
    QFETCH(int, index);
    QFETCH(QString, selector);
    QFETCH(QStringList, dark);
    QFETCH(QStringList, light);
    // Because empty stands for "as dark", a light rule that really has no declarations can't be
    // written in the table.
    if (light.isEmpty())
        light = dark;

    const auto dark_rules = parse_sheet(dark_style_sheet());
    const auto light_rules = parse_sheet(light_style_sheet());
    QVERIFY2(dark_rules, "the dark sheet does not parse");
    QVERIFY2(light_rules, "the light sheet does not parse");
    // The sizes are checked before at(index), which asserts on an index out of range.
    QCOMPARE(dark_rules->size(), 24);
    QCOMPARE(light_rules->size(), 24);

    QCOMPARE(dark_rules->at(index).selector, selector);
    // Lists compare in order, so two swapped declarations fail even where they would paint the
    // same.
    QCOMPARE(dark_rules->at(index).declarations, dark);
    QCOMPARE(light_rules->at(index).selector, selector);
    QCOMPARE(light_rules->at(index).declarations, light);
}

void tst_Themes::opens_dark_with_empty_settings()
{
    auto window = open_window();
    QVERIFY(window->dark_mode());
    QCOMPARE(window->styleSheet(), dark_style_sheet());
}

void tst_Themes::opens_with_the_saved_theme()
{
    // The temporary is destroyed at the end of the statement and writes its value out, so this
    // must come before the window is opened.
    QSettings(QStringLiteral("Varnock Software"), QStringLiteral("Quillmoor"))
        .setValue(QStringLiteral("dark_mode"), false);
    auto window = open_window();
    QVERIFY(!window->dark_mode());
    QCOMPARE(window->styleSheet(), light_style_sheet());
}

void tst_Themes::toggle_is_saved_before_close()
{
    auto window = open_window();
    // Goes through the action rather than toggle_theme(), so the link from the menu entry to the
    // theme is tested too.
    widget<QAction>(window, "theme_action")->trigger();

    QVERIFY(!window->dark_mode());
    QCOMPARE(window->styleSheet(), light_style_sheet());
    // On disk already, not only in the store's cache, while the window is still open.
    QVERIFY(window->isVisible());
    QVERIFY2(saved_settings_text().contains(QStringLiteral("dark_mode=false")),
             qPrintable(saved_settings_text()));
}

void tst_Themes::two_toggles_give_back_the_first_sheet()
{
    auto window = open_window();
    window->toggle_theme();
    window->toggle_theme();

    QVERIFY(window->dark_mode());
    QCOMPARE(window->styleSheet(), dark_style_sheet());
    // The file started out empty, so this line must come from the toggles: going back to the
    // default theme is written down, not left out.
    QVERIFY2(saved_settings_text().contains(QStringLiteral("dark_mode=true")),
             qPrintable(saved_settings_text()));
}

void tst_Themes::own_sheets_stay_in_both_themes()
{
    auto window = open_window();
    // The table carries a sheet of its own beside the window's. The comparison is exact, so the
    // corner keeps its dark #2d2d2d in the light theme as well.
    const QString corner =
        QStringLiteral("QTableWidget QTableCornerButton::section { background-color: #2d2d2d; }");
    QCOMPARE(widget<TransferTableView>(window, "transfer_table")->styleSheet(), corner);
    window->toggle_theme();
    QCOMPARE(widget<TransferTableView>(window, "transfer_table")->styleSheet(), corner);
    window->toggle_theme();
    QCOMPARE(widget<TransferTableView>(window, "transfer_table")->styleSheet(), corner);
}

void tst_Themes::widgets_take_the_theme_colours()
{
    auto window = open_window();
    // The wait below needs the table's viewport visible, so its tab has to be the current one.
    widget<QTabWidget>(window, "tabs")->setCurrentIndex(1);
    // A row added before the toggle: its progress cell is painted as a themed bar.
    window->add_transfer_to_table(0, QStringLiteral("📥 Receive"), QStringLiteral("x"), 10);
    QTableWidget *table = widget<TransferTableView>(window, "transfer_table");
    QRect cell;
    QVERIFY(wait_until([&] {
        // The cell has no useful size until the layout has run, so it is measured again on each
        // try. More than 20 pixels of width keeps the point sampled below inside it.
        cell = table->visualRect(table->model()->index(0, 3));
        return table->viewport()->isVisible() && cell.width() > 20;
    }));

    const auto colours = [&] {
        // Half way down and 3 pixels in, the point misses the rounded corners and the text in the
        // middle.
        const QPoint inside_button(3,
                                   widget<QPushButton>(window, "send_file_button")->height() / 2);
        // Four pixels in lies past the bar's 1-pixel border. The colours expected below are the
        // bar's background, not the #0d7377 of its filled part.
        const QPoint inside_bar = cell.topLeft() + QPoint(4, cell.height() / 2);
        return std::tuple(
            pixel_of(widget<QPushButton>(window, "send_button"), inside_button).name(),
            pixel_of(widget<QPushButton>(window, "send_file_button"), inside_button).name(),
            pixel_of(table->viewport(), inside_bar).name());
    };
    // The buttons must be disabled for this to prove anything: an enabled button is #0d7377 in
    // both themes, while the disabled one goes from #555555 to #cccccc.
    QVERIFY(!widget<QPushButton>(window, "send_button")->isEnabled());
    QVERIFY(!widget<QPushButton>(window, "send_file_button")->isEnabled());
    QCOMPARE(colours(), std::tuple(QStringLiteral("#555555"), QStringLiteral("#555555"),
                                   QStringLiteral("#2d2d2d")));
    // `cell` is not measured again, so the second sample relies on the toggle leaving the row
    // where it was.
    window->toggle_theme();
    QCOMPARE(colours(), std::tuple(QStringLiteral("#cccccc"), QStringLiteral("#cccccc"),
                                   QStringLiteral("#ffffff")));
}

QUILLMOOR_TEST_MAIN(tst_Themes)
#include "tst_themes.moc"
