/*
 * Stands in for the gadget back end by writing each call as a line of text into a shared record,
 * with one chosen call made to fail. Each operation goes through Call first and touches the file
 * system only if that succeeds. createGadget also writes the device attributes as files under the
 * folder remembered by init, so init has to come first for them to appear. Gadget calls fail with
 * kUsbGadgetRecordedFailure, system operations with errno values.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "wren/UsbGadgetRecorder.h"

namespace {

// Creates each leading part of the path in turn. Starting at 1 skips a leading slash: "/a/b" makes
// "/a" at 2 and "/a/b" at 4, the end. An empty path makes nothing and returns 0.
int MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    // Parts made by an earlier call are expected, so EEXIST goes on to the next part.
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// One attribute file as configfs shows it (the value and a line feed), written whole
// through a temporary file: 0 or an errno value.
int WriteAttribute(const std::string& folder, const std::string& name, const std::string& value) {
  const std::string path = folder + "/" + name;
  // In the same folder as the target, so the rename replaces the file in one step and a reader
  // sees the old value or the new one.
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  const std::string line = value + "\n";
  const ssize_t written = ::write(fd, line.data(), line.size());
  int error = written < 0 ? errno : (static_cast<size_t>(written) == line.size() ? 0 : EIO);
  // Flushed before the rename, so the final name does not come to stand for data that is not yet
  // on disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) (void)::unlink(temporary.c_str());  // nothing half-written stays
  return error;
}

std::string Hex16(uint16_t value) {
  // Six characters and the terminator fit: 1234 gives "0x04d2".
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

class RecordingBackend : public UsbGadgetBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<UsbGadgetRecord> record) : m_record(std::move(record)) {}

  int init(const std::string& configfsPath) override {
    // Kept even when the recorded call fails; createGadget builds its folder from it.
    m_configfs = configfsPath;
    return Call("usbg_init " + configfsPath);
  }

  int createGadget(const std::string& name, const UsbGadgetAttributes& a, const UsbGadgetStrings& s) override {
    char line[512];
    // A line longer than the buffer is cut at 511 characters, not overrun.
    std::snprintf(line, sizeof line,
                  "usbg_create_gadget %s bcdUSB=0x%04X class=%u subclass=%u protocol=%u maxPacket0=%u "
                  "idVendor=0x%04X idProduct=0x%04X bcdDevice=0x%04X manufacturer='%s' product='%s' serial='%s'",
                  name.c_str(), a.bcdUSB, a.bDeviceClass, a.bDeviceSubClass, a.bDeviceProtocol, a.bMaxPacketSize0,
                  a.idVendor, a.idProduct, a.bcdDevice, s.manufacturer.c_str(), s.product.c_str(), s.serial.c_str());
    const int result = Call(line);
    // A chosen failure leaves no files behind, and without a root from init there is nowhere to
    // write them.
    if (result != 0 || m_configfs.empty()) return result;
    // The gadget's attributes as configfs shows them, for a simulated host that reads
    // the device descriptor from them.
    const std::string gadget = m_configfs + "/usb_gadget/" + name;
    const std::string strings = gadget + "/strings/0x409";
    int error = MakeFolders(strings);
    const std::pair<std::string, std::string> attributes[] = {
        {"idVendor", Hex16(a.idVendor)}, {"idProduct", Hex16(a.idProduct)}, {"bcdDevice", Hex16(a.bcdDevice)},
        {"bcdUSB", Hex16(a.bcdUSB)}};
    for (const auto& attribute : attributes) {
      // After the first error the remaining files are skipped, here and in the loop for the texts.
      if (error == 0) error = WriteAttribute(gadget, attribute.first, attribute.second);
    }
    const std::pair<std::string, std::string> texts[] = {
        {"manufacturer", s.manufacturer}, {"product", s.product}, {"serialnumber", s.serial}};
    for (const auto& text : texts) {
      if (error == 0) error = WriteAttribute(strings, text.first, text.second);
    }
    // The errno value is replaced, since this call answers in gadget codes that errorName can
    // name.
    return error == 0 ? 0 : kUsbGadgetRecordedFailure;
  }

  int createFunction(const std::string& instance) override { return Call("usbg_create_function ffs " + instance); }

  int createConfig(int id, const std::string& label, const UsbConfigAttributes& a,
                   const std::string& configuration) override {
    char line[256];
    std::snprintf(line, sizeof line, "usbg_create_config %d %s bmAttributes=0x%02X MaxPower=%u '%s'", id,
                  label.c_str(), a.bmAttributes, a.bMaxPower, configuration.c_str());
    return Call(line);
  }

  int addConfigFunction(int configId, const std::string& name, const std::string& instance) override {
    return Call("usbg_add_config_function " + std::to_string(configId) + " " + name + " " + instance);
  }

  std::string errorName(int error) override {
    return error == kUsbGadgetRecordedFailure ? "USBG_ERROR_RECORDED" : "USBG_ERROR_OTHER";
  }
  std::string errorText(int error) override {
    return error == kUsbGadgetRecordedFailure ? "Failure chosen by the test" : "Unknown error";
  }

  // Has no result to return, but a matching failOn is still used up here.
  void cleanup() override { (void)Call("usbg_cleanup"); }

  int makeDirectory(const std::string& path) override {
    // The recorded failure code is no errno value, so the system operations turn it into EIO.
    if (Call("mkdir " + path) != 0) return EIO;
    return MakeFolders(path);
  }

  // The gadget's UDC file lives in the configfs root; the folder stands in for the mount.
  int mountConfigfs(const std::string& path) override {
    if (Call("mount configfs " + path) != 0) return EIO;
    // writeUdc creates a file but no folders, so the gadget's folder has to exist beforehand.
    return MakeFolders(path + "/usb_gadget/g1");
  }

  int mountFunctionFs(const std::string& instance, const std::string& path) override {
    if (Call("mount functionfs " + instance + " " + path) != 0) return EIO;
    return MakeFolders(path);
  }

  int writeUdc(const std::string& path, const std::string& text) override {
    if (Call("udc " + path + " '" + text + "'") != 0) return EIO;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const std::string line = text + "\n";
    const ssize_t written = ::write(fd, line.data(), line.size());
    int error = written < 0 ? errno : (static_cast<size_t>(written) == line.size() ? 0 : EIO);
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
  }

 private:
  // Records the line even when the call is to fail. The match is on the beginning: failOn "mount"
  // fails whichever of the configfs and functionfs mounts comes first. The mutex covers both the
  // list and failOn.
  int Call(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_record->mutex);
    m_record->calls.push_back(line);
    if (!m_record->failOn.empty() && line.compare(0, m_record->failOn.size(), m_record->failOn) == 0) {
      m_record->failOn.clear();  // only the first such call
      return kUsbGadgetRecordedFailure;
    }
    return 0;
  }

  // Shared with whoever supplied it, so the lines outlive this back end.
  std::shared_ptr<UsbGadgetRecord> m_record;
  std::string m_configfs;
};

}  // namespace

std::unique_ptr<UsbGadgetBackend> makeRecordingBackend(std::shared_ptr<UsbGadgetRecord> record) {
  return std::make_unique<RecordingBackend>(std::move(record));
}
