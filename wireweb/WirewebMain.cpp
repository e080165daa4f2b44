/*
 * Starts the bridge, then either runs one request offline or serves frames from the link until the
 * process ends. In daemon mode each frame's payload is gathered into the request file, the
 * processor runs it, and its output file or a status page goes back as one frame. Receiving and
 * replying share one frame buffer, so the request's header bytes are still there for the reply.
 * Bytes read past a frame's end are kept and served before the link is read again. Start-up does
 * its privileged steps first and drops to the scripts' account before handling a request.
 */
#include "wireweb/WirewebMain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "Shared/common/src/StringFileUtils.h"
#include "platform/settings/scanner_settings.h"
#include "wireweb/USBRequestProcessor.h"
#include "wireweb/UsbLink.h"

namespace {

constexpr char kZeroRead[] = "Status: 406 Error - USBRead is NOT BLOCKING! Read header of ZERO bytes.";
// Also answers a request over the size limit, a request file that cannot be written, and an output
// too long for a frame.
constexpr char kOutOfMemory[] = "Status: 507 Out of memory, reboot scanner";

// Transfers of the link, served first from bytes already taken off it that belong
// to a later frame (an interrupting frame, or surplus of a transfer).
class TransferSource {
 public:
  explicit TransferSource(UnixCommHost& link) : m_link(link) {}
  // Bytes taken off the link ahead of the next read (surplus of the transfer just read).
  void PutBack(const uint8_t* bytes, size_t count) { m_pending.insert(m_pending.begin(), bytes, bytes + count); }
  // Bytes read off the link after everything already kept (a frame that interrupted a script).
  void Append(const uint8_t* bytes, size_t count) { m_pending.insert(m_pending.end(), bytes, bytes + count); }
  bool HasPending() const { return !m_pending.empty(); }
  // Bytes read into buffer (at most capacity); 0 when a read delivered none.
  size_t Read(uint8_t* buffer, size_t capacity) {
    // Kept bytes are never topped up from the link, so a read may be short: with 3 bytes kept it
    // returns 3 whatever the capacity. Callers loop until they have enough.
    if (!m_pending.empty()) {
      const size_t take = std::min(capacity, m_pending.size());
      std::memcpy(buffer, m_pending.data(), take);
      m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(take));
      return take;
    }
    // With time-out 0 USBRead never returns its negative time-out result, so the cast to an
    // unsigned size sees only real counts.
    return static_cast<size_t>(USBRead(m_link, buffer, capacity, 0));
  }

 private:
  UnixCommHost& m_link;
  // Oldest byte first: surplus goes back in front and an interrupting frame goes behind, which
  // keeps the link's byte order.
  std::vector<uint8_t> m_pending;
};

class RequestLoop {
 public:
  explicit RequestLoop(USBRequestProcessor& processor)
      : m_processor(processor), m_link(processor.Link()), m_source(processor.Link()) {}

  [[noreturn]] void Run() {
    for (;;) {
      if (!ReceiveRequest()) continue;
      const int32_t status = m_processor.USBProcessHTTP();
      const std::vector<uint8_t> interrupting = m_processor.TakeInterruptingBytes();
      if (!interrupting.empty()) m_source.Append(interrupting.data(), interrupting.size());
      Reply(status);
      // Must follow Reply, which still reads the output file.
      m_processor.RemoveRequestFiles();
    }
  }

