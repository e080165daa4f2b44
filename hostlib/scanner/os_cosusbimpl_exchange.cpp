// The scanner's own lock: the lock task exchange with the hub, the inquiry report, one
// tested socket per data pipe in the hub's order, and the unlock task.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costime.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

using scanner_cfg::Cfg;
// Base 0 lets the setting be written in decimal, in hex with 0x or in octal with a leading 0. Text
// that holds no number gives 0, which as an echo time-out turns ConnectPipe's echo test off.
int32_t CfgNumber(uint32_t tag) { return static_cast<int32_t>(strtol(Cfg(tag), OsCfgEndPtr(), 0)); }

// The text between the tags when it is shorter than size, else empty.
void Tag(const char* text, const char* open, const char* close, char* out, size_t size) {
  // Callers turn the result into a number or compare it with a word, so a missing tag reads as 0
  // or as an unknown word and needs no check of its own.
  if (!OsXmlGetTagValue(text, open, close, out, size, false)) out[0] = '\0';
}

// ConnectPipe's answer for a connect that failed, told apart from a failed echo.
constexpr EOSSTS kConnectFailed = static_cast<EOSSTS>(1000);

}  // namespace

// Copies the text for the log and stars out the first pcid value from its fifth character on:
// <pcid>ABCD1234</pcid> becomes <pcid>ABCD****</pcid>. The source stays as it was, so the request
// that is sent still carries the full value. Null text gives an empty string.
void OsUsbMaskPcid(char* dest, size_t size, const char* text) {
  SStrCpy(dest, size, text != nullptr ? text : "");
  char* at = strstr(dest, "<pcid>");
  if (at == nullptr) return;
  at += 6;
  char* end = strstr(at, "</pcid>");
  // When the copy was cut to size, the closing tag may be missing; the stars then run to the end
  // of the text.
  if (end == nullptr) end = at + strlen(at);
  // A value of four characters or fewer puts the start at or past the end, so nothing is starred.
  for (char* c = at + 4; c < end; ++c) *c = '*';
}

// Tells whether there is a way to read lock replies: on a network wire the lock-in socket,
// otherwise an open lock-in transfer record or a usable pipe handle. Without connection info the
// answer is no.
bool COsUsbImpl::HasLockChannel() {
  if (m_posusbinfo == nullptr) return false;
  if (OsUsbWireIsNetwork(m_posusbinfo->osusbfind.eosusbwire)) return m_posusbinfo->apossocket[OS_USBPIPE_LOCKIN] != nullptr;
  // The USB open keeps its lock-in endpoint in the pipe's transfer record.
  if (OsUsbPipeIsOpen(&m_posusbinfo->apipe[OS_USBPIPE_LOCKIN])) return true;
  // Both 0 and -1 stand for no handle here.
  const intptr_t handle = m_posusbinfo->ahPipe[OS_USBPIPE_LOCKIN];
  return handle != 0 && handle != -1;
}

// Builds the unlock request around the lock id that the last grant stored, sends it on the
// lock-out pipe and reads the answer from the lock-in pipe. The answer is logged but not examined,
// so success means that both transfers worked. The caller must have checked m_posusbinfo, which is
// used here without a test.
EOSSTS COsUsbImpl::SendUnlockTask() {
  const bool network = OsUsbWireIsNetwork(m_posusbinfo->osusbfind.eosusbwire);
  char lockId[32];
  (void)SStrPrintf(lockId, sizeof lockId, "%u", static_cast<uint32_t>(m_lLockId));  // a number always fits
  // The same task object serves every unlock, so the text of the previous one has to go before a
  // new task begins.
  m_posxmltaskUnlock->Reset();
  m_posxmltaskUnlock->BeginTask(NextTaskId(), 0, nullptr);
  m_posxmltaskUnlock->OpenTag("resourceunlock", 1);
  m_posxmltaskUnlock->AddElement("lockid", lockId, false);
  m_posxmltaskUnlock->CloseTag("resourceunlock");
  m_posxmltaskUnlock->EndTask();
  OS_LOG(4, "usb>>> COsUsbImpl::DeviceUnlock: %s", m_posxmltaskUnlock->GetBuffer());
  uint32_t count = 0;
  const uint32_t length = static_cast<uint32_t>(m_posxmltaskUnlock->GetLength());
  EOSSTS status =
      network ? IoctlSocket(OS_USBIOCTL_LOCKOUT, nullptr, 0, m_posxmltaskUnlock->GetBuffer(), length, &count, true, 0)
              : Ioctl(OS_USBIOCTL_LOCKOUT, nullptr, 0, m_posxmltaskUnlock->GetBuffer(), length, &count, false, 0);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner...%d", status);
  } else {
    // The buffer starts zeroed and the read gets one byte less than its size, so the reply still
    // ends in a NUL when it is logged.
    char reply[512] = "";
    const EOSSTS read = network ? IoctlSocket(OS_USBIOCTL_LOCKIN, nullptr, 0, reply, sizeof reply - 1, &count, true, 0)
                                : Ioctl(OS_USBIOCTL_LOCKIN, nullptr, 0, reply, sizeof reply - 1, &count, false, 0);
    if (read != OS_STS_SUCCESS) {
      OS_LOG(1, "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner, but we're going to keep going...%d",
             read);
      // A request that went out but got no answer is reported with the status of the read.
      status = read;
    } else {
      OS_LOG(4, "usb>>> COsUsbImpl::DeviceUnlock: %s", reply);
    }
  }
  // The id is cleared after a failed send or read as well, so a later unlock cannot repeat an id
  // that was already given up.
  m_lLockId = 0;
  return status;
}

