#pragma once
// The system's trusted root certificates (what the Windows "ROOT" store gives
// the Windows build): the distribution's CA bundle, one PEM file. The
// environment variable TW_SYSTEM_ROOT_STORE names another file instead, so a
// test authority can play the system store.
#include <string>
#include <vector>

namespace platform {

// The file that stands for the store.
std::string systemRootStorePath();

// Every certificate of the store, as DER, in file order; blocks that are not
// valid base64 are left out. False when the store cannot be opened.
bool readSystemRootStore(std::vector<std::vector<unsigned char>>* certs);

}  // namespace platform
