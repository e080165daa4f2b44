// The panel button set: the buttons file's handlers (bound by name to the template the
// full constructor loads), the "SetDashButtons" event posted to the scanner before a
// poll, the ".pistatus" record for the setup program, and the triggers that mark the
// set for posting (a changed buttons file, UpdateDash).
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handlers.h"
#include "hostlib/port/event.h"
#include "hostlib/port/image.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_coswireweb_event.h"
#include "hostlib/scanner/os_coswireweb_read.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"

using namespace nvq_wireweb;

namespace {

// First size of the button array text, and the extra added at each growth, so that further buttons
// can usually be appended without another copy.
constexpr size_t kArrayChunk = 1048576;
constexpr size_t kBodyRoom = 65536;
// Stands in m_pszDisplayImage for "no picture found". PostApiScannerEvent compares against this
// same constant and sends an empty DisplayImage, so the marker itself never goes into the event.
constexpr char kNoImage[] = "@@@DISPLAYIMAGE@@@";

// Takes the pointer by reference and nulls it, so a field can be freed repeatedly and a null one
// is accepted. The handlers and the end of PostApiScannerEvent rely on both.
void FreeText(char*& text) {
  if (text) OsMemFree(text, __FILE__, __LINE__, 0, true);
  text = nullptr;
}

// Base64 of a whole file (read without locking) into a new text of room(size) bytes;
// null when it cannot be read or encoded.
char* EncodeFile(const char* path, bool quiet, bool roomForSixteen) {
  char* bytes = nullptr;
  uint32_t count = 0;
  // The reader allocates the buffer and this function owns it from then on, so it is released even
  // when the read fails after handing one back.
  if (!path[0] || OsFileReadFile(path, &bytes, quiet, 0, &count, -1) != OS_STS_SUCCESS || !bytes) {
    if (bytes) OsMemFree(bytes, __FILE__, __LINE__, 0, true);
    return nullptr;
  }
  // Base64 turns each started group of 3 bytes into 4 characters, so twice the count is ample
  // except for tiny files: 1 byte needs 4 characters and a terminator, but doubling gives only 2.
  // The 16 spare bytes cover that. Without them an empty file gives room 0 and therefore no text.
  const uint64_t room = 2ull * count + (roomForSixteen ? 16 : 0);
  char* text = room ? static_cast<char*>(OsMemAlloc(static_cast<size_t>(room), __FILE__, __LINE__, 0, true, "image")) : nullptr;
  uint64_t length = 0;
  if (text && (!g_posmem || g_posmem->Base64Encode(text, room, &length, bytes, count) != OS_STS_SUCCESS)) FreeText(text);
  OsMemFree(bytes, __FILE__, __LINE__, 0, true);
  return text;
}

// The URL-encoded form of at most 255 characters of text, into out.
void UrlEncoded(char* out, size_t size, const char* text) {
  out[0] = 0;
  const size_t length = strnlen(text, 255);
  uint64_t count = 0;
  // Percent-encoding at worst triples the text: 255 characters need 765 bytes plus the terminator,
  // 766 in all, which the callers' 800-byte buffers hold. A buffer too small for the worst case
  // leaves out empty instead of cutting an escape in half.
  if (g_posmem && size >= 3 * length + 1) (void)g_posmem->UrlEncode(out, size, &count, text, length);  // fits
}

COsWireweb* Self(OsXmlCallback* c) { return static_cast<COsWireweb*>(c->pvObject); }
// An element without text yields "" instead of null, which lets the handlers read value[0] or pass
// the value to strcmp unchecked.
const char* Value(OsXmlCallback* c) { return c->szNodeValue ? c->szNodeValue : ""; }

}  // namespace

