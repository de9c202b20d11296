/*
 * Makes the folders of a received manifest beneath the download folder and, once the files are in,
 * finishes them: the top folder that make_folders returns in `top` is what finish_folders works
 * on, with the same manifest.
 */
#include "transfer/folder_arrival.h"

#include <QFile>

#include "net/socket_error.h"

FolderArrival make_folders(const FolderManifest &manifest, const QString &download_folder,
                           quint64 free_bytes, BeneathFolder::Openat2 openat2)
{
    FolderArrival out;
    // Counted as encoded for the file system, since the path limit is in bytes: in UTF-8 “é” is
    // one QChar but two bytes.
    const qsizetype base_path_bytes = QFile::encodeName(download_folder).size();
    const qsizetype name_max = longest_name(download_folder).value_or(MAX_COMPONENT_BYTES);
    if (auto problem = check_manifest(manifest, free_bytes, base_path_bytes, name_max)) {
        out.refused = std::move(problem);
        return out;
    }
    MadeFolder made =
        BeneathFolder::create(download_folder, QString::fromUtf8(manifest.name), openat2);
    if (!made.folder) {
        out.error = made.error;
        return out;
    }
    // check_manifest has refused any entry whose parent is not listed before it, so one forward
    // pass finds every parent made.
    for (const ManifestEntry &entry : manifest.entries) {
        if (entry.kind != EntryKind::FOLDER)
            continue;
        if (const int error = made.folder->make_folder(entry.components); error != 0) {
            out.error = QStringLiteral("%1: %2").arg(display_path(entry.components),
                                                     system_error_text(error));
            return out;
        }
    }
    out.top = std::move(made.folder);
    return out;
}

int finish_folders(BeneathFolder &top, const FolderManifest &manifest)
{
    // Each folder comes before its contents, so backwards every folder comes after them.
    int first_error = 0;
    for (auto entry = manifest.entries.rbegin(); entry != manifest.entries.rend(); ++entry) {
        if (entry->kind != EntryKind::FOLDER)
            continue;
        const int error = top.finish_folder(entry->components, entry->mode, entry->mtime_ns);
        if (first_error == 0)
            first_error = error;
    }
    // The empty path means the top folder itself, which has no entry: its mode and time are the
    // manifest's own.
    const int error = top.finish_folder({}, manifest.mode, manifest.mtime_ns);
    return first_error != 0 ? first_error : error;
}
