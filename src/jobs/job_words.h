#pragma once
// Scratch-file removal for the jobs store (old document copies), kept private
// to the jobs folder until the shared scratch-file wiping is in place.
#include <QString>

namespace jobwords {

// Overwrites the file with zeros, then deletes it; true only when both worked.
// Links and hard-linked files are not wiped (only removed).
bool secureRemove(const QString& path);

}  // namespace jobwords