// Puts the path of a usable PNG into out. A source with ".png" in its path is handed back as it
// is, without scaling; other sources are converted into user.png in the log directory. That name
// is the same every time, so the caller must read the result before the next conversion.
bool OsImageScaleToPng(char* out, size_t size, uint32_t width, uint32_t height, const char* source) {
  if (!out || !size || !source) return false;
  out[0] = 0;
  if (strstr(source, ".png")) {
    SStrCpy(out, size, source);
    return true;
  }
  OsFilePathCopy(out, size, CfgText(OS_CFGTAG_LOGDIRECTORY));
  (void)OsFilePathAppend(out, size, "user.png");  // too long: empty, and the write fails
  // The hexadecimal values in these lines are fixed numbers that tell the failing stage, not error
  // codes from the system.
  switch (OsPortImageScaleToPng(source, out, width, height)) {
    case OS_PORT_IMAGE_DONE: return true;
    case OS_PORT_IMAGE_DECODE: OS_LOG(1, "CreateDecoderFromFilename failed...%x <%s>", 1u, source); break;
    case OS_PORT_IMAGE_OPEN: OS_LOG(1, "InitializeFromFilename failed...%x <%s>", 2u, source); break;
    default: OS_LOG(1, "Commit failed...%x <%s>", 3u, source); break;
  }
  return false;
}

// Defines the static entry for one handler: it recovers the object from pvObject and calls the
// member of the same name. It returns success even without an object, so a handler shows trouble
// only through its log line and the fields it leaves.
#define NVQ_WIREWEB_FORWARD(name)                                     \
  EOSSTS COsWireweb::COsWireweb_##name(OsXmlCallback* callback) {     \
    if (callback && callback->pvObject) Self(callback)->name(Value(callback)); \
    return OS_STS_SUCCESS;                                            \
  }
// The same list is expanded again for the table below, so a name added to it gets both its static
// entry and its row; the member function must still be written by hand.
OS_WIREWEB_HANDLERS(NVQ_WIREWEB_FORWARD)
#undef NVQ_WIREWEB_FORWARD

namespace {
#define NVQ_WIREWEB_ROW(name) OS_FILE_HANDLER(COsWireweb, name),
const OsFileHandler kWirewebHandlers[] = {OS_WIREWEB_HANDLERS(NVQ_WIREWEB_ROW)};
#undef NVQ_WIREWEB_ROW
// Constructed during static initialization. It must stay below kWirewebHandlers in this file,
// because objects in one file are initialized in the order of their definitions.
const OsFileHandlerTable kWirewebRegistration(OS_FILEPROC_XMLHANDLER, kWirewebHandlers,
                                              sizeof kWirewebHandlers / sizeof kWirewebHandlers[0]);
}  // namespace

// Clears what the previous load left. Each image is freed before its structure is overwritten,
// since assigning an empty OsDashButton would lose the only pointer to it. The display string is
// not reset here and keeps its last value until its own element ends.
void COsWireweb::EnterDashbuttons(const char*) {
  FreeText(m_pszEventButtons);
  FreeText(m_pszDisplayImage);
  m_szDisplayImage[0] = 0;
  m_szSecurityPin[0] = 0;
  FreeText(m_osdashbuttonCurrent.pszImage);
  m_osdashbuttonCurrent = OsDashButton{};
  for (OsDashButton& button : m_aosdashbutton) {
    FreeText(button.pszImage);
    button = OsDashButton{};
  }
}

void COsWireweb::ExitDashbuttonsDisplayimage(const char* value) {
  SStrCpy(m_szDisplayImage, sizeof m_szDisplayImage, value);
}

// The name and its host suffix are written under one hold of m_mtxUser, so another holder of the
// lock never sees the name without the suffix. With the setting on, "Office" on host "pc7" becomes
// "Office - pc7".
void COsWireweb::ExitDashbuttonsDisplaystring(const char* value) {
  std::lock_guard<std::mutex> hold(m_mtxUser);
  SStrCpy(m_szDisplayString, sizeof m_szDisplayString, value);
  if (CfgNumber(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME) != 0) {
    const char* host = OsInfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false);
    (void)SStrCatf(m_szDisplayString, sizeof m_szDisplayString, " - %s", host ? host : "");  // cut to the field
  }
}

