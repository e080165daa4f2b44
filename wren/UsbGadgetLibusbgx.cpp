// The configfs gadget through libusbgx, and the real system operations.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <usbg/usbg.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "wren/UsbGadgetBackend.h"

namespace {

// Holds one libusbgx session and the handles made in it. The order is init, createGadget, then
// createFunction and createConfig, and last addConfigFunction, which finds both handles by
// instance name and config id. A call made too early gets USBG_ERROR_INVALID_PARAM without
// reaching the library.
class LibusbgxBackend : public UsbGadgetBackend {
 public:
  ~LibusbgxBackend() override { cleanup(); }

  int init(const std::string& configfsPath) override {
    // A second init would otherwise overwrite m_state and leak the first session.
    cleanup();
    const int result = usbg_init(configfsPath.c_str(), &m_state);
    if (result != USBG_SUCCESS) m_state = nullptr;  // nothing to release
    return result;
  }

  int createGadget(const std::string& name, const UsbGadgetAttributes& a, const UsbGadgetStrings& s) override {
    if (m_state == nullptr) return USBG_ERROR_INVALID_PARAM;
    usbg_gadget_attrs attrs{};
    attrs.bcdUSB = a.bcdUSB;
    attrs.bDeviceClass = a.bDeviceClass;
    attrs.bDeviceSubClass = a.bDeviceSubClass;
    attrs.bDeviceProtocol = a.bDeviceProtocol;
    attrs.bMaxPacketSize0 = a.bMaxPacketSize0;
    attrs.idVendor = a.idVendor;
    attrs.idProduct = a.idProduct;
    attrs.bcdDevice = a.bcdDevice;
    // libusbgx takes the texts as char* but only reads them.
    std::vector<char> manufacturer(s.manufacturer.begin(), s.manufacturer.end());
    std::vector<char> product(s.product.begin(), s.product.end());
    std::vector<char> serial(s.serial.begin(), s.serial.end());
    // The vectors hold bare characters, so the terminator is added by hand; it also gives an empty
    // text a valid pointer.
    manufacturer.push_back('\0');
    product.push_back('\0');
    serial.push_back('\0');
    usbg_gadget_strs strs{manufacturer.data(), product.data(), serial.data()};
    return usbg_create_gadget(m_state, name.c_str(), &attrs, &strs, &m_gadget);
  }

  int createFunction(const std::string& instance) override {
    if (m_gadget == nullptr) return USBG_ERROR_INVALID_PARAM;
    usbg_function* function = nullptr;
    const int result = usbg_create_function(m_gadget, USBG_F_FFS, instance.c_str(), nullptr, &function);
    // A failed creation leaves the map as it was, so addConfigFunction has no null handle to find.
    if (result == USBG_SUCCESS) m_functions[instance] = function;
    return result;
  }

  int createConfig(int id, const std::string& label, const UsbConfigAttributes& a,
                   const std::string& configuration) override {
    if (m_gadget == nullptr) return USBG_ERROR_INVALID_PARAM;
    usbg_config_attrs attrs{a.bmAttributes, a.bMaxPower};
    std::vector<char> text(configuration.begin(), configuration.end());
    text.push_back('\0');
    usbg_config_strs strs{text.data()};
    usbg_config* config = nullptr;
    const int result = usbg_create_config(m_gadget, id, label.c_str(), &attrs, &strs, &config);
    if (result == USBG_SUCCESS) m_configs[id] = config;
    return result;
  }

  int addConfigFunction(int configId, const std::string& name, const std::string& instance) override {
    const auto config = m_configs.find(configId);
    const auto function = m_functions.find(instance);
    if (config == m_configs.end() || function == m_functions.end()) return USBG_ERROR_INVALID_PARAM;
    return usbg_add_config_function(config->second, name.c_str(), function->second);
  }

  // Both expect the codes of the libusbgx calls, not the errno values the system operations below
  // return.
  std::string errorName(int error) override { return usbg_error_name(static_cast<usbg_error>(error)); }
  std::string errorText(int error) override { return usbg_strerror(static_cast<usbg_error>(error)); }

  void cleanup() override {
    // The handles belong to the state, so they are dropped along with it. The null check and reset
    // let init, the destructor and a caller run this repeatedly.
    m_functions.clear();
    m_configs.clear();
    m_gadget = nullptr;
    if (m_state != nullptr) usbg_cleanup(m_state);
    m_state = nullptr;
  }

  int makeDirectory(const std::string& path) override {
    // A path that exists already counts as success, so setup can be repeated.
    return (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) ? 0 : errno;
  }

  int mountConfigfs(const std::string& path) override {
    return ::mount("none", path.c_str(), "configfs", 0, nullptr) == 0 ? 0 : errno;
  }

  int mountFunctionFs(const std::string& instance, const std::string& path) override {
    // FunctionFS takes the mount source as the instance name, so it must match the one given to
    // createFunction.
    return ::mount(instance.c_str(), path.c_str(), "functionfs", 0, nullptr) == 0 ? 0 : errno;
  }

  int writeUdc(const std::string& path, const std::string& text) override {
    // Without O_CREAT a missing file is an error: the kernel provides it once the gadget exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::string line = text + "\n";
    const ssize_t written = ::write(fd, line.data(), line.size());
    // A short write becomes EIO: for "abc" the line has 4 bytes, so a count of 3 fails.
    int error = written < 0 ? errno : (static_cast<size_t>(written) == line.size() ? 0 : EIO);
    // An error from close counts only if the write succeeded, so the first failure is the one
    // returned.
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
  }

 private:
  // Owned here and released by cleanup; the gadget, config and function handles below are valid
  // only as long as it is.
  usbg_state* m_state = nullptr;
  usbg_gadget* m_gadget = nullptr;
  std::map<int, usbg_config*> m_configs;
  std::map<std::string, usbg_function*> m_functions;
};

}  // namespace

std::unique_ptr<UsbGadgetBackend> makeLibusbgxBackend() { return std::make_unique<LibusbgxBackend>(); }
