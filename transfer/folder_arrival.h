#pragma once

#include <optional>

#include <QString>

#include "net/beneath_folder.h"
#include "transfer/folder_manifest.h"

// The receiver's start of a folder: the checked manifest made into folders beneath a new top
// folder. Exactly one of the three is set.
struct FolderArrival {
    std::optional<BeneathFolder> top;       // every folder of the manifest made, empty ones too
    std::optional<ManifestProblem> refused; // the check refused: nothing was made
    QString error;                          // a make failed; what was made before it stays
};

// Checks the whole manifest against `free_bytes`, the download folder's path and the longest
// name its file system takes before anything is made, then makes the top folder under a free name
// of the unique-name rule and every folder beneath it, in the manifest's order. Files are made as
// their bytes come (top->create_file), and given their mode and time by BeneathFolder::finish_file.
FolderArrival make_folders(const FolderManifest &manifest, const QString &download_folder,
                           quint64 free_bytes,
                           BeneathFolder::Openat2 openat2 = BeneathFolder::system_openat2);

// After the last file: gives every folder its mode and time, deepest first and the top folder
// last, since writing into a folder moves its time. 0, or the first errno value met (the rest
// are still done).
int finish_folders(BeneathFolder &top, const FolderManifest &manifest);
