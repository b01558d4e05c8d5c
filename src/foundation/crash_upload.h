#pragma once
#include <string>

namespace CrashReport {
// Uploads the reports of earlier runs on a detached thread.
void uploadPendingInBackground(const std::string& apiUrl);
}