// Lock and unlock requests draw from this one counter, so their ids run in a single series: 0
// becomes 1, and 2147483647 is followed by 1. ConnectionRemoved tests the counter for 0, a value
// this method never leaves behind.
int32_t COsUsbImpl::NextTaskId() {
  // The task writer takes positive ids only: after the largest comes 1.
  m_lTaskId = m_lTaskId >= static_cast<uint32_t>(INT32_MAX) ? 1 : m_lTaskId + 1;
  return static_cast<int32_t>(m_lTaskId);
}

// The common way out of a lock that failed after the count was raised: it lowers the count, logs,
// gives everything back and returns the status it was given. Callers must return at once, since
// the sockets they worked with are released. The format receives the lowered count first and the
// status second; a format that prints just the count is fine, because printf-style calls ignore
// surplus arguments.
EOSSTS COsUsbImpl::FailLock(EOSSTS status, const char* format) {
  (void)__atomic_sub_fetch(&m_lDeviceLockRef, 1, __ATOMIC_ACQ_REL);  // the list watch reads it unguarded
  OS_LOG(1, format, m_lDeviceLockRef, status);
  (void)DeviceUnlock(true, true);  // gives back the sockets, the count and the device lock region
  PingUnlock();
  return status;
}

// Creates the socket for one pipe, connects it to the port text in the pipe table and tests it by
// echo. The answer tells the stages apart: OS_STS_NORESOURCE for no socket object, kConnectFailed
// for no connection, OS_STS_BUSY for a failed echo. After a failed connect or echo the socket
// stays in the connection record, and the caller's forced DeviceUnlock has to release it.
EOSSTS COsUsbImpl::ConnectPipe(int32_t pipe, const char* name, int32_t connectTimeout, int32_t echoTimeout,
                               const char* word, int tries, const char* token) {
  COsSocket* socket = OS_NEW(COsSocket);
  if (socket == nullptr) return OS_STS_NORESOURCE;
  // Transfers on other threads read the record's sockets as they change.
  __atomic_store_n(&m_posusbinfo->apossocket[pipe], socket, __ATOMIC_RELEASE);
  const char* port = m_osusbopen.pipe[pipe].socketport;
  EOSSTS status = OS_STS_FAIL;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    status = socket->Connect(m_posusbinfo->osusbfind.szAddress, port, name, 0, 1, connectTimeout, true);
    // Another try follows just for OS_STS_FAIL and status 13; any other failure ends the loop at
    // once, however many tries are left.
    if (status == OS_STS_SUCCESS || (status != OS_STS_FAIL && status != 13)) break;
    // A single try fails without a pause. With three tries the pause also follows the third
    // failure, so a lock-out connect that keeps failing costs three pauses on top of its connect
    // times.
    if (tries > 1) (void)OsSleep(1000, __FILE__, __LINE__);  // the pause before the next try
  }
  if (status != OS_STS_SUCCESS) return kConnectFailed;
  // The echo test can be off for all pipes, or for one pipe through an echo time-out of 0. The
  // connect alone then counts as success.
  if (OsUsbConnectEcho() == 0 || echoTimeout == 0) return OS_STS_SUCCESS;
  int32_t n = 0;
  // The token's NUL travels with it, so that the echo brings its own end for the comparison below:
  // 19 digits go out as 20 bytes.
  const int32_t length = static_cast<int32_t>(strlen(token) + 1);
  status = socket->Write(token, length, &n, echoTimeout, 0);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: write echo failed: %s, we're changing this to a busy...%d", word, status);
    return OS_STS_BUSY;
  }
  // One byte more than the read may fill. The callers' token buffer holds 32 bytes, so a full
  // token with its NUL fits into the 32 that are read.
  char echo[33] = {};
  status = socket->Read(echo, 32, &n, echoTimeout, 0, nullptr, nullptr, false);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: read echo failed: %s, we're changing this to a busy...%d", word, status);
    return OS_STS_BUSY;
  }
  // An echo of 32 bytes without its NUL never passes.
  if (memchr(echo, 0, 32) == nullptr || strcmp(echo, token) != 0) {
    echo[32] = '\0';
    OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: echo compare failed(%s,%s): %s, we're changing this to a busy...", echo,
           token, word);
    return OS_STS_BUSY;
  }
  return OS_STS_SUCCESS;
}

