/*
 * Installs a simulated driver below a system directory, scripts it and reads back what it
 * received, all through files in <systemDirectory>/<folder>/lib. Installing creates that folder,
 * so it comes before scripting. After a run the transcript is cut into task texts, and the task
 * names are taken from those. StoreSystemDirectory reads whichever store g_poscfg points to at the
 * time of the call.
 */
#include "tests/flashdesk/driver_env.h"

#include <filesystem>
#include <sstream>

#include "flashdesk/localized_strings.h"
#include "tests/support/temp_dir.h"

std::string StoreSystemDirectory() {
  const char* value = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY) : nullptr;
  return value ? value : "";
}

std::string LocalizedText(int id) {
  char text[kLocalizedStringSize];
  return LoadLocalizedString(id, text);
}

DriverEnvironment::DriverEnvironment() = default;

// The store goes first, while m_debug still exists: members die in reverse order of declaration,
// which would otherwise take m_debug before m_cfg.
DriverEnvironment::~DriverEnvironment() { m_cfg.reset(); }

void DriverEnvironment::MakeStore(const char* debug) {
  const OsCfgVersion version = {{"2", "2", "0", "0", "12", "12", "2017"}};
  m_cfg.reset(new COsCfg("flashdesk", OS_CFGENTITY_APPLICATION, nullptr, &version, false, ""));
  if (debug) {
    m_debug = debug;
    (void)m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, m_debug.c_str());
  }
}

std::string InstallSimDriver(const std::string& systemDirectory, const std::string& folder, bool withEntry) {
  const std::string lib = systemDirectory + "/" + folder + "/lib";
  std::filesystem::create_directories(lib);
  std::filesystem::copy_file(withEntry ? SIM_DRIVER_PATH : SIM_DRIVER_NOENTRY_PATH, lib + "/driver.so",
                             std::filesystem::copy_options::overwrite_existing);
  return lib;
}

void ScriptSimDriver(const std::string& systemDirectory, const std::string& folder, const std::string& text) {
  WriteText(systemDirectory + "/" + folder + "/lib/driver.script", text);
}

std::string SimDriverTranscript(const std::string& systemDirectory, const std::string& folder) {
  return ReadText(systemDirectory + "/" + folder + "/lib/driver.transcript");
}

std::vector<std::string> SimDriverTaskTexts(const std::string& systemDirectory, const std::string& folder) {
  // "task <thread> <bytes>" is followed by exactly that many bytes and a newline.
  const std::string transcript = SimDriverTranscript(systemDirectory, folder);
  std::vector<std::string> texts;
  size_t at = 0;
  while ((at = transcript.find("task ", at)) != std::string::npos) {
    if (at != 0 && transcript[at - 1] != '\n') {
      ++at;
      continue;
    }
    const size_t end = transcript.find('\n', at);
    std::istringstream head(transcript.substr(at, end - at));
    std::string word;
    long thread = 0;
    size_t bytes = 0;
    head >> word >> thread >> bytes;
    texts.push_back(transcript.substr(end + 1, bytes));
    // Jumping over the counted bytes keeps a "task " inside a text from being read as a header. In
    // "task 7 5\nhello\n" the text spans 9 to 13 and the search resumes at 14.
    at = end + 1 + bytes;
  }
  return texts;
}

std::vector<std::string> SimDriverTasks(const std::string& systemDirectory, const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& text : SimDriverTaskTexts(systemDirectory, folder)) {
    const size_t open = text.find("\n\t<");
    const size_t close = text.find('>', open + 3);
    // A text with no such element yields "" and keeps its place, so names and texts stay parallel.
    names.push_back(open == std::string::npos ? "" : text.substr(open + 3, close - open - 3));
  }
  return names;
}

std::string TaskText(int id, const std::string& body) {
  const std::string tail = body + "</task>\n";
  char header[128];
  // The first pass only measures: zero-padded fields keep the header at 91 characters whatever the
  // size, so the second can state the total. A 10-byte body gives 91 + 10 + 8 = 109.
  const int length =
      snprintf(header, sizeof header, "<task bytes='%020d' id='%020d' reply='00000000000000000000'>\n", 0, id);
  snprintf(header, sizeof header, "<task bytes='%020zu' id='%020d' reply='00000000000000000000'>\n",
           static_cast<size_t>(length) + tail.size(), id);
  return header + tail;
}
