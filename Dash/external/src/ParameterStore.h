#pragma once
// The panel's named integer parameters: a fixed set of names with built-in
// defaults, overridden at start-up from the alternate-parameter file and read and
// written by the state machine and the screens. Nothing is saved.
//
// No lock: the set of names is fixed when the store is built and each value is an
// atomic 32-bit word, so the GUI thread and the state machine's thread never race.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class ParameterStore {
 public:
  ParameterStore();
  ParameterStore(const ParameterStore&) = delete;
  ParameterStore& operator=(const ParameterStore&) = delete;

  // A name not in the store prints "Parameter %s not in parameter store\n", reports
  // the assertion (line 69) and gives 0.
  int32_t GetParam(const std::string& name) const;
  // A name not in the store prints the same message, reports the assertion (line
  // 248) and changes nothing.
  void SetParam(const std::string& name, int32_t value);
  // Applies the lines of the alternate-parameter file (name under the file helpers'
  // base folder, at most 2,000 bytes); returns the lines applied, names not in the
  // store included. A missing, empty or larger file gives 0.
  int LoadAltParams(const std::string& fileName);

 private:
  std::map<std::string, std::atomic<int32_t>> m_DashParams;
};

// The process-wide store, built with the defaults on the first call.
ParameterStore& ParameterStoreInstance();

// The alternate-parameter file's name and size limit.
constexpr char kDashAltParamsFile[] = "DashAltParams.txt";
constexpr size_t kDashAltParamsMax = 2000U;