// Takes the data ports, their open order and the read time-out from the hub's inquiry report into
// the members OpenDataSockets works from. It has to run before that method. An element that is
// missing gives port 0 and gets no place in the order.
void COsUsbImpl::ReadReport(const char* reply) {
  struct Element {
    const char* open;
    const char* close;
    int32_t* port;
    // The bulkinterrupt element has 0 because it shares the interrupt pipe: its port is kept, but
    // the place in the order comes from the interrupt element. A report with bulkinterrupt alone
    // therefore opens no interrupt socket.
    int32_t pipe;  // its place in the order list; 0: none
  };
  // Work starts from a copy of the present ports, so the lock-out and lock-in ports, which the
  // table below does not name, keep their values when the copy is stored back.
  OsUsbPorts ports = m_ports;
  const Element elements[] = {
      {"<control>", "</control>", &ports.lControl, OS_USBPIPE_CONTROL},
      {"<bulkin>", "</bulkin>", &ports.lBulkIn, OS_USBPIPE_BULKIN},
      {"<bulkout>", "</bulkout>", &ports.lBulkOut, OS_USBPIPE_BULKOUT},
      {"<imagefront>", "</imagefront>", &ports.lImageFront, OS_USBPIPE_IMAGEFRONT},
      {"<imagerear>", "</imagerear>", &ports.lImageRear, OS_USBPIPE_IMAGEREAR},
      {"<interrupt>", "</interrupt>", &ports.lInterrupt, OS_USBPIPE_INTERRUPT},
      {"<bulkinterrupt>", "</bulkinterrupt>", &ports.lBulkInterrupt, 0},
      {"<mgrin>", "</mgrin>", &ports.lMgrIn, OS_USBPIPE_MGRIN},
      {"<mgrout>", "</mgrout>", &ports.lMgrOut, OS_USBPIPE_MGROUT},
  };
  // Remembers where an element's opening tag stands in the reply. At most eight of the table's
  // elements have a pipe, so the 13 places are enough.
  struct Placed {
    const char* at;
    int32_t pipe;
  } placed[13];
  int count = 0;
  for (const Element& e : elements) {
    char text[32];
    Tag(reply, e.open, e.close, text, sizeof text);
    *e.port = static_cast<int32_t>(strtol(text, nullptr, 10));
    // The address of the opening tag serves as the sort key: if <bulkout> stands before <control>
    // in the reply, bulkout is opened first, although the table lists control first.
    if (e.pipe != 0 && *e.port != 0) placed[count++] = Placed{strstr(reply, e.open), e.pipe};
  }
  // The open order is the order of the elements in the reply.
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && placed[j].at < placed[j - 1].at; --j) std::swap(placed[j], placed[j - 1]);
  char text[32];
  Tag(reply, "<readtimeout>", "</readtimeout>", text, sizeof text);
  // Seconds from the peer, clamped before they become milliseconds: no product may
  // leave what a time-out can hold.
  const long long seconds = strtoll(text, nullptr, 10);
  // The limit is 2147483 seconds. A reply of 30 gives 30000 milliseconds, 2147483 gives
  // 2147483000, 2147484 gives INT32_MAX, and a negative number gives 0.
  ports.lReadTimeout = seconds > INT32_MAX / 1000 ? INT32_MAX
                       : seconds < 0              ? 0
                                                  : static_cast<int32_t>(seconds * 1000);
  m_ports = ports;
  // Places left at 0 are skipped by OpenDataSockets, so an older, longer order must not show
  // through behind the new one.
  memset(m_aeosusbpipeOpenOrder, 0, sizeof m_aeosusbpipeOpenOrder);
  for (int i = 0; i < count; ++i) m_aeosusbpipeOpenOrder[i] = placed[i].pipe;
  // Later locks of this connection send the plain request.
  OS_DELETE(m_posxmltaskLockInquiry);
}

