#pragma once
// What the USB gadget asks of the system: the configfs gadget calls (libusbgx in the
// product, the only code that includes it) and the system operations around them
// (making a mount folder, mounting, writing the controller's name to the gadget's UDC
// file). Tests put a recording back end in its place (simulation build).
#include <cstdint>
#include <memory>
#include <string>

struct UsbGadgetAttributes {
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
};

struct UsbGadgetStrings {
  std::string manufacturer;
  std::string product;
  std::string serial;
};

struct UsbConfigAttributes {
  uint8_t bmAttributes;
  uint8_t bMaxPower;
};

class UsbGadgetBackend {
 public:
  virtual ~UsbGadgetBackend() = default;

  // The gadget calls: 0, or a negative error whose name and text the back end gives.
  // Functions are of the FunctionFS type and known by their instance names.
  virtual int init(const std::string& configfsPath) = 0;
  virtual int createGadget(const std::string& name, const UsbGadgetAttributes& attributes,
                           const UsbGadgetStrings& strings) = 0;
  virtual int createFunction(const std::string& instance) = 0;
  virtual int createConfig(int id, const std::string& label, const UsbConfigAttributes& attributes,
                           const std::string& configuration) = 0;
  virtual int addConfigFunction(int configId, const std::string& name, const std::string& instance) = 0;
  virtual std::string errorName(int error) = 0;
  virtual std::string errorText(int error) = 0;
  // Releases every handle (after a failure and after the gadget was made).
  virtual void cleanup() = 0;

  // The system operations: 0 or an errno value.
  virtual int makeDirectory(const std::string& path) = 0;
  virtual int mountConfigfs(const std::string& path) = 0;
  virtual int mountFunctionFs(const std::string& instance, const std::string& path) = 0;
  // Writes text and a line feed to the UDC file (the controller's name binds, an empty
  // line unbinds).
  virtual int writeUdc(const std::string& path, const std::string& text) = 0;
};

// The back end of the configfs gadget.
std::unique_ptr<UsbGadgetBackend> makeLibusbgxBackend();
// The one the build and its settings choose: libusbgx, or in the simulation build with
// "SCANNER_USB_GADGET" "sim" the recording back end.
std::unique_ptr<UsbGadgetBackend> makeUsbGadgetBackend();
