#pragma once
// The hub's USB link. So far the USB stall report, the callback of the hub's USB
// write watchdogs ("UsbSlaveDataOut" and the USB lock port).

// Sends SHARED_EVENTMGR_NT_EVENT_SIG with the event id EVENT_USB_WRITE_STALLED and
// data 1 to the engine's mailbox "IpcRx"; nothing answers it. The argument is the
// watchdog's user data, unused.
void usbStallReport(void* unused);