void COsWireweb::ExitDashbuttonsSecuritypin(const char* value) {
  SStrCpy(m_szSecurityPin, sizeof m_szSecurityPin, value);
}

// m_osdashbuttonCurrent is a scratch button: the child handlers fill it in whatever order the
// elements come, and ExitDashbuttonsButton moves it to its numbered slot.
void COsWireweb::EnterDashbuttonsButton(const char*) {
  FreeText(m_osdashbuttonCurrent.pszImage);
  m_osdashbuttonCurrent = OsDashButton{};
}

// Text that is not a number gives 0, which ExitDashbuttonsButton discards.
void COsWireweb::ExitDashbuttonsButtonButtonnumber(const char* value) {
  m_osdashbuttonCurrent.ulButtonNumber = static_cast<uint32_t>(strtoul(value, nullptr, 10));
}

void COsWireweb::ExitDashbuttonsButtonText(const char* value) {
  SStrCpy(m_osdashbuttonCurrent.szText, sizeof m_osdashbuttonCurrent.szText, value);
}

// The stored word is one of three constants whatever the file says, which is why ExitDashbuttons
// can put it into the JSON without escaping.
void COsWireweb::ExitDashbuttonsButtonPapersource(const char* value) {
  const char* source = "Either";
  if (strcasecmp(value, "adf") == 0) {
    source = "ADF";
  } else if (strcmp(value, "flatbed") == 0) {
    source = "Flatbed";
  } else if (strcmp(value, "either") != 0) {
    OS_LOG(1, "unrecognized papersource...<%s>..using either", value);
  }
  SStrCpy(m_osdashbuttonCurrent.szPaperSource, sizeof m_osdashbuttonCurrent.szPaperSource, source);
}

// As with the paper source, only fixed words are stored, so the value needs no escaping in the
// JSON.
void COsWireweb::ExitDashbuttonsButtonDashgraphiclocation(const char* value) {
  const char* location = "Left";
  if (strcasecmp(value, "leftoftext") == 0) {
    location = "Left";
  } else if (strcmp(value, "topoftext") == 0) {
    location = "Top";
  } else if (strcmp(value, "bottomoftext") == 0) {
    location = "Bottom";
  } else if (strcmp(value, "rightoftext") == 0) {
    location = "Right";
  } else {
    OS_LOG(1, "unrecognized dashgraphiclocation...<%s>..using leftoftext", value);
  }
  SStrCpy(m_osdashbuttonCurrent.szDashGraphicLocation, sizeof m_osdashbuttonCurrent.szDashGraphicLocation, location);
}

void COsWireweb::ExitDashbuttonsButtonFilename(const char* value) {
  if (!value[0]) return;
  // Encoded before the old image is released, so when a button names a second file that cannot be
  // read, the first image stays.
  char* image = EncodeFile(value, false, true);
  if (!image) return;  // an unreadable image leaves the button without one
  FreeText(m_osdashbuttonCurrent.pszImage);
  m_osdashbuttonCurrent.pszImage = image;
}

// The program is not sent to the scanner. ExitDashbuttons uses it to leave out a button whose
// program does not exist.
void COsWireweb::ExitDashbuttonsButtonProgram(const char* value) {
  SStrCpy(m_osdashbuttonCurrent.szProgram, sizeof m_osdashbuttonCurrent.szProgram, value);
}

void COsWireweb::ExitDashbuttonsButton(const char*) {
  const uint32_t number = m_osdashbuttonCurrent.ulButtonNumber;
  // Number 0 marks an empty slot, and 31 is the last slot that ExitDashbuttons walks. The separate
  // test against 31 keeps the index in range when m_ulMaxButtons is larger.
  if (number == 0 || number > m_ulMaxButtons || number > 31) {
    FreeText(m_osdashbuttonCurrent.pszImage);
    return;
  }
  OsDashButton& slot = m_aosdashbutton[number];
  // When two buttons carry the same number, the later one replaces the earlier, whose image is
  // released here.
  FreeText(slot.pszImage);
  slot = m_osdashbuttonCurrent;
  // After the structure copy both buttons point to the same image. Clearing this one leaves the
  // slot as sole owner; otherwise the next EnterDashbuttonsButton would free the image the slot
  // still uses.
  m_osdashbuttonCurrent.pszImage = nullptr;
  if (!slot.pszImage) slot.pszImage = SStrDup("", __FILE__, __LINE__);  // null again when memory is short
}

