#pragma once

#include <QString>

inline const QString APP_NAME = QStringLiteral("Quillmoor");
inline const QString ORG_NAME = QStringLiteral("Varnock Software");

// Keys of the settings store.
inline const QString GEOMETRY_KEY = QStringLiteral("geometry");
inline const QString DARK_MODE_KEY = QStringLiteral("dark_mode");
inline const QString LOCAL_NICKNAME_KEY = QStringLiteral("local_nickname");
inline const QString DOWNLOAD_DIRECTORY_KEY = QStringLiteral("download_directory");
inline const QString ASK_BEFORE_RECEIVING_KEY = QStringLiteral("ask_before_receiving");
// False: the HELLO names no extension, so that every transfer is a base one (benchmarks compare).
inline const QString EXTENSIONS_KEY = QStringLiteral("extensions");
// False: the HELLO does not offer the encrypted link (tls13), for a relay that must read the
// link in a test, and for benchmarks that compare.
inline const QString ENCRYPT_LINK_KEY = QStringLiteral("encrypt_link");
// True: a verified file is read back from the disk before its verdict (one more read of it).
inline const QString VERIFY_WRITTEN_FILE_KEY = QStringLiteral("verify_written_file");
// True: the transfer table hides the rows that have ended (they stay, only out of sight).
inline const QString HIDE_FINISHED_ROWS_KEY = QStringLiteral("hide_finished_rows");
