/*
 * Holds a constant table of the mailbox link ends and looks entries up by number. Callers get a
 * pointer into the table, which stays valid for the life of the program.
 */
#include "Shared/common/src/MailboxDesignators.h"

namespace {

// The lookup goes by position and does not compare the designator field, so entry n must stay at
// index n. Entries without a socket link have a null linkName, which callers must test before use.
const MailboxDesignator kDesignators[kMailboxDesignatorCount] = {
    {0U, "IpcMov", MailboxEnd::Server, "the image-processing controller"},
    {1U, "IpcMov", MailboxEnd::Client, "the motion program"},
    {2U, nullptr, MailboxEnd::Invalid, ""},
    {3U, "IpcDash", MailboxEnd::Client, "the image-processing controller"},
    {4U, "IpcDash", MailboxEnd::Server, "the panel program"},
    {5U, nullptr, MailboxEnd::Invalid, ""},
    {6U, "MovDash", MailboxEnd::Server, "the panel program"},
    {7U, "MovDash", MailboxEnd::Client, "the motion program"},
    {8U, "IpcRx", MailboxEnd::Server, "the image-processing controller's receive mailbox"},
    {9U, "DashRx", MailboxEnd::Server, "the panel program's receive mailbox"},
    {10U, nullptr, MailboxEnd::SharedMemory, "the motion program"},
    {11U, nullptr, MailboxEnd::Invalid, ""},
    {12U, "MovPrc", MailboxEnd::Server, "the motion program"},
    {13U, "MovPrc", MailboxEnd::Client, "the printer controller"},
    {14U, "IpcPrc", MailboxEnd::Server, "the image-processing controller"},
    {15U, "IpcPrc", MailboxEnd::Client, "the printer controller"},
};

}  // namespace

const MailboxDesignator* MailboxDesignatorInfo(unsigned designator) {
  return designator < kMailboxDesignatorCount ? &kDesignators[designator] : nullptr;
}