// Walks the stored open order and, for each pipe that has a table entry and a reported port,
// writes the port into the pipe table, sets the pipe's time-out and connects its socket. The first
// failure ends the whole lock through FailLock, whatever was opened before it, and comes back as
// OS_STS_BUSY. A grant without a report uses the ports and order kept from an earlier one.
EOSSTS COsUsbImpl::OpenDataSockets(const char* token) {
  // What differs from pipe to pipe. The formats must match their calls: portText takes the old
  // port text and the new number, connectFailed the lock count and the status, echoFailed the lock
  // count alone.
  struct PipeInfo {
    int32_t pipe;
    const char* word;
    const char* portText;
    const char* name;
    uint32_t keptTag;
    bool readLonger;  // the larger of the kept value and the reply's read time-out
    uint32_t connectTag;
    uint32_t echoTag;
    const char* connectFailed;
    const char* echoFailed;
  };
  // Some pipes borrow their settings: control uses those of lock-in, while the image pipes and
  // interrupt use those of bulk-in. A change to one of these settings reaches all the pipes that
  // share it.
  static const PipeInfo kPipes[] = {
      {OS_USBPIPE_CONTROL, "control", "usb>>> COsUsbImpl::DeviceLock: Control: port %s -> %d", "UsbPipeControl",
       OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, false, OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT,
       OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO,
       "usb>>> COsUsbImpl::DeviceLock: Connect failed: control...(ref=%d)...%d (changing to busy)",
       "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: control...(ref=%d)..."},
      {OS_USBPIPE_BULKIN, "bulkin", "usb>>> COsUsbImpl::DeviceLock: BulkIn: port %s -> %d", "UsbPipeBulkIn",
       OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, true, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT,
       OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO,
       "usb>>> COsUsbImpl::DeviceLock: Connect failed: bulkin...(ref=%d)...%d (changing to busy)",
       "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: bulkin...(ref=%d)"},
      {OS_USBPIPE_BULKOUT, "bulkout", "usb>>> COsUsbImpl::DeviceLock: BulkOut: port %s -> %d", "UsbPipeBulkOut",
       OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE, false, OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECT,
       OS_CFGTAG_FORCENETTIMEOUTBULKOUTCONNECTECHO,
       "usb>>> COsUsbImpl::DeviceLock: Connect failed: bulkout...(ref=%d)...%d (changing to busy)",
       "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: bulkout...(ref=%d)"},
      {OS_USBPIPE_IMAGEFRONT, "imagefront", "usb>>> COsUsbImpl::DeviceLock: ImageFront: port %s -> %d",
       "UsbPipeImageFront", OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, true, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT,
       OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO,
       "usb>>> COsUsbImpl::DeviceLock: Connect failed: imagefront...(ref=%d)...%d (changing to busy)",
       "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: imagefront...(ref=%d)"},
      {OS_USBPIPE_IMAGEREAR, "imagerear", "usb>>> COsUsbImpl::DeviceLock: ImageRear: port %s -> %d",
       "UsbPipeImageRear", OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, true, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT,
       OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO,
       "usb>>> COsUsbImpl::DeviceLock: Connect failed: imagerear...(ref=%d)...%d (changing to busy)",
       "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: imagerear...(ref=%d)"},
      {OS_USBPIPE_INTERRUPT, "interrupt", "usb>>> COsUsbImpl::DeviceLock: Interrupt: port %s -> %d",
       "UsbPipeInterrupt", OS_CFGTAG_FORCENETTIMEOUTBULKINREAD, true, OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECT,
       OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO,
       "usb>>> COsUsbImpl::DeviceLock: Connect failed: interrupt...(ref=%d)...%d (changing to busy)",
       "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: interrupt...(ref=%d)"},
      {OS_USBPIPE_MGRIN, "mgrin", "usb>>> COsUsbImpl::DeviceLock: MgrIn: port %s -> %d", "UsbPipeMgrIn",
       OS_CFGTAG_FORCENETTIMEOUTMGRINREAD, true, OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECT,
       OS_CFGTAG_FORCENETTIMEOUTMGRINCONNECTECHO,
       "usb>>> COsUsbImpl::DeviceLock: Connect failed: mgrin...(ref=%d)...%d (changing to busy)",
       "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: mgrin...(ref=%d)"},
      {OS_USBPIPE_MGROUT, "mgrout", "usb>>> COsUsbImpl::DeviceLock: MgrOut: port %s -> %d", "UsbPipeMgrOut",
       OS_CFGTAG_FORCENETTIMEOUTMGROUTWRITE, false, OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECT,
       OS_CFGTAG_FORCENETTIMEOUTMGROUTCONNECTECHO,
       "usb>>> COsUsbImpl::DeviceLock: Connect failed: mgrout...(ref=%d)...%d (changing to busy)",
       "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: mgrout...(ref=%d)"},
  };
  // Indexed by pipe value, so the entries must stay in the numeric order of the pipe constants. A
  // 0 keeps a pipe from being opened here. For the interrupt pipe the bulk interrupt port goes
  // first and the plain one is used when that is 0.
  const int32_t reportPort[OS_USBPIPE_LAST] = {0,
                                               m_ports.lBulkIn,
                                               m_ports.lBulkOut,
                                               m_ports.lControl,
                                               m_ports.lImageFront,
                                               m_ports.lImageRear,
                                               m_ports.lBulkInterrupt != 0 ? m_ports.lBulkInterrupt : m_ports.lInterrupt,
                                               0,
                                               0,
                                               0,
                                               m_ports.lMgrIn,
                                               m_ports.lMgrOut,
                                               0};
  for (int position = 0; position < 13; ++position) {
    const int32_t pipe = m_aeosusbpipeOpenOrder[position];
    // Unused places hold 0. The upper bound protects the tables below, which are indexed by this
    // value.
    if (pipe <= 0 || pipe >= OS_USBPIPE_LAST) continue;
    const PipeInfo* info = nullptr;
    for (const PipeInfo& p : kPipes)
      if (p.pipe == pipe) info = &p;
    // The connection's table is indexed by pipe value.
    if (info == nullptr || m_osusbopen.pipe[pipe].eosusbpipe != pipe || reportPort[pipe] == 0) continue;
    OsUsbOpenPipe& entry = m_osusbopen.pipe[pipe];
    if (pipe == OS_USBPIPE_INTERRUPT) {
      if (m_ports.lInterrupt != 0) {
        OS_LOG(4, info->portText, entry.socketport, m_ports.lInterrupt);
        (void)SStrPrintf(entry.socketport, sizeof entry.socketport, "%d", m_ports.lInterrupt);  // a number fits
      }
      // Runs after the plain interrupt port was written and replaces it: with ports 5001 and 5002
      // reported, the entry ends as 5002, the same choice as in reportPort.
      if (m_ports.lBulkInterrupt != 0) {
        OS_LOG(4, "usb>>> COsUsbImpl::DeviceLock: BulkInterrupt: port %s -> %d", entry.socketport,
               m_ports.lBulkInterrupt);
        (void)SStrPrintf(entry.socketport, sizeof entry.socketport, "%d", m_ports.lBulkInterrupt);  // as above
      }
    } else {
      OS_LOG(4, info->portText, entry.socketport, reportPort[pipe]);
      (void)SStrPrintf(entry.socketport, sizeof entry.socketport, "%d", reportPort[pipe]);  // a number fits
    }
    const char* name = info->name;
    // When both directions have the same port text, just the name handed to Connect changes;
    // bulk-in still gets a socket of its own.
    if (pipe == OS_USBPIPE_BULKIN && m_osusbopen.pipe[OS_USBPIPE_BULKOUT].eosusbpipe == OS_USBPIPE_BULKOUT &&
        strcmp(entry.socketport, m_osusbopen.pipe[OS_USBPIPE_BULKOUT].socketport) == 0)
      name = "UsbPipeBulkInOut";
    if (pipe == OS_USBPIPE_MGRIN && m_osusbopen.pipe[OS_USBPIPE_MGROUT].eosusbpipe == OS_USBPIPE_MGROUT &&
        strcmp(entry.socketport, m_osusbopen.pipe[OS_USBPIPE_MGROUT].socketport) == 0)
      name = "UsbPipeMgrInOut";
    uint32_t kept = static_cast<uint32_t>(CfgNumber(info->keptTag));
    // With 30000 configured and 45 seconds reported, the pipe gets 45000. The comparison is
    // unsigned, so a configured -1 counts as the largest value and stays. The reported side is
    // never negative after ReadReport's clamp.
    if (info->readLonger && static_cast<uint32_t>(m_ports.lReadTimeout) > kept)
      kept = static_cast<uint32_t>(m_ports.lReadTimeout);
    m_alTimeout[pipe] = static_cast<int32_t>(kept);
    const EOSSTS status =
        ConnectPipe(pipe, name, CfgNumber(info->connectTag), CfgNumber(info->echoTag), info->word, 1, token);
    // Running out of memory becomes a busy for a data pipe, whereas the lock sockets in
    // ScannerLockExchange turn it into OS_STS_FAIL.
    if (status == OS_STS_NORESOURCE) return FailLock(OS_STS_BUSY, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...(ref=%d)...%d");
    if (status == kConnectFailed) return FailLock(OS_STS_BUSY, info->connectFailed);
    if (status != OS_STS_SUCCESS) return FailLock(OS_STS_BUSY, info->echoFailed);
  }
  return OS_STS_SUCCESS;
}

// Judges one lock reply. Success with retry unset means the lock is granted, and success with
// retry set means the caller should free its sockets, pause and ask again. With any other status
// FailLock has already given everything back, so the caller must do nothing but return it.
EOSSTS COsUsbImpl::HandleReply(const char* reply, OsUsbLockRetries* retries, uint16_t* a_pwVid, uint16_t* a_pwPid,
                               bool* retry) {
  *retry = false;
  OS_LOG(4, "usb>>> %s", reply);
  if (strstr(reply, "<vid>") != nullptr) {
    char text[32];
    Tag(reply, "<vid>", "</vid>", text, sizeof text);
    const uint16_t vid = static_cast<uint16_t>(HexToLong(text));
    Tag(reply, "<pid>", "</pid>", text, sizeof text);
    const uint16_t pid = static_cast<uint16_t>(HexToLong(text));
    // The caller gets the ids before they are compared, so it can see them after a mismatch too.
    if (a_pwVid != nullptr) *a_pwVid = vid;
    if (a_pwPid != nullptr) *a_pwPid = pid;
    const OsUsbFind& entry = m_posusbinfo->osusbfind;
    // A 0 in the connection's own entry accepts any id. With lVid 0 and lPid set, the product id
    // alone decides.
    if ((entry.lVid != 0 && entry.lVid != vid) || (entry.lPid != 0 && entry.lPid != pid)) {
      OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: VID/PID mismatch: vid=0x%04x/0x%04x pid=0x%04x/0x%04x", vid,
             entry.lVid, pid, entry.lPid);
      return FailLock(OS_STS_DISCONNECTED, "usb>>> COsUsbImpl::DeviceLock: VID/PID mismatch...(ref=%d)...%d");
    }
  }
  char state[32];
  Tag(reply, "<status>", "</status>", state, sizeof state);
  // A reply without a status tag leaves the state empty and ends in the last branch below, as a
  // busy without a retry.
  if (strcmp(state, "success") != 0) {
    OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...<%s>", reply);
    if (strcmp(state, "busy") == 0) {
      // The count lives in the caller's retries and is used up across passes: a count of 2 allows
      // two more requests, and the third busy reply fails the lock.
      if (retries->busy <= 0) {
        OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: scanner reports busy...%s", m_szDeviceLockFile);
        return FailLock(OS_STS_BUSY, "usb>>> COsUsbImpl::DeviceLock: scanner reports busy...(ref=%d)...%d");
      }
      OS_LOG(4, "usb>>> COsUsbImpl::DeviceLock: busy...(%d > 0)", retries->busy);
      --retries->busy;
      *retry = true;
    } else if (strcmp(state, "waking") == 0) {
      char wakingCount[16];
      char wakingMax[16];
      Tag(reply, "<wakingcount>", "</wakingcount>", wakingCount, sizeof wakingCount);
      Tag(reply, "<wakingmax>", "</wakingmax>", wakingMax, sizeof wakingMax);
      OS_LOG(4, "usb>>> COsUsbImpl::DeviceLock: waking...<%s> <%s>", wakingCount, wakingMax);
      const long long now = strtoll(wakingCount, nullptr, 10);
      // Numbers from the peer: kept within 32 bits before the sum.
      long long most = strtoll(wakingMax, nullptr, 10);
      if (most > INT_MAX) most = INT_MAX;
      if (most < INT_MIN) most = INT_MIN;
      // A wakingmax of 30 gives a limit of 33: a count of 32 still retries, 33 fails. Without the
      // tag the limit is 3.
      const long long limit = most + 3;
      const auto clock = std::chrono::steady_clock::now();
      // The time runs from the first waking reply, not from the start of the exchange, so earlier
      // busy or offline passes do not shorten it. The steady clock keeps a change of the system
      // time out of the measurement.
      if (!retries->wakingSeen) {
        retries->wakingSeen = true;
        retries->wakingStart = clock;
      }
      // A count that never advances is bounded by the same number of seconds.
      const long long waited =
          std::chrono::duration_cast<std::chrono::seconds>(clock - retries->wakingStart).count();
      if (now < limit && waited < limit) {
        *retry = true;
      } else {
        OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: timeout waiting for scanner to wake...<%s> <%s>", wakingCount,
               wakingMax);
        return FailLock(OS_STS_BUSY, "usb>>> COsUsbImpl::DeviceLock: ResourceLock: waking...(ref=%d)...%d");
      }
    } else if (strcmp(state, "notowner") == 0) {
      OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: scanner reports notowner...%s", m_szDeviceLockFile);
      return FailLock(OS_STS_NOTOWNER, "usb>>> COsUsbImpl::DeviceLock: scanner reports notowner...(ref=%d)...%d");
    } else {
      OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: unrecognized error...<%s>", state);
      return FailLock(OS_STS_BUSY, "usb>>> COsUsbImpl::DeviceLock: unrecognized error...(ref=%d)...%d");
    }
  }
  return OS_STS_SUCCESS;
}

