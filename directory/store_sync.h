// When a store's commits reach the disk.
#ifndef QUORBIX_DIRECTORY_STORE_SYNC_H_
#define QUORBIX_DIRECTORY_STORE_SYNC_H_

namespace quorbix::directory {

// kEveryCommit syncs the write-ahead log at every commit, so a commit
// survives a power cut; kCheckpoints leaves the sync to the checkpoints
// (SQLite's own, and the one when the last connection closes), so a commit
// survives the death of the process at once and a power cut once a
// checkpoint has run.
enum class StoreSync { kEveryCommit, kCheckpoints };

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_SYNC_H_
