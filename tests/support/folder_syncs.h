#pragma once
// Watches the folders this process fsyncs: this binary's fsync stands in front
// of the C library's, records while a FolderSyncs lives, and always passes the
// call on.
#include <functional>
#include <string>

namespace tw_test {

class FolderSyncs {
 public:
  // onSync runs for every folder fsynced from now on, before the fsync itself,
  // with the folder's path; one FolderSyncs at a time.
  explicit FolderSyncs(std::function<void(const std::string& folder)> onSync);
  ~FolderSyncs();
  FolderSyncs(const FolderSyncs&) = delete;
  FolderSyncs& operator=(const FolderSyncs&) = delete;
};

}  // namespace tw_test