// Runs at the end of the dispatch started by PostApiScannerEvent and leaves two results for it:
// m_pszDisplayImage, from the first source that works, and m_pszEventButtons, the finished array
// text. Either is null when memory runs short.
void COsWireweb::ExitDashbuttons(const char*) {
  // 1. The display image the file names, as a 64 x 64 PNG.
  FreeText(m_pszDisplayImage);
  if (m_szDisplayImage[0]) {
    char png[OS_FILE_PATH_SIZE];
    if (OsImageScaleToPng(png, sizeof png, 64, 64, m_szDisplayImage)) {
      m_pszDisplayImage = EncodeFile(png, false, true);
      if (m_pszDisplayImage) OS_TRACE("user image from registercallback caller...");
    }
  }
  // 2. Else the user's avatar.
  if (m_pszDisplayImage && !m_pszDisplayImage[0]) FreeText(m_pszDisplayImage);
  if (!m_pszDisplayImage) {
    char user[256];
    CopyUserName(user, sizeof user);
    char name[300];
    (void)SStrPrintf(name, sizeof name, "%s.png", user);  // a longer name has no avatar
    char avatar[OS_FILE_PATH_SIZE];
    OsFilePathCopy(avatar, sizeof avatar, CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
    (void)OsFilePathAppend(avatar, sizeof avatar, "vudaduzidevaziro");  // too long: no avatar
    (void)OsFilePathAppend(avatar, sizeof avatar, "avatars");
    (void)OsFilePathAppend(avatar, sizeof avatar, name);
    // A user name with a separator names no avatar file.
    if (user[0] && !strchr(user, '/') && !strchr(user, '\\')) {
      m_pszDisplayImage = EncodeFile(avatar, true, false);
      if (m_pszDisplayImage) OS_TRACE("user image from username.png file...");
    }
  }
  // 3. Else the placeholder.
  if (!m_pszDisplayImage) {
    OS_TRACE("user image not found...<%s>", m_szDisplayImage);
    m_pszDisplayImage = SStrDup(kNoImage, __FILE__, __LINE__);  // null when memory is short: no image
  }
  // 4. The button array.
  FreeText(m_pszEventButtons);
  size_t capacity = kArrayChunk;
  m_pszEventButtons = static_cast<char*>(OsMemAlloc(capacity, __FILE__, __LINE__, 0, true, "event buttons"));
  if (!m_pszEventButtons) {
    OS_LOG(1, "OsMemAlloc failed...");
  } else {
    // The text starts with the member name, so PostApiScannerEvent can append it to the event
    // after a comma.
    SStrCpy(m_pszEventButtons, capacity, "\"EventButtons\":[");
  }
  size_t used = m_pszEventButtons ? strlen(m_pszEventButtons) : 0;
  bool first = true;
  // Walking the slots gives the buttons in ascending number, whatever their order in the file.
  for (uint32_t index = 1; index < 32; ++index) {
    OsDashButton& button = m_aosdashbutton[index];
    if (button.ulButtonNumber == 0 || button.ulButtonNumber > m_ulMaxButtons) {
      OS_TRACE("Skipping #%d: no data...%d", static_cast<int>(index), static_cast<int>(button.ulButtonNumber));
    } else if (!button.szProgram[0] || !OsFileExists(button.szProgram)) {
      OS_TRACE("Skipping #%d: missing program...%d <%s>", static_cast<int>(index),
               static_cast<int>(button.ulButtonNumber), button.szProgram);
    } else if (m_pszEventButtons) {
      const char* image = button.pszImage ? button.pszImage : "";
      // The 512 spare bytes hold the member names and the short values; the encoded text
      // (up to 765 characters) is counted as the image is, or the button would not fit.
      char text[800];
      UrlEncoded(text, sizeof text, button.szText);
      const size_t valuesLength = strlen(image) + strlen(text);
      // For example, with used 16, an image of 2,000,000 characters and a text of 5, the need is
      // 2,000,533 bytes against 1,048,576. The new size is then 1,048,576 + 2,000,005 + 1,048,576
      // + 512 = 4,097,669.
      if (capacity < used + valuesLength + 512) {
        const size_t grown = capacity + valuesLength + kArrayChunk + 512;
        char* bigger = static_cast<char*>(OsMemAlloc(grown, __FILE__, __LINE__, 0, true, "event buttons"));
        if (!bigger) {
          OS_LOG(1, "OsMemAlloc failed...");
          FreeText(button.pszImage);
          // The buttons already written are kept and the array is still closed below. Images in
          // the later slots stay until the next EnterDashbuttons frees them.
          break;
        }
        // The extra byte is the terminator, where the formatted append that follows finds the end
        // of the text.
        memcpy(bigger, m_pszEventButtons, used + 1);
        FreeText(m_pszEventButtons);
        m_pszEventButtons = bigger;
        capacity = grown;
      }
      (void)SStrCatf(m_pszEventButtons, capacity,
                     "%s{\"ButtonNumber\":\"%d\",\"Text\":\"%s\",\"PaperSource\":\"%s\",\"DashGraphicLocation\":\"%s\","
                     "\"Image\":\"%s\"}",
                     first ? "" : ",", static_cast<int>(button.ulButtonNumber), text, button.szPaperSource,
                     button.szDashGraphicLocation, image);  // the room was made above
      used = strlen(m_pszEventButtons);
      first = false;
    }
    // Reached for skipped buttons too. The array holds its own copy of the image, so the slot's is
    // no longer needed.
    FreeText(button.pszImage);
  }
  // 5. The end of the array; one without buttons is no array.
  if (m_pszEventButtons) {
    SStrCat(m_pszEventButtons, capacity, "]");
    // An empty text, rather than "[]", tells PostApiScannerEvent to leave the member out and to
    // send JobInfoId 0.
    if (!strstr(m_pszEventButtons, "ButtonNumber")) m_pszEventButtons[0] = 0;
  }
}

// bWithButtons decides only whether the array goes into the event; JobInfoId is computed from it
// either way. bForce posts even when the buttons file is unchanged. The result can be
// OS_STS_FILENOTFOUND although a post succeeded, namely when a pairing was sent without a buttons
// file.
EOSSTS COsWireweb::PostApiScannerEvent(uint8_t bWithButtons, uint8_t bForce) {
  // 1. A post starts the sequence afresh.
  m_ulEventSeqNum = 0;
  // 2. While the service rewrites the buttons file, nothing is posted.
  if (OsFileExists(m_szBtmpFile)) {
    // The marker blocks posting only while the buttons file is absent. When both exist, the marker
    // counts as left over and the post goes on.
    if (!OsFileExists(m_szButtonsFile)) {
      OS_LOG(1, "event>>> btmp file seen, so we're disabled until it's gone <%s>", m_szBtmpFile);
      return OS_STS_FILENOTFOUND;
    }
    OS_LOG(1, "event>>> zapping a stale .btmp file <%s>", m_szBtmpFile);
    (void)OsFileDelete(m_szBtmpFile, OS_FILETYPE_FILE, false, false);  // a file left is zapped next time
  }
  // 3. A pairing outlives the setup program only until the next post.
  if (OsFileExists(m_szPairingFile) && OsProcessFind("set_up_wizard.exe", false, nullptr, 0) != OS_STS_SUCCESS &&
      OsProcessFind("SET_UP~1.EXE", false, nullptr, 0) != OS_STS_SUCCESS) {
    OS_TRACE("event>>> pairingid delete...<%s> (setupwizard not running)", m_szPairingFile);
    (void)OsFileDelete(m_szPairingFile, OS_FILETYPE_FILE, false, false);  // the read below then finds none
  }
  // 4. The pairing id.
  char pairing[128] = "";
  uint32_t count = 0;
  char* pairingOut = pairing;
  const EOSSTS pairingRead = OsFileReadFile(m_szPairingFile, &pairingOut, true, sizeof pairing, &count, 5000);
  OS_TRACE("event>>> pairingid read...%d <%s> <%s> (0 means found, if pairingid is empty, it's usb)",
           static_cast<int>(pairingRead), m_szPairingFile, pairing);
  // Only the read's status counts, so an empty pairing file is also a pairing: the event then
  // carries an empty PairingId and the outcome is still recorded.
  const bool paired = pairingRead == OS_STS_SUCCESS;
  if (!paired) pairing[0] = 0;
  // 5. The buttons text.
  char* buttons = nullptr;
  bool missing = false;
  EOSSTS result = OS_STS_SUCCESS;
  if (OsFileReadFile(m_szButtonsFile, &buttons, true, 0, &count, 5000) != OS_STS_SUCCESS || !buttons) {
    FreeText(buttons);
    missing = true;
    // Without a buttons file, an unpaired call ends here. A paired one goes on: in MULTI mode
    // nothing is posted but the outcome is still written, and in other modes an empty set is
    // posted to deliver the pairing id.
    if (!paired) {
      OS_TRACE("event>>> Button file has gone AWOL...%d <%s>", 257, m_szButtonsFile);
      return OS_STS_FILENOTFOUND;
    }
    if (strcasecmp(m_oswebapisettings.szUserMode, "MULTI") == 0) {
      OS_TRACE("event>>> we have a pairing id, but we're multi-pc with no buttons, so just say we're okay, there is "
               "no 'registering' in this case...");
      result = OS_STS_FILENOTFOUND;
    } else {
      buttons = static_cast<char*>(OsMemAlloc(2048, __FILE__, __LINE__, 0, true, "buttons"));
      if (!buttons) {
        OS_TRACE("OsMemAlloc failed...");
        result = OS_STS_FILENOTFOUND;
      } else {
        // This text passes the "<dashbuttons>" test below, and its dispatch clears the buttons of
        // the previous load.
        SStrCpy(buttons, 2048, "<dashbuttons></dashbuttons>");
      }
    }
  }
  char* body = nullptr;
  char* reply = nullptr;
  if (buttons) {
    // 6. An unchanged file is not posted again unless asked or paired.
    const uint16_t checksum = g_posmem ? g_posmem->InternetChecksum(buttons, static_cast<int32_t>(strlen(buttons))) : 0;
    bool post = true;
    if (!paired && !bForce && checksum == m_usButtonsChecksum) {
      OS_TRACE("event>>> COsMonitorCache::UpdateDash(): checksums match, we don't have any work to do...");
      post = false;
    }
    if (post) {
      // 7.
      m_usButtonsChecksum = checksum;
      if (!strstr(buttons, "<dashbuttons>")) {
        OS_TRACE("event>>> Button file doesn't have good data <%s> <%s>", m_szButtonsFile, buttons);
        result = OS_STS_FILENOTFOUND;
        post = false;
      }
    }
    if (post) {
      // 8. The handlers fill the set, the display image and the array.
      if (!m_posxmlbuttons || m_posxmlbuttons->DocumentLoadAndDispatch(buttons, nullptr) != OS_STS_SUCCESS)
        OS_TRACE("event>>> DocumentLoadAndDispatch failed...<%s>", m_szButtonsFile);
      // 9.
      const bool array = m_pszEventButtons && m_pszEventButtons[0];
      const size_t arrayLength = array ? strlen(m_pszEventButtons) : 0;
      // Computed after the dispatch, because the handlers have only then produced the array and
      // the image whose lengths it adds.
      const size_t bodySize = kBodyRoom + arrayLength + (m_pszDisplayImage ? strlen(m_pszDisplayImage) : 0);
      // Derived from the array text, so it follows changes in the buttons and their images but not
      // in the display image or the display string.
      const uint32_t jobInfoId = array && g_posmem
                                     ? g_posmem->InternetChecksum(m_pszEventButtons, static_cast<int32_t>(arrayLength))
                                     : 0;
      body = static_cast<char*>(OsMemAlloc(bodySize, __FILE__, __LINE__, 0, true, "event body"));
      if (!body) {
        OS_LOG(1, "OsMemAlloc failed...");
        result = OS_STS_FAIL;
      } else {
        // 10. The event; the PIN and the pairing id are the file's texts, written as JSON strings.
        char pairingMember[300] = "";
        if (paired) {
          char escaped[260];
          OsWirewebJsonString(escaped, sizeof escaped, pairing);
          (void)SStrPrintf(pairingMember, sizeof pairingMember, "\"PairingId\":\"%s\",", escaped);  // fits
        }
        char pin[64];
        OsWirewebJsonString(pin, sizeof pin, m_szSecurityPin);
        char display[256];
        CopyDisplayString(display, sizeof display);
        char displayEncoded[800];
        UrlEncoded(displayEncoded, sizeof displayEncoded, display);
        const char* image =
            m_pszDisplayImage && strcmp(m_pszDisplayImage, kNoImage) != 0 ? m_pszDisplayImage : "";
        (void)SStrPrintf(body, bodySize,
                         "{\"EventType\":\"SetDashButtons\",%s\"PCID\":\"%s\",\"EventSeqNum\":\"%u\",\"DisplayString\":"
                         "\"%s\",\"SecurityPin\":\"%s\",\"JobInfoId\":\"%u\",\"DisplayImage\":\"%s\"",
                         pairingMember, m_szPcid, m_ulEventSeqNum, displayEncoded, pin, jobInfoId,
                         image);  // the room holds the image, the array and 64 KiB of members
        if (bWithButtons && array) {
          SStrCat(body, bodySize, ",");
          SStrCat(body, bodySize, m_pszEventButtons);
        }
        SStrCat(body, bodySize, "}");
        FreeText(m_pszDisplayImage);
        // 11. The post.
        int32_t status = 0;
        int32_t length = 0;
        // Tested before the request to avoid starting one, and again after it so that a request
        // cut short by the stop is reported as cancelled. The 403 test comes last and wins over
        // both, giving the setup program "notowner".
        if (m_bStopped) {
          result = OS_STS_CANCELLED;
        } else {
          result = WriteRead("POST", "api/scanner/event", body, static_cast<int32_t>(strlen(body)), &reply, &length,
                             10000, 0, &status);
          if (m_bStopped) result = OS_STS_CANCELLED;
          if (status == 403) result = OS_STS_NOTOWNER;
        }
        // 12. The reply.
        char* masked = static_cast<char*>(OsMemAlloc(4096, __FILE__, __LINE__, 0, true, "wireweb log"));
        // The log lines below print this masked copy, at most 4096 bytes, because the event holds
        // the PIN and the pairing id. If the copy cannot be allocated they print an empty text,
        // never the event itself.
        if (masked) OsWirewebMaskText(body, masked, 4096);
        const char* shown = masked ? masked : "";
        if (result == OS_STS_SUCCESS) {
          // A request that went through can still bring back an HTML error page; that and an empty
          // reply both count as failure.
          if (reply && strstr(reply, "<html>")) {
            OS_TRACE("event>>> WriteRead payload reports an error...POST %s/api/scanner/event <%s> <%s>", m_szBaseUrl,
                     reply, shown);
            result = OS_STS_FAIL;
          } else if (!reply || !reply[0]) {
            OS_LOG(1, "event>>> WriteRead failed to get data...POST %s/api/scanner/event <%s>", m_szBaseUrl, shown);
            result = OS_STS_FAIL;
          } else if (!m_bMonitoringAnnounced) {
            // Set before queuing, so a failed queuing is not tried again at the next post.
            m_bMonitoringAnnounced = 1;
            (void)QueueUnsolicited(status ? status : 200, "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}",
                                   "event>>> Add unsolicited");  // its failure has its line
          }
        } else if (result != OS_STS_NOTOWNER) {
          OS_LOG(1, "event>>> WriteRead failed...POST %s/api/scanner/event <%d> <%s>", m_szBaseUrl,
                 static_cast<int>(result), shown);
        }
        if (masked) OsMemFree(masked, __FILE__, __LINE__, 0, true);
      }
    }
  }
  // Only a success is replaced; a cancelled, refused or failed post keeps its own result.
  if (result == OS_STS_SUCCESS && missing) {
    OS_TRACE("event>>> PostApiScannerEvent() - we don't have any buttons, returning FILE_NOTFOUND...");
    result = OS_STS_FILENOTFOUND;
  }
  // 13. The outcome for the setup program.
  if (paired) {
    // OS_STS_FILENOTFOUND reads as "success" here because missing buttons do not undo a pairing. A
    // cancelled post falls through to "fail".
    const char* text = result == OS_STS_SUCCESS || result == OS_STS_FILENOTFOUND ? "success"
                       : result == OS_STS_BUSY                                     ? "busy"
                       : result == OS_STS_NOTOWNER                                 ? "notowner"
                                                                                   : "fail";
    char status[OS_FILE_PATH_SIZE * 2];
    char path[OS_FILE_PATH_SIZE];
    // Every ".pi" of the pairing path becomes ".pistatus".
    status[0] = 0;
    // For "/x/id.pi" the first pass copies "/x/id", appends ".pistatus" and steps 3 characters
    // past the dot, which ends the loop with "/x/id.pistatus". A remainder without ".pi" is copied
    // whole.
    for (const char* at = m_szPairingFile; *at;) {
      const char* pi = strstr(at, ".pi");
      const size_t take = pi ? static_cast<size_t>(pi - at) : strlen(at);
      SStrNcpy(status + strlen(status), sizeof status - strlen(status), at, take);
      if (!pi) break;
      SStrCat(status, sizeof status, ".pistatus");
      at = pi + 3;
    }
    SStrCpy(path, sizeof path, status);
    if (OsFileWriteShared(path, text, false, 1000) == OS_STS_SUCCESS)
      OS_TRACE("event>>> pistatus write %s: <%s>", path, text);
  }
  // 14.
  FreeText(m_pszEventButtons);
  // Any of these may be null, depending on how far the steps above came. The early returns need no
  // release, as nothing is held by then.
  FreeText(body);
  FreeText(reply);
  FreeText(buttons);
  return result;
}

// Posts nothing itself; it only marks the set. The mark is made before the wake-up so that the
// woken thread finds it. With a socket the running network request is cancelled, otherwise the
// wake event is signalled if the USB handles exist.
bool COsWireweb::UpdateDash(uint8_t bWake) {
  OS_TRACE("event>>> COsWireweb::UpdateDash()");
  m_bUpdateButtons = 1;
  if (bWake) {
    if (m_possocket) {
      CancelNetworkRequest();
    } else if (m_hBulkIn && m_hWakeEvent) {
      (void)OsPortEventSet(m_hWakeEvent);  // an eventfd write cannot fail
    }
  }
  return true;
}

// Callback of the file watch. The watch's argument is the COsWireweb object to mark, so that
// object must outlive the watch.
EOSSTS COsWireweb::ButtonsChanged(COsFile* file) {
  bool initial = false;
  void* argument = nullptr;
  if (!file || file->MonitorGetInfo(&initial, nullptr, 0, nullptr, nullptr, &argument) != OS_STS_SUCCESS) return OS_STS_SUCCESS;
  // The call made once when the watch starts is not a change.
  if (!initial && argument) (void)static_cast<COsWireweb*>(argument)->UpdateDash(1);  // always true
  return OS_STS_SUCCESS;
}
