/*
 * Builds the main window's menus, connection panel, chat tab, transfer tab and status bar label,
 * and wires their signals to the window's slots. init_ui() comes first: it stores the widgets and
 * actions that the other two functions here depend on. A right click on the transfer table goes
 * through table_menu_at(), which joins the clicked row's own entries with the action that hides
 * finished rows. chat_history() wraps the chat log widget for callers that work on its contents.
 */
#include "app/quillmoor.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCompleter>
#include <QKeyEvent>
#include <QTimer>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/constants.h"
#include "ui/own_addresses.h"
#include "ui/peer_history.h"
#include "ui/link_status.h"
#include "ui/received_row_menu.h"
#include "ui/sent_row_menu.h"

// The session and the peer history are dereferenced here and the local address is read, so all
// three must be set before this runs. The order inside matters too: several steps use a widget or
// action made a few lines earlier.
void Quillmoor::init_ui()
{
    // The window takes ownership of the central widget. Most widgets below are made without a
    // parent, because adding them to a layout installed under it makes them its descendants,
    // deleted along with it.
    auto *central = new QWidget(this);
    setCentralWidget(central);
    auto *main_layout = new QVBoxLayout(central);

    QMenu *file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    // What the window can do, with its shortcut shown; the ampersands only underline a letter.
    send_file_action = new QAction(QStringLiteral("&Send File..."), this);
    send_file_action->setObjectName(QStringLiteral("send_file_action"));
    send_file_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+O")));
    connect(send_file_action, &QAction::triggered, this, &Quillmoor::select_file);
    file_menu->addAction(send_file_action);
    // A whole folder, with its structure, to a peer that takes folders.
    send_folder_action = new QAction(QStringLiteral("Send F&older..."), this);
    send_folder_action->setObjectName(QStringLiteral("send_folder_action"));
    send_folder_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+O")));
    connect(send_folder_action, &QAction::triggered, this, &Quillmoor::select_folder);
    file_menu->addAction(send_folder_action);
    file_menu->addSeparator();
    auto *exit_action = new QAction(QStringLiteral("E&xit"), this);
    exit_action->setObjectName(QStringLiteral("exit_action"));
    exit_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    // Closing the window, instead of quitting the application, sends the same close event as the
    // title bar's button, so any handling of that event runs for both.
    connect(exit_action, &QAction::triggered, this, &QWidget::close);
    file_menu->addAction(exit_action);

    QMenu *view_menu = menuBar()->addMenu(QStringLiteral("&View"));
    // A style sheet draws a menu's check box only when checked, unless its indicator has a
    // look of its own: this frame shows the unchecked box, in either theme.
    view_menu->setStyleSheet(QStringLiteral("QMenu::indicator:non-exclusive:unchecked { "
                                            "border: 1px solid #888888; width: 12px; "
                                            "height: 12px; }"));
    theme_action = new QAction(QStringLiteral("&Toggle Dark/Light Mode"), this);
    theme_action->setObjectName(QStringLiteral("theme_action"));
    connect(theme_action, &QAction::triggered, this, &Quillmoor::toggle_theme);
    view_menu->addAction(theme_action);
    view_menu->addSeparator();
    ask_action = new QAction(QStringLiteral("&Ask Before Receiving Files"), this);
    ask_action->setObjectName(QStringLiteral("ask_action"));
    ask_action->setCheckable(true);
    // The state is set before toggled is connected. In the other order, a session that already
    // asks would make this call emit toggled and run set_ask_before_receiving() while the window
    // is still being built. The full speed and encryption actions below keep the same order.
    ask_action->setChecked(_session->asks_before_receiving());
    ask_action->setToolTip(
        QStringLiteral("Each offered file waits for your OK, unless its sender is trusted"));
    connect(ask_action, &QAction::toggled, this, &Quillmoor::set_ask_before_receiving);
    view_menu->addAction(ask_action);
    trusted_peers_action = new QAction(QStringLiteral("T&rusted Peers..."), this);
    trusted_peers_action->setObjectName(QStringLiteral("trusted_peers_action"));
    connect(trusted_peers_action, &QAction::triggered, this, &Quillmoor::show_trusted_peers);
    view_menu->addAction(trusted_peers_action);
    view_menu->addSeparator();
    // This one action is also put into the table's context menu by table_menu_at(), so both menus
    // show the same check mark and reach the same slot. It starts unchecked.
    hide_finished_action = new QAction(QStringLiteral("&Hide Finished Rows"), this);
    hide_finished_action->setObjectName(QStringLiteral("hide_finished_action"));
    hide_finished_action->setCheckable(true);
    hide_finished_action->setToolTip(
        QStringLiteral("Rows that have ended go out of sight; none is removed"));
    connect(hide_finished_action, &QAction::toggled, this, &Quillmoor::set_hide_finished_rows);
    view_menu->addAction(hide_finished_action);
    // Full speed: no pacing toward another copy of this program that takes it.
    auto *full_speed_action = new QAction(QStringLiteral("Send at &Full Speed"), this);
    full_speed_action->setObjectName(QStringLiteral("full_speed_action"));
    full_speed_action->setCheckable(true);
    full_speed_action->setChecked(_session->full_speed_chosen());
    full_speed_action->setToolTip(
        QStringLiteral("Toward a peer running this program, files go without pauses between "
                       "chunks, as fast as the link takes them, and a queue's next file starts "
                       "while the last one is checked. Other peers get the usual pacing."));
    // The choice goes to the session, where it takes effect, and to the settings, where it is
    // stored. The initial check mark comes from the session, not from the settings.
    connect(full_speed_action, &QAction::toggled, this, [this](bool on) {
        _session->set_full_speed(on);
        settings.setValue(SEND_AT_FULL_SPEED_KEY, on);
    });
    view_menu->addSeparator();
    view_menu->addAction(full_speed_action);
    view_menu->addSeparator();
    // The link's encryption: required or not, and its code on demand.
    require_encrypted_action = new QAction(QStringLiteral("Require &Encrypted Links"), this);
    require_encrypted_action->setObjectName(QStringLiteral("require_encrypted_action"));
    require_encrypted_action->setCheckable(true);
    require_encrypted_action->setChecked(_session->requires_encrypted());
    require_encrypted_action->setToolTip(
        QStringLiteral("A link that does not upgrade to encryption is ended at once"));
    connect(require_encrypted_action, &QAction::toggled, this, &Quillmoor::set_require_encrypted);
    view_menu->addAction(require_encrypted_action);
    // Must be made before the next line asks it for its action. statusBar() creates the bar on its
    // first call, so it needs no earlier setup.
    link_status = new LinkStatus(*_session, *statusBar(), *this);
    view_menu->addAction(link_status->show_code_action());

    auto *info_group = new QGroupBox(QStringLiteral("Connection Information"));
    auto *info_layout = new QVBoxLayout(info_group);
    main_layout->addWidget(info_group);

    local_ip_label = new QLabel(QStringLiteral("Your IP: %1:%2").arg(local_ip).arg(SERVER_PORT));
    local_ip_label->setObjectName(QStringLiteral("local_ip_label"));
    local_ip_label->setFont(QFont(QStringLiteral("Courier"), 10));
    info_layout->addWidget(local_ip_label);
    // The line stays as it is; the machine's other addresses are in its tooltip and menu.
    new OwnAddresses(local_ip_label, SERVER_PORT); // owned by the label

    auto *connect_layout = new QHBoxLayout();
    connect_layout->addWidget(new QLabel(QStringLiteral("Peer IP:")));
    peer_ip_input = new QLineEdit();
    peer_ip_input->setObjectName(QStringLiteral("peer_ip_input"));
    peer_ip_input->setPlaceholderText(QStringLiteral("192.168.1.100"));
    // The text label beside the field is not set as its buddy, so a screen reader would not
    // connect the two. The accessible name supplies what the label shows, here and for the other
    // inputs.
    peer_ip_input->setAccessibleName(QStringLiteral("Peer IP"));
    connect_layout->addWidget(peer_ip_input);
    connect_layout->addWidget(new QLabel(QStringLiteral("Port:")));
    // 8000 is real text that text() returns, while the address above is only a placeholder: an
    // untouched address field reads as empty.
    peer_port_input = new QLineEdit(QStringLiteral("8000"));
    peer_port_input->setObjectName(QStringLiteral("peer_port_input"));
    peer_port_input->setMaximumWidth(80);
    peer_port_input->setAccessibleName(QStringLiteral("Peer port"));
    // Takes both fields, so it can only come after the port field has been made.
    peer_history->attach(peer_ip_input, peer_port_input);
    connect_layout->addWidget(peer_port_input);
    connect_button = new QPushButton(QStringLiteral("Connect to Peer"));
    connect_button->setObjectName(QStringLiteral("connect_button"));
    connect(connect_button, &QPushButton::clicked, this, &Quillmoor::connect_to_peer);
    connect_layout->addWidget(connect_button);
    // The row's widgets had no parent until now; adding the row to the group's layout gives them
    // the group as parent.
    info_layout->addLayout(connect_layout);

    status_label =
        new QLabel(QStringLiteral("Status: 🟢 Server running, waiting for connection"));
    status_label->setObjectName(QStringLiteral("status_label"));
    status_label->setFont(QFont(QStringLiteral("Arial"), 10));
    // The line quotes what the user typed and what failed; none of it is markup.
    status_label->setTextFormat(Qt::PlainText);
    info_layout->addWidget(status_label);

    tabs = new QTabWidget();
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->setAccessibleName(QStringLiteral("Chat and file transfer"));
    main_layout->addWidget(tabs);

    auto *chat_tab = new QWidget();
    auto *chat_layout = new QVBoxLayout(chat_tab);
    auto *nick_layout = new QHBoxLayout();
    nick_layout->addWidget(new QLabel(QStringLiteral("Your Nickname:")));
    nickname_input = new QLineEdit(_session->local_nickname());
    nickname_input->setObjectName(QStringLiteral("nickname_input"));
    nickname_input->setMaximumWidth(200);
    nickname_input->setAccessibleName(QStringLiteral("Your nickname"));
    nick_layout->addWidget(nickname_input);
    nickname_button = new QPushButton(QStringLiteral("Set Nickname"));
    nickname_button->setObjectName(QStringLiteral("nickname_button"));
    connect(nickname_button, &QPushButton::clicked, this, &Quillmoor::set_nickname);
    nick_layout->addWidget(nickname_button);
    nick_layout->addStretch();
    chat_layout->addLayout(nick_layout);

    chat_display = new QTextEdit();
    chat_display->setObjectName(QStringLiteral("chat_display"));
    chat_display->setAccessibleName(QStringLiteral("Chat log"));
    chat_display->setReadOnly(true);
    chat_layout->addWidget(chat_display);

    auto *input_layout = new QHBoxLayout();
    chat_input = new QLineEdit();
    chat_input->setObjectName(QStringLiteral("chat_input"));
    chat_input->setAccessibleName(QStringLiteral("Message"));
    chat_input->setPlaceholderText(QStringLiteral("Type message..."));
    // Return reaches send_message() even while the Send button is disabled, since only the button
    // is switched off below. A check that must hold for both ways of sending therefore belongs in
    // the slot, not in the button's state.
    connect(chat_input, &QLineEdit::returnPressed, this, &Quillmoor::send_message);
    input_layout->addWidget(chat_input);
    send_button = new QPushButton(QStringLiteral("Send"));
    send_button->setObjectName(QStringLiteral("send_button"));
    connect(send_button, &QPushButton::clicked, this, &Quillmoor::send_message);
    send_button->setEnabled(false);
    input_layout->addWidget(send_button);
    chat_layout->addLayout(input_layout);
    tabs->addTab(chat_tab, QStringLiteral("Chat"));

    auto *file_tab = new QWidget();
    auto *file_layout = new QVBoxLayout(file_tab);

    auto *download_group = new QGroupBox(QStringLiteral("Download Folder"));
    auto *download_layout = new QHBoxLayout(download_group);
    download_path_input = new QLineEdit(_session->download_folder());
    download_path_input->setObjectName(QStringLiteral("download_path_input"));
    download_path_input->setAccessibleName(QStringLiteral("Download folder"));
    // Read-only rather than disabled: the path cannot be typed over, but it can still be selected
    // and copied.
    download_path_input->setReadOnly(true);
    download_layout->addWidget(download_path_input);
    auto *browse_download = new QPushButton(QStringLiteral("Browse..."));
    browse_download->setObjectName(QStringLiteral("browse_download_button"));
    // Two buttons on this tab read "Browse..."; the description tells them apart for assistive
    // technology.
    browse_download->setAccessibleDescription(QStringLiteral("Choose the download folder"));
    connect(browse_download, &QPushButton::clicked, this, &Quillmoor::browse_download_folder);
    download_layout->addWidget(browse_download);
    file_layout->addWidget(download_group);

    auto *send_group = new QGroupBox(QStringLiteral("Send File"));
    auto *send_layout = new QVBoxLayout(send_group);
    auto *select_layout = new QHBoxLayout();
    file_path_input = new QLineEdit();
    file_path_input->setObjectName(QStringLiteral("file_path_input"));
    file_path_input->setAccessibleName(QStringLiteral("File to send"));
    file_path_input->setReadOnly(true);
    file_path_input->setPlaceholderText(QStringLiteral("No file selected"));
    select_layout->addWidget(file_path_input);
    auto *browse_btn = new QPushButton(QStringLiteral("Browse..."));
    browse_btn->setObjectName(QStringLiteral("browse_file_button"));
    browse_btn->setAccessibleDescription(QStringLiteral("Choose a file to send"));
    // The same slot as the Send File menu entry, so both ways of choosing a file behave alike.
    connect(browse_btn, &QPushButton::clicked, this, &Quillmoor::select_file);
    select_layout->addWidget(browse_btn);
    send_layout->addLayout(select_layout);
    send_file_button = new QPushButton(QStringLiteral("🚀 Send File"));
    send_file_button->setObjectName(QStringLiteral("send_file_button"));
    // Starts disabled, as no file has been chosen yet. Nothing in this function enables it.
    send_file_button->setEnabled(false);
    connect(send_file_button, &QPushButton::clicked, this, &Quillmoor::send_file);
    send_layout->addWidget(send_file_button);
    file_layout->addWidget(send_group);

    auto *transfer_group = new QGroupBox(QStringLiteral("Transfers"));
    auto *transfer_layout = new QVBoxLayout(transfer_group);
    transfer_table = new TransferTableView();
    transfer_table->setObjectName(QStringLiteral("transfer_table"));
    // The count comes before the labels, because labels for columns that do not exist are ignored.
    // The calls below use the bare indexes 0 to 5 in the order of these labels, so moving a column
    // means changing those numbers as well.
    transfer_table->setColumnCount(6);
    transfer_table->setHorizontalHeaderLabels(
        {QStringLiteral("Direction"), QStringLiteral("File"), QStringLiteral("Size"),
         QStringLiteral("Progress"), QStringLiteral("Status"), QStringLiteral("Actions")});
    transfer_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab moves on to the next control; the arrow keys move among the cells.
    transfer_table->setTabKeyNavigation(false);
    transfer_table->setAccessibleName(QStringLiteral("Transfers"));
    transfer_table->setColumnWidth(0, 80);
    transfer_table->setColumnWidth(3, 120);
    transfer_table->setColumnWidth(5, 100);
    QHeaderView *header = transfer_table->horizontalHeader();
    header->setStretchLastSection(false);
    // File and Status share what the other columns leave. With a viewport 900 pixels wide and Size
    // at 100, the set widths take 80 + 120 + 100 = 300, which leaves 500, or 250 for each of the
    // two.
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(4, QHeaderView::Stretch);
    // Scrolling by pixel lets a row be partly visible at the top; scrolling by item would jump a
    // whole row, 40 pixels high here, at each step.
    transfer_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    transfer_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    transfer_table->verticalHeader()->setDefaultSectionSize(40);
    transfer_table->setStyleSheet(
        QStringLiteral("QTableWidget QTableCornerButton::section { background-color: #2d2d2d; }"));
    connect(transfer_table, &TransferTableView::cancel_clicked, this, [this](int row) {
        // The view reports a row, while transfers are cancelled by id, so the map is searched
        // backwards from row to id. A row without an entry does nothing. Returning with the call
        // ends the loop, so the iteration does not go on over a map that the cancel may have
        // changed.
        for (const auto &[transfer_id, transfer_row] : transfer_rows)
            if (transfer_row == row)
                return cancel_transfer(transfer_id);
    });
    // With this policy the view emits customContextMenuRequested instead of handling the event
    // itself; without it the connection below would stay silent.
    transfer_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(transfer_table, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        // For a scroll area the position is in viewport coordinates, so mapping it from the table
        // itself would put the menu off by the size of the headers. The temporary pointer keeps
        // the menu alive until exec() returns, then deletes it.
        table_menu_at(at)->exec(transfer_table->viewport()->mapToGlobal(at));
    });
    transfer_layout->addWidget(transfer_table);
    file_layout->addWidget(transfer_group);
    file_layout->addStretch();
    tabs->addTab(file_tab, QStringLiteral("File Transfer"));

    hidden_rows_label = new QLabel(statusBar());
    hidden_rows_label->setObjectName(QStringLiteral("hidden_rows_label"));
    hidden_rows_label->hide();
    // A permanent widget is not covered by the bar's temporary messages.
    statusBar()->addPermanentWidget(hidden_rows_label);
}

// Expects a point in viewport coordinates and uses only its height, so any column of a row gives
// the same menu. The caller owns the result, which is never null: without row entries a plain menu
// is made.
std::unique_ptr<QMenu> Quillmoor::table_menu_at(const QPoint &at)
{
    // The row's own entries, when it has any, then the table's.
    const int row = transfer_table->rowAt(at.y());
    std::unique_ptr<QMenu> menu;
    // rowAt() gives -1 below the last row, and then neither helper is asked. Received rows come
    // first; sent rows are tried only when those returned no menu.
    if (row >= 0)
        menu = received_rows->menu_for_row(row);
    if (row >= 0 && !menu)
        menu = sent_rows->menu_for_row(row);
    if (menu)
        menu->addSeparator();
    else
        menu = std::make_unique<QMenu>(transfer_table);
    // Adding an existing action does not hand it over: it still belongs to the window and outlives
    // each menu that shows it.
    menu->addAction(hide_finished_action);
    return menu;
}

// Builds a new object over the chat log widget at each call, so init_ui() must have set
// chat_display before.
ChatHistory Quillmoor::chat_history() const
{
    return ChatHistory(chat_display);
}