 private:
  // Assembles one frame's payload in the request file; false when the frame was
  // answered with a status page instead.
  bool ReceiveRequest() {
    // Asked before the read, which may use up the kept bytes.
    const bool fromPending = m_source.HasPending();
    size_t count = m_source.Read(m_frame, kUsbTransferBytes);
    if (count == 0) {
      USBSendErrorPage(m_link, m_frame, kZeroRead);
      return false;
    }
    if (count < kUsbHeaderBytes) {
      if (!fromPending) {
        // A transfer shorter than a header starts no frame.
        USBSendErrorPage(m_link, m_frame, kZeroRead);
        return false;
      }
      UtilLog(LOG_ERR,
              "TROUBLE, we didn't move a full header size to the USBDataHeader - expect trouble... This should NOT "
              "happen");
      // A header can be split between kept bytes and the link: if 3 bytes were kept, at least 5
      // more are read here before the length is used.
      while (count < kUsbHeaderBytes) {
        const size_t more = m_source.Read(m_frame + count, kUsbTransferBytes - count);
        if (more == 0) {
          USBSendErrorPage(m_link, m_frame, kZeroRead);
          return false;
        }
        count += more;
      }
    }
    const uint32_t total = USBFrameLength(m_frame);
    // A length below 8 would wrap around in the subtraction below and look like a huge payload.
    if (total < kUsbHeaderBytes) {
      USBSendErrorPage(m_link, m_frame, kZeroRead);
      return false;
    }
    const uint64_t payload = total - kUsbHeaderBytes;
    // One transfer may run into the next frame. With count 100 and total 60, payload is 52 and
    // inFirst is 52, so the other 40 bytes are put back.
    const uint64_t inFirst = std::min<uint64_t>(count - kUsbHeaderBytes, payload);
    if (count - kUsbHeaderBytes > inFirst) {
      m_source.PutBack(m_frame + kUsbHeaderBytes + inFirst, count - kUsbHeaderBytes - inFirst);
    }
    // Checked before the file is opened; only the part not yet taken off the link is left to
    // discard.
    if (payload > ScannerWirewebRequestLimit()) {
      return Refuse(payload - inFirst);
    }
    const int fd =
        openat(m_processor.WorkFolder(), kRequestFileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      UtilLog(LOG_ERR, "SaveBinaryData(%s/%s) = %d, '%s'", m_processor.WorkFolderPath().c_str(), kRequestFileName,
              -errno, std::strerror(errno));
      return Refuse(payload - inFirst);
    }
    bool saved = Save(fd, m_frame + kUsbHeaderBytes, static_cast<size_t>(inFirst));
    uint64_t received = inFirst;
    while (saved && received < payload) {
      // Reads land behind the header, so bytes 4 to 7 stay the request's for the reply, and a full
      // transfer ends exactly at the buffer's end.
      const size_t more = m_source.Read(m_frame + kUsbHeaderBytes, kUsbTransferBytes);
      if (more == 0) {
        (void)close(fd);  // the partial request is dropped
        USBSendErrorPage(m_link, m_frame, kZeroRead);
        return false;
      }
      const uint64_t take = std::min<uint64_t>(more, payload - received);
      if (more > take) m_source.PutBack(m_frame + kUsbHeaderBytes + take, more - static_cast<size_t>(take));
      saved = Save(fd, m_frame + kUsbHeaderBytes, static_cast<size_t>(take));
      received += take;
    }
    if (close(fd) != 0 && saved) {
      UtilLog(LOG_ERR, "write(%s/%s) = %d", m_processor.WorkFolderPath().c_str(), kRequestFileName, -errno);
      saved = false;
    }
    // received counts the piece whose write failed, since it has left the link. For a payload of
    // 200,000 failing on the second full transfer, 65,528 + 65,536 = 131,064 are gone and 68,936
    // remain to discard.
    if (!saved) return Refuse(payload - received);
    return true;
  }

