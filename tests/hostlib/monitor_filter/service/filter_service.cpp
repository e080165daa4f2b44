// The scanner service's side of the client filter exchange, as a program of its own for
// the end-to-end tests: a service-mode monitor of this build that reloads the clients'
// filters whenever the monitor folder changes, as the service program does, caches the
// scanners of the filters' static-IP entries as its static-IP watcher would report them
// (which writes each client's PnP list), answers each client whose list names a scanner
// with the verdict word in "<client>.pistatus", and keeps a copy of the pairing file it saw ("<client>.pi.seen",
// since the client deletes the file at its end).
//
// Usage: nvq_filter_service ROOT SYSTEM WORD
// Prints "READY <report>" (on one line) once it watches; ends when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/system/os_cosfile.h"

namespace {

struct Service {
  COsMonitor* monitor;
  std::string root;
  std::string word;
  std::set<std::string> answered;  // clients that had a filter at the last reload
};

std::string Filters(const Service& s) { return s.root + "/vudaduzidevaziro/filters/"; }

// One reload, on every change of the monitor folder.
EOSSTS Reload(COsFile* file) {
  void* argument = nullptr;
  (void)file->MonitorGetInfo(nullptr, nullptr, 0, nullptr, nullptr, &argument);  // always 0 inside a callback
  Service& s = *static_cast<Service*>(argument);
  (void)s.monitor->FilterLoad(nullptr, 0);
  // A client whose filter went (the remove form) is answered too.
  for (auto it = s.answered.begin(); it != s.answered.end();) {
    if (access((s.monitor->MonitorFolder() + std::string("/") + *it + ".filter").c_str(), F_OK) == 0) {
      ++it;
      continue;
    }
    (void)OsFileWriteFile((Filters(s) + *it + ".pistatus").c_str(), s.word.c_str(), true, true, 1000);
    it = s.answered.erase(it);
  }
  // The scanners the static-IP watcher finds: every static-IP entry of the filters,
  // reported afresh (gone, then there), so each client's PnP list is written anew.
  std::vector<OsUsbFind> found;
  COsLnk* lnk = s.monitor->FilterList()->Lnk();
  for (void* item = lnk->LockFirst("filterservice", __FILE__, __LINE__, true); item != nullptr; item = lnk->Next(item))
    if (static_cast<OsUsbFind*>(item)->eosusbwire == OS_USBWIRE_STATICIP) found.push_back(*static_cast<OsUsbFind*>(item));
  lnk->Unlock();
  for (const OsUsbFind& entry : found) {
    s.monitor->CacheRemove(&entry);
    (void)s.monitor->CacheAdd(&entry, nullptr, nullptr);  // a refused one leaves the client's list empty
  }
  for (uint32_t i = 0; s.monitor->ClientName(i)[0] != '\0'; ++i) {
    const std::string client = s.monitor->ClientName(i);
    char* list = nullptr;
    uint32_t count = 0;
    const std::string pnp = s.root + "/vudaduzidevaziro/lists/" + client + ".pnp.list";
    const bool listed = OsFileReadFile(pnp.c_str(), &list, true, 0, &count, 1000) == OS_STS_SUCCESS &&
                        list != nullptr && strstr(list, "<device>") != nullptr;
    if (list != nullptr) OsMemFree(list, __FILE__, __LINE__, 0, true);
    if (!listed) continue;  // no scanner of this client now
    char* pairing = nullptr;
    if (OsFileReadFile((Filters(s) + client + ".pi").c_str(), &pairing, true, 0, &count, 1000) == OS_STS_SUCCESS &&
        pairing != nullptr)
      (void)OsFileWriteFile((Filters(s) + client + ".pi.seen").c_str(), pairing, true, true, 1000);
    if (pairing != nullptr) OsMemFree(pairing, __FILE__, __LINE__, 0, true);
    (void)OsFileWriteFile((Filters(s) + client + ".pistatus").c_str(), s.word.c_str(), true, true, 1000);
    s.answered.insert(client);
  }
  return OS_STS_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ROOT SYSTEM WORD\n", argv[0]);
    return 2;
  }
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  COsCfg cfg("filterservice", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
  g_poscfg = &cfg;
  for (uint32_t tag : {OS_CFGTAG_ROOTCOMMONDIRECTORY, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED})
    (void)cfg.Set(OS_CFGSECTION_MAIN, tag, argv[1]);  // a store takes these
  (void)cfg.Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, argv[2]);
  (void)cfg.Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, "filterservice");
  OsDeviceListFilesArm(true);  // the service's list files are written
  char report[256] = "";
  int result = 0;
  {
    COsMonitor monitor(2, nullptr, nullptr, nullptr, nullptr, 0, report, sizeof report, false);
    Service service{&monitor, argv[1], argv[3], {}};
    char folder[512];
    snprintf(folder, sizeof folder, "%s", monitor.MonitorFolder());
    COsFile watcher;
    if (watcher.MonitorFolder("filterservice", folder, "*.filter", Reload, &service) != OS_STS_SUCCESS) {
      fprintf(stderr, "cannot watch %s\n", folder);
      result = 1;
    } else {
      for (char* p = report; *p; ++p)
        if (*p == '\n' || *p == '\t') *p = ' ';  // one line for the starter
      printf("READY %s\n", report);
      fflush(stdout);
      char byte;
      while (read(0, &byte, 1) > 0) {
      }
      (void)watcher.MonitorStop();  // always 0
    }
  }
  g_poscfg = nullptr;
  return result;
}
