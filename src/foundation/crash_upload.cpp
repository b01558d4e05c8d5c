/*
 * Provides the upload entry point as a call that does nothing.
 */
#include "foundation/crash_upload.h"

namespace CrashReport {
void uploadPendingInBackground(const std::string&) {}
}