  bool Save(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so it is reported as EIO; retrying it could loop
      // forever.
      if (n <= 0) {
        UtilLog(LOG_ERR, "write(%s/%s) = %d", m_processor.WorkFolderPath().c_str(), kRequestFileName,
                n < 0 ? -errno : -EIO);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Discards the rest of a frame that cannot be kept and answers it with the 507
  // page; the next frame is served afresh.
  bool Refuse(uint64_t remaining) {
    // Draining exactly the frame's remainder leaves the next header first in line. A zero read
    // ends the draining early, and the page is still sent.
    while (remaining > 0) {
      const size_t more = m_source.Read(m_frame + kUsbHeaderBytes, kUsbTransferBytes);
      if (more == 0) break;
      const uint64_t take = std::min<uint64_t>(more, remaining);
      if (more > take) m_source.PutBack(m_frame + kUsbHeaderBytes + take, more - static_cast<size_t>(take));
      remaining -= take;
    }
    USBSendErrorPage(m_link, m_frame, kOutOfMemory);
    m_processor.RemoveRequestFiles();
    return false;
  }

  void Reply(int32_t status) {
    if (status == kStatusSuccess) {
      std::vector<uint8_t> output;
      if (!LoadOutput(output)) output.clear();
      // LoadOutput accepts sizes up to UINT32_MAX, so the last 8 sizes, 4,294,967,288 and up, pass
      // there but leave no room for the header.
      if (output.size() > UINT32_MAX - kUsbHeaderBytes) {
        // Beyond what a frame's length can say.
        USBSendErrorPage(m_link, m_frame, kOutOfMemory);
        return;
      }
      USBSendReply(m_link, m_frame, output.data(), output.size());
      return;
    }
    const std::string& text = m_processor.StatusText(status);
    UtilLog(LOG_ERR, "Back from Fork, ERROR: Response from USBProcessHTTP is %s", text.c_str());
    // Only a script cut short by a new frame gets 429; every other failure is sent as 408.
    if (status == kStatusInterrupted) {
      USBSendErrorPage(m_link, m_frame,
                       StringFormat("Status: 429 Too Many Requests. Interrupted command, %s", text.c_str()));
    } else {
      USBSendErrorPage(m_link, m_frame, StringFormat("Status: 408 Interrupted command, %s", text.c_str()));
    }
  }

  // False leaves the output empty, and the caller then sends a frame with no payload. A file that
  // shrinks while it is read still succeeds with the bytes obtained.
  bool LoadOutput(std::vector<uint8_t>& output) {
    const int fd = openat(m_processor.WorkFolder(), kOutputFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
              static_cast<uint64_t>(info.st_size) <= UINT32_MAX;
    if (ok) {
      output.resize(static_cast<size_t>(info.st_size));
      size_t got = 0;
      while (got < output.size()) {
        const ssize_t n = read(fd, output.data() + got, output.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      output.resize(got);
    }
    (void)close(fd);  // read only
    return ok;
  }

  USBRequestProcessor& m_processor;
  UnixCommHost& m_link;
  TransferSource m_source;
  // Bytes 0 to 3 are rewritten for each reply, while the type byte must survive from
  // ReceiveRequest to Reply.
  uint8_t m_frame[kUsbFrameBytes] = {};
};

// Takes the caller's pointer by reference and destroys the processor before logging; the result is
// the exit code.
int Fail(std::unique_ptr<USBRequestProcessor>& processor) {
  processor.reset();
  UtilLog(LOG_ERR, "Error processing input for wireweb");
  return 1;
}

}  // namespace

int WirewebMain(int argc, char** argv) {
  bool daemonMode = false;
  bool offline = false;
  bool testMode = false;
  int option;
  while ((option = getopt(argc, argv, "bct")) != -1) {
    switch (option) {
      case 'b': daemonMode = true; break;
      case 'c': offline = true; break;
      case 't':
        offline = true;
        testMode = true;
        break;
      default: UtilLog(LOG_ERR, "Unknown option"); return 1;
    }
  }
  std::string requestFile;
  // For "wireweb -c req.txt" argc is 3 and argv[2] is the path; with "-c" alone the path stays
  // empty.
  if (offline && argc > 2) requestFile = argv[2];

  if (daemonMode) {
    UtilLog(LOG_DEBUG, "--- Daemonizing wireweb ---\n");
    // Comes before the processor and the link are set up, because daemon() forks and only the
    // child carries on.
    if (daemon(0, 0) != 0) {
      UtilLog(LOG_ERR, "daemon init failure");
      return 1;
    }
  }
  auto processor = std::make_unique<USBRequestProcessor>(daemonMode, testMode);

  // The work folder belongs to the scripts' account; a bridge started as root
  // hands it over and then drops to that account for good.
  const std::string user = ScannerWirewebUser();
  const bool privileged = geteuid() == 0;
  uid_t owner = geteuid();
  gid_t group = getegid();
  // Without root no lookup is made: the folder must then belong to the account already running.
  if (privileged && !LookupAccount(user, owner, group)) {
    UtilLog(LOG_ERR, "Cannot run as %s", user.c_str());
    return Fail(processor);
  }
  const std::string workPath = ScannerTmpPath(kWorkFolderName);
  const int workFolder = OpenWorkFolder(workPath, owner, group);
  if (workFolder < 0) return Fail(processor);
  processor->SetWorkFolder(workFolder, workPath);

  if (daemonMode) {
    // Connected before the drop: the socket folder admits root.
    UnixCommHost& link = processor->Link();
    if (!link.connect(kWirewebSocketName) || !link.open()) {
      UtilLog(LOG_ERR, "Error setting up USB Socket IPC");
      return Fail(processor);
    }
    link.setPartialReads(true);
  }
  // Fatal only for a bridge started as root, which must not run scripts with those rights; any
  // other account carries on as itself.
  if (!DropPrivileges(user) && privileged) {
    UtilLog(LOG_ERR, "Cannot run as %s", user.c_str());
    return Fail(processor);
  }

  // Without -b a single request runs, whether or not -c was given.
  if (!daemonMode) {
    processor->SetRequestFile(requestFile);
    const int32_t status = processor->USBProcessHTTP();
    if (status == kStatusSuccess) return 0;
    const std::string& text = processor->StatusText(status);
    UtilLog(LOG_ERR, "ERROR: Response from USBProcessHTTP is %s", text.c_str());
    // Never connected: the page goes to the system log.
    const std::string statusLine = StringFormat("Status: 406 Not Acceptable, %s", text.c_str());
    UtilLog(LOG_ERR, "%s", statusLine.c_str());
    UtilLog(LOG_ERR, "%s", USBErrorPage(statusLine).c_str());
    return Fail(processor);
  }

  processor->SetRequestFile(workPath + "/" + kRequestFileName);
  // Clears what an earlier run may have left before the first frame arrives.
  processor->RemoveRequestFiles();
  // The frame buffer and its loop live as long as the process.
  static RequestLoop* loop = new RequestLoop(*processor);
  // Run never returns, so the processor that the loop refers to is never destroyed under it.
  loop->Run();
}
