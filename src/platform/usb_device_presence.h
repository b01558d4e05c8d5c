#pragma once
// Whether the USB printer behind a usb:// device URI is plugged in and
// enumerated, from the kernel's USB device list (sysfs). CUPS keeps a queue,
// and often a clean state, for a printer that is switched off or unplugged.
#include <string>

namespace platform {

enum class UsbDevicePresence {
  Present = 0,    // a printer-class USB device matching the URI is attached
  Absent = 1,     // the device list is readable and no such device is attached
  Unknown = 2,    // the list cannot be read, or a device there cannot be told apart
  NotProbed = 3,  // not a usb:// URI: nothing was asked
};

const char* usbDevicePresenceWord(UsbDevicePresence p);  // "present", "ABSENT", "unknown", "not probed"

// Matches by the URI's serial= when it has one (the USB serial number), else
// by make and model against the device's manufacturer and product strings.
// Leans to Present or Unknown, never to Absent, when it cannot tell.
UsbDevicePresence usbDevicePresence(const std::string& deviceUri,
                                    const std::string& sysfsDevices = "/sys/bus/usb/devices");

}  // namespace platform
