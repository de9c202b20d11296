#include "transfer/file_transfer_manager.h"

// Not built yet: the transfer work fills this in.
void OneShotEvent::set() {}
bool OneShotEvent::is_set() const { return false; }
bool OneShotEvent::wait(std::chrono::milliseconds) { return false; }

FileTransferManager::FileTransferManager(DirectSocketPtr sock, QString filepath, SendTiming timing)
    : sock(std::move(sock)), filepath(std::move(filepath)), timing(timing), chunk_size(131072) {}
FileTransferManager::~FileTransferManager() = default;
void FileTransferManager::cancel() {}
void FileTransferManager::acknowledge_received() {}
void FileTransferManager::abandon() {}
void FileTransferManager::run() {}