// Runs the lock conversation until it is granted or fails. A pass connects the lock sockets where
// needed, sends the request, reads the reply, and then either starts over after a pause or stores
// the grant and opens the data sockets. The caller must have raised m_lDeviceLockRef beforehand,
// since every failure lowers it, and must have a valid m_posusbinfo. After a failure nothing is
// left for the caller to undo.
EOSSTS COsUsbImpl::ScannerLockExchange(bool a_blReconnect, uint16_t* a_pwVid, uint16_t* a_pwPid, bool a_blUsbReset) {
  const int32_t wire = m_posusbinfo->osusbfind.eosusbwire;
  const bool network = OsUsbWireIsNetwork(wire);
  if (a_blUsbReset && wire == OS_USBWIRE_USB) (void)UsbResetAll(1);  // always 0; failures are only logged there
  // These counters stand outside the loop, so all passes draw on the same allowance.
  OsUsbLockRetries retries;
  // Two failed reads are forgiven in the whole call, and a third one fails the lock.
  int offlineRetries = 2;
  for (;;) {
    // A fresh token for each pass: an echo that belongs to an earlier attempt does not match it.
    char token[32];
    (void)SStrPrintf(token, sizeof token, "%llu",
                     static_cast<unsigned long long>(
                         std::chrono::high_resolution_clock::now().time_since_epoch().count()));  // fits 32
    // Set once this pass has connected a lock-in socket. A further lock over an existing channel
    // leaves it false, and the data sockets are then not opened again.
    bool lockSockets = false;
    if (network && (a_blReconnect || m_posusbinfo->apossocket[OS_USBPIPE_LOCKIN] == nullptr)) {
      // The request goes out on the lock-out pipe: a table without one cannot lock.
      if (m_osusbopen.pipe[OS_USBPIPE_LOCKOUT].eosusbpipe != OS_USBPIPE_LOCKOUT) {
        OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: the pipe table has no lockout pipe...");
        return FailLock(OS_STS_FAIL, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...(ref=%d)...%d");
      }
      // From here each step runs just when the one before it succeeded, and the status carries the
      // first failure down to the common clean-up below.
      EOSSTS status = PingLock();
      if (status == OS_STS_SUCCESS && m_osusbopen.pipe[OS_USBPIPE_LOCKOUT].eosusbpipe == OS_USBPIPE_LOCKOUT &&
          m_ports.lLockOut != 0) {
        OsUsbOpenPipe& entry = m_osusbopen.pipe[OS_USBPIPE_LOCKOUT];
        OS_LOG(4, "usb>>> COsUsbImpl::DeviceLock: LockOut: port %s -> %d", entry.socketport, m_ports.lLockOut);
        (void)SStrPrintf(entry.socketport, sizeof entry.socketport, "%d", m_ports.lLockOut);  // a number fits
        m_alTimeout[OS_USBPIPE_LOCKOUT] = CfgNumber(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTWRITE);
        // The lock-out pipe is connected first and gets three tries; lock-in and the data pipes
        // get one.
        status = ConnectPipe(OS_USBPIPE_LOCKOUT, "UsbPipeLockOut", CfgNumber(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT),
                             CfgNumber(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO), "lockout", 3, token);
        if (status == kConnectFailed) {
          OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: Connect failed: lockout, we're changing this to a busy...");
          status = OS_STS_BUSY;
        }
      }
      if (status == OS_STS_SUCCESS && m_osusbopen.pipe[OS_USBPIPE_LOCKIN].eosusbpipe == OS_USBPIPE_LOCKIN &&
          m_ports.lLockIn != 0) {
        OsUsbOpenPipe& entry = m_osusbopen.pipe[OS_USBPIPE_LOCKIN];
        OS_LOG(4, "usb>>> COsUsbImpl::DeviceLock: LockIn: port %s -> %d", entry.socketport, m_ports.lLockIn);
        (void)SStrPrintf(entry.socketport, sizeof entry.socketport, "%d", m_ports.lLockIn);  // a number fits
        m_alTimeout[OS_USBPIPE_LOCKIN] = CfgNumber(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD);
        // Decided after both entries have their new ports. It affects the name alone: lock-in has
        // its own socket even on a shared port.
        const bool same = strcmp(entry.socketport, m_osusbopen.pipe[OS_USBPIPE_LOCKOUT].socketport) == 0;
        status = ConnectPipe(OS_USBPIPE_LOCKIN, same ? "UsbPipeLockInOut" : "UsbPipeLockIn",
                             CfgNumber(OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECT),
                             CfgNumber(OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO), "lockin", 1, token);
        if (status == kConnectFailed) {
          OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: Connect failed: lockin, we're changing this to a busy...");
          status = OS_STS_BUSY;
        }
        if (status == OS_STS_SUCCESS) lockSockets = true;
      }
      if (status == OS_STS_NORESOURCE) {
        OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...");
        status = OS_STS_FAIL;
      }
      // The same steps as in FailLock, written out because this message also names the lock file.
      if (status != OS_STS_SUCCESS) {
        (void)__atomic_sub_fetch(&m_lDeviceLockRef, 1, __ATOMIC_ACQ_REL);  // as above
        OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...(ref=%d)...%s %d", m_lDeviceLockRef,
               m_szDeviceLockFile, status);
        (void)DeviceUnlock(true, true);  // everything this call took goes back
        PingUnlock();
        return status;
      }
    }

    // The request.
    COsXmlTask* task = m_posxmltaskLockInquiry != nullptr ? m_posxmltaskLockInquiry : m_posxmltaskLock;
    // The inquiry form is used until ReadReport has taken a report and deleted it; after that the
    // plain request goes out. The task is kept between passes, so just its id is renewed.
    task->SetId(NextTaskId());
    // The log gets the masked copy, while the transfer below sends the task's own buffer.
    char shown[1024];
    OsUsbMaskPcid(shown, sizeof shown, task->GetBuffer());
    OS_LOG(4, "usb>>> %s", shown);
    uint32_t count = 0;
    const uint32_t length = static_cast<uint32_t>(task->GetLength());
    EOSSTS status = network ? IoctlSocket(OS_USBIOCTL_LOCKOUT, nullptr, 0, task->GetBuffer(), length, &count, true, 0)
                            : Ioctl(OS_USBIOCTL_LOCKOUT, nullptr, 0, task->GetBuffer(), length, &count, true, 0);
    // A request that cannot be sent fails at once; the offline retries cover the reading of the
    // reply.
    if (status != OS_STS_SUCCESS) {
      OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%s", m_szDeviceLockFile);
      return FailLock(status, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...(ref=%d)...%d");
    }
    // The reply; one byte of the buffer stays for its end.
    char reply[1024];
    memset(reply, 0, sizeof reply);
    status = network ? IoctlSocket(OS_USBIOCTL_LOCKIN, nullptr, 0, reply, sizeof reply - 1, &count, true, 0)
                     : Ioctl(OS_USBIOCTL_LOCKIN, nullptr, 0, reply, sizeof reply - 1, &count, false, 0);
    bool retry = false;
    if (status != OS_STS_SUCCESS) {
      // Any other read failure, or one of these two once the allowance is used up, ends the lock
      // with its own status.
      if ((status == OS_STS_BUSY || status == OS_STS_DISCONNECTED) && offlineRetries > 0) {
        OS_LOG(4, "usb>>> COsUsbImpl::DeviceLock: offline (we might be waking up)...(%d > 0)", offlineRetries);
        --offlineRetries;
        retry = true;
      } else {
        OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%s", m_szDeviceLockFile);
        return FailLock(status, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...(ref=%d)...%d");
      }
    } else {
      status = HandleReply(reply, &retries, a_pwVid, a_pwPid, &retry);
      if (status != OS_STS_SUCCESS) return status;
    }
    if (retry) {
      // The sockets and the ping lock go back before the pause. A network pass that connects again
      // takes PingLock anew.
      FreeSockets();
      PingUnlock();
      (void)OsSleep(1000, __FILE__, __LINE__);  // the pause between attempts
      continue;
    }
    // Granted.
    char text[32];
    // Parsed unsigned and kept in a signed field: 3000000000 is stored as -1294967296, and
    // SendUnlockTask casts it back and sends 3000000000. It is stored before the data sockets
    // open, so the id is already known if one of them fails.
    Tag(reply, "<lockid>", "</lockid>", text, sizeof text);
    m_lLockId = static_cast<int32_t>(strtoul(text, nullptr, 10));
    // Must come before OpenDataSockets, which reads the ports, the order and the time-out stored
    // here.
    if (strstr(reply, "<reportinquiry>") != nullptr) ReadReport(reply);
    if (lockSockets) {
      const EOSSTS opened = OpenDataSockets(token);
      if (opened != OS_STS_SUCCESS) return opened;
    }
    // Also reached on USB and on a reused network channel, where this pass took no PingLock, so
    // PingUnlock has to accept a call without one.
    PingUnlock();
    // Set after the last step that can fail, so no failed exchange sets it.
    m_blScannerLocked = true;
    if (a_blUsbReset && wire == OS_USBWIRE_USB) (void)UsbResetAll(2);  // always 0
    return OS_STS_SUCCESS;
  }
}
